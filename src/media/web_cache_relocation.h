#pragma once
// Moves an image that the application cached in a place of its own choosing (the default web
// image cache, the data folder, the temporary folder) into the user's web image cache folder,
// reusing an identical file already there.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::media {

// Whether a library item still names one of these path texts; such a file is copied rather than
// moved, and never deleted.
using LibraryPathCheck = std::function<bool(const std::vector<std::string>& paths)>;

// The image's path after the call. `path` is a plain path, file: URL or asset URL; `dir` the
// chosen folder (blank: the default web image cache). The uploads folder and thumbnail folders
// are never touched, and no existing file is ever replaced.
Result<std::string> relocate_web_cache_file(const std::filesystem::path& data_dir, std::string_view path,
                                            std::string_view dir, const LibraryPathCheck& named_by_library);

// "<stem>_<millis>[.<ext>]" for a taken name: the stem is the text before the last dot (not a
// leading one), "web_image" when it is not UTF-8; the extension keeps its case.
std::string relocation_collision_name(const std::string& file_name, const std::string& millis);

// True when `path` is `folder` or lies below it (whole components).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quillory::media
