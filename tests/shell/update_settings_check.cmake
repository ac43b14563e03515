# The updater's build settings with two endpoints, a quote and a line break reach a program as
# the texts written: the header is generated as the build generates it, then compiled and run.
# Usage: cmake -DCXX=<compiler> -DWORK=<folder> -P update_settings_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/update_settings.cmake)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
quillory_write_update_settings("${WORK}/update_settings.h"
  "https://a.test/latest.json;https://b.test/x y/latest.json" "untrusted comment: \"k\"\nRWQkey" ON)
file(WRITE "${WORK}/check.cpp" [=[
#include <cstdio>
#include <string_view>
#include "update_settings.h"
int main() {
  std::string_view endpoints = QUILLORY_UPDATE_ENDPOINTS;
  std::string_view key = QUILLORY_UPDATE_PUBKEY;
  bool ok = endpoints == "https://a.test/latest.json;https://b.test/x y/latest.json" &&
            key == "untrusted comment: \"k\"\nRWQkey" && QUILLORY_UPDATE_ALLOW_HTTP == 1;
  std::printf("%s\n", ok ? "update settings ok" : "update settings differ");
  return ok ? 0 : 1;
}
]=])
execute_process(COMMAND "${CXX}" -std=c++17 -I "${WORK}" "${WORK}/check.cpp" -o "${WORK}/check"
                RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the generated settings do not compile: ${errors}")
endif()
execute_process(COMMAND "${WORK}/check" RESULT_VARIABLE ran OUTPUT_VARIABLE said)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${said}")
endif()
message(STATUS "${said}")
