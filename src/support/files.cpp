#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillory {
namespace fs = std::filesystem;

std::string io_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("Unknown error");
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", io_error_text(err), err); }

namespace {

Status write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path temp_sibling_path(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  std::string name = path.filename().native();
  size_t room = kMaxFileNameBytes > prefix.size() + suffix.size()
                    ? kMaxFileNameBytes - prefix.size() - suffix.size()
                    : 0;
  if (name.size() > room) {
    size_t cut = room;
    // Back off continuation bytes, so the cut falls before a character's lead byte.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return path.parent_path() / (std::string(prefix) + name + std::string(suffix));
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  static std::atomic<uint64_t> counter{0};
  fs::path dir = path.parent_path();
  fs::path tmp = temp_sibling_path(path, "", fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  Status st = write_all(fd, content);
  if (st && ::fsync(fd) != 0) st = fail(os_error_text(errno));
  if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  fsync_dir(dir);
  return {};
}

Status append_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  Status st = write_all(fd, content);
  ::close(fd);
  return st;
}

Status create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    if (fs::is_directory(path)) return {};
    return fail(os_error_text(ec.value()));
  }
  return {};
}

}  // namespace quillory
