#pragma once
// Acting on single files and folders for the pages: open with the default application, show in
// the file manager, delete, copy, and tell what a path names.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::media {

// "SYSTEM_COMPUTER" opens "/", "SYSTEM_DESKTOP" the home folder's Desktop; any other text goes
// to the launcher unchanged. Texts that start with "-", executable programs and .desktop
// entries are refused; documents, folders and addresses open.
Status open_file(std::string_view target);

// The folder itself, or a file selected in its folder.
Status show_in_folder(std::string_view path);

// true when the file was removed, false when nothing is there. A symbolic link is removed
// itself, never the file it points to; folders are refused.
Result<bool> delete_local_file(std::string_view path);

// Contents and permission bits; `dest` is created or replaced (through a temporary sibling);
// copying a file onto itself leaves it as it is.
Status copy_local_file(std::string_view src, std::string_view dest);

// "directory", "file" or "missing" (links followed).
std::string path_kind(std::string_view path);

}  // namespace quillory::media
