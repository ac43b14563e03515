/*
 * Copies a file by filling a temporary sibling and renaming it over the final name. The path
 * version opens the source and passes the descriptor on; the descriptor version does the checks,
 * the copy, the mode, the sync and the rename. One status runs through those steps, so after a
 * failure the later ones are skipped and the temporary is removed.
 */
#include "media/file_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "media/file_names.h"
#include "support/files.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on every return path; copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

fs::path temp_sibling(const fs::path& dest) {
  static std::atomic<uint64_t> counter{0};
  // The process id separates running processes and the counter separates copies within one,
  // threads included.
  return temp_sibling_path(dest, ".", fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1)));
}

// Starts with the kernel's own copy and changes to read and write for good once that is
// unsupported for this pair of files. Zero bytes means the end of the source.
Status copy_bytes(int in, int out) {
  bool plain = false;
  auto buffer = std::unique_ptr<char[]>();
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return fail(Error::io(errno));
      }
      // Null offsets make copy_file_range advance both descriptors, so the plain loop carries on
      // where it stopped and no byte is repeated or lost.
      plain = true;
      buffer = std::make_unique<char[]>(1 << 20);
    }
    ssize_t n = ::read(in, buffer.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) return {};
    QY_CHECK(write_all(out, std::string_view(buffer.get(), static_cast<size_t>(n))));
  }
}

// renameat2(RENAME_NOREPLACE), or a hard link and an unlink where the file system lacks it.
int rename_noreplace_raw(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link() fails with EEXIST when the target name is taken, so this path does not replace anything
  // either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Status check_replaceable_destination(const fs::path& dest) {
  struct stat st {};
  // A failed stat counts as nothing to protect; the later open or rename reports any real problem.
  if (::stat(dest.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  // A folder gets the system's own text, which the rename over it would have given.
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  return fail(fmt::format("the destination exists and is not a regular file, so it is not replaced: {}",
                          display_path(dest)));
}

Status copy_file_via_sibling(const fs::path& src, const fs::path& dest, Replace replace) {
  // Without O_NONBLOCK a FIFO's open would wait for a writer that may never come.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return fail(Error::io(errno));
  return copy_open_file_via_sibling(in.get(), dest, replace);
}

Status copy_open_file_via_sibling(int source_fd, const fs::path& dest, Replace replace) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) return fail(Error::io(errno));
  if (!S_ISREG(st.st_mode)) return fail(kSourceNotAFile);
  // Replace::No needs no check here, because its rename refuses any existing destination.
  if (replace == Replace::Yes) QY_CHECK(check_replaceable_destination(dest));

  fs::path tmp = temp_sibling(dest);
  // O_EXCL refuses a name already in use, and mode 0600 keeps the contents private until the
  // source's mode is applied.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(Error::io(errno));
  Status status = copy_bytes(source_fd, out.get());
  // fchmod is not subject to the umask as open's mode is. The mask drops the file type: 0100644
  // becomes 0644.
  if (status && ::fchmod(out.get(), st.st_mode & 07777) != 0) status = fail(Error::io(errno));
  // Syncing before the rename keeps a crash from leaving the final name on unwritten data.
  if (status && ::fsync(out.get()) != 0) status = fail(Error::io(errno));
  // Closed by hand so that a late write error is seen; release() keeps the destructor from closing
  // it again.
  if (::close(out.release()) != 0 && status) status = fail(Error::io(errno));
  if (status) {
    int err = 0;
    if (replace == Replace::Yes) {
      if (::rename(tmp.c_str(), dest.c_str()) != 0) err = errno;
    } else {
      err = rename_noreplace_raw(tmp, dest);
    }
    if (err != 0) status = fail(Error::io(err));
  }
  if (!status) ::unlink(tmp.c_str());
  return status;
}

Status rename_no_replace(const fs::path& src, const fs::path& dest) {
  int err = rename_noreplace_raw(src, dest);
  if (err != 0) return fail(Error::io(err));
  return {};
}

}  // namespace quillory::media
