#pragma once
// The one folder that web images, dropped files and captures are cached in, and the rule that
// turns a typed folder (or the remembered one) into a path.
#include <filesystem>
#include <string_view>

namespace quillory::intake {

inline constexpr const char* kWebImageCacheDirFileName = "web_image_cache_dir.txt";
inline constexpr const char* kDefaultWebImageCacheFolder = "web_image_cache";

// The folder named in web_image_cache_dir.txt (trimmed, resolved as below), or the default
// web_image_cache in the data folder when the file is missing, blank, unreadable or not UTF-8.
// Does not create the folder.
std::filesystem::path resolve_web_image_cache_dir(const std::filesystem::path& data_dir);

// Trimmed text to a folder: empty gives the default folder; file: and asset URLs give their
// local path; a path starting with "/" is used as it is; anything else is joined to the data
// folder as written (no "~", no normalisation). Never fails.
std::filesystem::path resolve_cache_dir_path(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace quillory::intake
