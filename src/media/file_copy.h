#pragma once
// Copies and moves that never leave a torn file under the final name: the bytes go to a hidden
// temporary sibling first, which is then renamed into place.
#include <filesystem>

#include "support/result.h"

namespace quillory::media {

enum class Replace { Yes, No };

// What a copy answers for a source that is not a regular file once links are followed.
inline constexpr const char* kSourceNotAFile =
    "the source path is neither a regular file nor a symlink to a regular file";

// Refuses a destination that exists (links followed) and is not a regular file: a save renames
// its temporary over the destination, which would put a file where a device, FIFO, socket or
// folder was ("Is a directory (os error 21)" for a folder). A missing destination, or a
// dangling link, is fine.
Status check_replaceable_destination(const std::filesystem::path& dest);

// Copies a regular file's contents and permission bits to `dest`. A source that is not a regular
// file (a FIFO included: it is opened without waiting for a writer) fails with kSourceNotAFile.
// With Replace::No an existing `dest` is left alone and the call fails with an I/O error whose
// os_errno() is EEXIST; with Replace::Yes a `dest` that check_replaceable_destination refuses is
// left alone too.
Status copy_file_via_sibling(const std::filesystem::path& src, const std::filesystem::path& dest,
                             Replace replace);

// The same from a file already open for reading (read from its current offset), so a caller that
// checked what it opened copies exactly that file, whatever the path names by then.
Status copy_open_file_via_sibling(int source_fd, const std::filesystem::path& dest, Replace replace);

// Renames `src` to `dest` unless something exists there (then EEXIST, as above). Fails with
// the system's text when the two lie on different file systems.
Status rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dest);

}  // namespace quillory::media
