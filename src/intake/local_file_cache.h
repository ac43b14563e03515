#pragma once
// Copies a local file the user brought in into the web image cache folder, so that the library
// no longer depends on where the file was found.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::intake {

// The cached file's path; `path` unchanged when there is no regular file to cache; the file's
// canonical path when it already lies in the folder; an identical file of the folder when there
// is one. `dir` (not blank) names the folder for this call only, else the configured one.
Result<std::string> cache_local_file_to_dir(const std::filesystem::path& data_dir, std::string_view path,
                                            const std::optional<std::string>& dir);

// "<stem>_<n>.<ext>" (or "<stem>_<n>" without an extension); "local_file" stands for a stem
// that is not UTF-8.
std::string numbered_cache_name(const std::string& file_name, int n);

}  // namespace quillory::intake
