#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

// The lower-cased text after the last "." of a path's last component (only "/" separates; trailing
// "/" and "." components are skipped), without the dot; "" when there is none: no dot, a hidden
// file's only leading dot, "..". "a.tar.gz" gives "gz".
std::string file_extension(std::string_view path);

// The application identifier; names the data and cache folders.
inline constexpr const char* kAppIdentifier = "app.quillory.desktop.library";

// `program` in the absolute folders of $PATH (relative entries could be planted), as a regular
// executable file; nullopt when none is there.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// The running executable's own path (/proc/self/exe resolved). Error: the system's text
// (os_error_text).
Result<std::filesystem::path> executable_path();

// $HOME, or nullopt when unset or empty.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); "." without a home folder.
// Creates the folder when missing; a failure to create is left to the callers' own opens.
std::filesystem::path app_data_dir();

// $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>); not created here.
std::filesystem::path app_cache_dir();

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// An absolute local path as text for the pages, whose texts are UTF-8: the path itself when it is valid
// UTF-8, else a "file://" URL with every byte outside the URL's plain characters percent-escaped
// (as g_filename_to_uri writes it), which the native side reads back to the same bytes.
std::string path_for_pages(std::string_view native_path);

}  // namespace quillory
