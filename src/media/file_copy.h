#pragma once
// Copies and moves that never leave a torn file under the final name: the bytes go to a hidden
// temporary sibling first, which is then renamed into place.
#include <filesystem>

#include "support/result.h"

namespace quillory::media {

enum class Replace { Yes, No };

// Copies a regular file's contents and permission bits to `dest`. With Replace::No an existing
// `dest` is left alone and the call fails with an I/O error whose os_errno() is EEXIST.
Status copy_file_via_sibling(const std::filesystem::path& src, const std::filesystem::path& dest,
                             Replace replace);

// Renames `src` to `dest` unless something exists there (then EEXIST, as above). Fails with
// the system's text when the two lie on different file systems.
Status rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dest);

}  // namespace quillory::media
