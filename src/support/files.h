#pragma once
// Whole-file reads and crash-safe writes.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

// The operating system's description of an errno value, as I/O errors are shown to users.
std::string io_error_text(int err);
// "{description} (os error {errno})" like the system's I/O errors read.
std::string os_error_text(int err);

Result<std::string> read_file(const std::filesystem::path& path);

// The most bytes one name in a folder may have on Linux file systems.
inline constexpr size_t kMaxFileNameBytes = 255;

// A temporary sibling of `path`: `prefix`, the file name and `suffix`, the file name cut (never
// inside a UTF-8 character) so that the sibling's name fits in kMaxFileNameBytes as well.
std::filesystem::path temp_sibling_path(const std::filesystem::path& path, std::string_view prefix,
                                        std::string_view suffix);

// Writes to a temporary sibling, flushes it, renames it over the target and flushes the folder.
// The target is either the old file or the whole new one, never a torn mix.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Appends to a file, creating it (mode 0666 before umask) when missing.
Status append_file(const std::filesystem::path& path, std::string_view content);

// Creates the folder with all missing parents; an existing folder is fine.
Status create_dirs(const std::filesystem::path& path);

}  // namespace quillory
