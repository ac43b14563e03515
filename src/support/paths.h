#pragma once
#include <filesystem>
#include <optional>

namespace quillory {

// The application identifier; names the data and cache folders.
inline constexpr const char* kAppIdentifier = "app.quillory.desktop.library";

// $HOME, or nullopt when unset or empty.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); "." without a home folder.
// Creates the folder when missing; a failure to create is left to the callers' own opens.
std::filesystem::path app_data_dir();

// $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>); not created here.
std::filesystem::path app_cache_dir();

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace quillory
