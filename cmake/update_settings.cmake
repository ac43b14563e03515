# Writes the updater's build settings as a header of C string literals, so that a list of
# endpoints ("a;b", CMake's own list form) reaches the program as one text and never the
# compiler's command line, where its separator would split the definition.
function(quillory_write_update_settings out_file endpoints pubkey allow_http)
  set(text "// Written by CMake from the QUILLORY_UPDATE_* cache variables.\n#pragma once\n")
  foreach(pair "ENDPOINTS;${endpoints}" "PUBKEY;${pubkey}")
    list(POP_FRONT pair name)
    string(JOIN ";" value ${pair})
    if(NOT value STREQUAL "")
      # A C string literal: backslashes, quotes and line breaks escaped.
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(REPLACE "\n" "\\n" value "${value}")
      string(APPEND text "#define QUILLORY_UPDATE_${name} \"${value}\"\n")
    endif()
  endforeach()
  if(allow_http)
    string(APPEND text "#define QUILLORY_UPDATE_ALLOW_HTTP 1\n")
  endif()
  # Rewritten only when it changes, so an unchanged configuration rebuilds nothing.
  file(WRITE "${out_file}.new" "${text}")
  configure_file("${out_file}.new" "${out_file}" COPYONLY)
endfunction()
