#pragma once
// Whole-file reads and crash-safe writes.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

// The operating system's description of an errno value, as I/O errors are shown to users.
std::string io_error_text(int err);
// "{description} (os error {errno})" like the system's I/O errors read.
std::string os_error_text(int err);
// An I/O error whose text is `before` followed by os_error_text(err).
Error io_error(int err, std::string_view before);

// Writes every byte to `fd`, again after EINTR: 0, or the errno of the failed write (EIO for a
// write that took nothing).
int write_all_errno(int fd, std::string_view bytes);
// The same with the error as os_error_text.
Status write_all(int fd, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);

// The path with links and dot segments resolved, or the path as given when it cannot be.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);
// A regular file once links are followed (a link to a file counts, a folder or FIFO does not).
bool is_regular_file_followed(const std::filesystem::path& path);

// The most bytes one name in a folder may have on Linux file systems.
inline constexpr size_t kMaxFileNameBytes = 255;

// A temporary sibling of `path`: `prefix`, the file name and `suffix`, the file name cut (never
// inside a UTF-8 character) so that the sibling's name fits in kMaxFileNameBytes as well.
std::filesystem::path temp_sibling_path(const std::filesystem::path& path, std::string_view prefix,
                                        std::string_view suffix);

// How write_file_atomic names its temporary sibling and what it does around the rename.
struct AtomicWrite {
  // The temporary's name is temp_prefix, the writer's own part "<pid>-<16 hex digits>", then
  // temp_suffix; an empty prefix means "<file name>.tmp-".
  std::string temp_prefix;
  std::string temp_suffix;
  // A failed rename leaves the complete temporary beside the target instead of removing it.
  bool keep_temp_on_failed_rename = false;
  // Called after the temporary is flushed, before it replaces the target.
  std::function<void(const std::filesystem::path& temp)> before_rename;
  // The file holds a secret: readable and writable by its owner only from the first byte on.
  bool owner_only = false;
};

// A write for a file that holds a secret (AtomicWrite::owner_only).
inline AtomicWrite owner_only_write() {
  AtomicWrite how;
  how.owner_only = true;
  return how;
}

// Writes to a temporary sibling, flushes it, renames it over the target and flushes the folder.
// The target is either the old file or the whole new one, never a torn mix. The temporary is
// created exclusively under a name of its own writer (process id and random digits), so writers
// in several processes never share one and the last rename wins whole.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, const AtomicWrite& how);
// The same for a file written piece by piece: `write` gets the temporary's descriptor (and leaves
// it open). Its failure comes back as it is; the helper's own (making the temporary, flushing,
// renaming) are I/O errors with the system's text.
Status write_file_atomic(const std::filesystem::path& path, const AtomicWrite& how,
                         const std::function<Status(int fd)>& write);

// The writer's own part of a temporary name: "<pid>-<16 lower-case hex digits>".
std::string unique_temp_part();

// Removes from `folder` (not below it) the temporaries that write_file_atomic's writers left when
// they died before their rename: regular files named "<name>.tmp-<pid>-<digits>" whose process no
// longer runs. A temporary of another running process is left to it; one under this process's
// own id counts as an earlier process's, so call it before this process writes. Gives the number
// removed.
size_t remove_stale_atomic_temporaries(const std::filesystem::path& folder);

// Appends to a file, creating it (mode 0666 before umask) when missing.
Status append_file(const std::filesystem::path& path, std::string_view content);

// Creates the folder with all missing parents; an existing folder is fine.
Status create_dirs(const std::filesystem::path& path);

}  // namespace quillory
