/*
 * Reads, appends to and atomically replaces files with POSIX calls, reporting failures as errors
 * built from errno. The shorter write_file_atomic overloads end in the third, which fills a
 * uniquely named temporary and renames it over the target, so a reader opening the path finds the
 * old content or the new, not half of it. unique_temp_part and temporary_writer share one name
 * format: the process id written into the name is read back by the clean-up to tell whether the
 * writer still runs. That clean-up must run before this process writes temporaries of its own.
 */
#include "support/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace quillory {
namespace fs = std::filesystem;

std::string io_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("Unknown error");
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", io_error_text(err), err); }

Error io_error(int err, std::string_view before) { return Error::io(err, std::string(before) + os_error_text(err)); }

int write_all_errno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno; EIO ends the loop instead of spinning on it.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status write_all(int fd, std::string_view bytes) {
  if (int err = write_all_errno(fd, bytes); err != 0) return fail(Error::io(err));
  return {};
}

namespace {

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
  if (fd < 0) return fail(Error::io(errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for the buffer: the loop reads until end of file, so a file that
  // grows, or one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(Error::io(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path temp_sibling_path(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  std::string name = path.filename().native();
  // Compared before subtracting because these sizes are unsigned: a prefix and suffix longer than
  // the limit would wrap round to a huge room.
  size_t room = kMaxFileNameBytes > prefix.size() + suffix.size()
                    ? kMaxFileNameBytes - prefix.size() - suffix.size()
                    : 0;
  if (name.size() > room) {
    // With room 5 and "abcdé.txt", byte 5 is the second byte of "é", so the cut moves back to 4
    // and leaves "abcd".
    size_t cut = room;
    // Back off continuation bytes, so the cut falls before a character's lead byte.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return path.parent_path() / (std::string(prefix) + name + std::string(suffix));
}

std::string unique_temp_part() {
  uint64_t random = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&random);
  while (got < sizeof random) {
    ssize_t n = ::getrandom(bytes + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof random) {
    // No random source: a per-process counter mixed with the clock still differs per writer.
    static std::atomic<uint64_t> counter{0};
    // The shift frees the low 16 bits for the counter, so calls within one clock tick still get
    // different values.
    random = (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 16) ^
             counter.fetch_add(1);
  }
  return fmt::format("{}-{:016x}", static_cast<uint32_t>(::getpid()), random);
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  return write_file_atomic(path, content, AtomicWrite{});
}

Status write_file_atomic(const fs::path& path, std::string_view content, const AtomicWrite& how) {
  return write_file_atomic(path, how, [content](int fd) { return write_all(fd, content); });
}

// The order matters: write, fsync, close, rename, then fsync of the folder. Renaming before the
// data is on disk could leave the target name on an empty or partial file after a crash.
Status write_file_atomic(const fs::path& path, const AtomicWrite& how, const std::function<Status(int fd)>& write) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  int fd = -1;
  // O_EXCL: a name another writer holds is never opened, only a fresh one.
  for (int attempt = 0; fd < 0; ++attempt) {
    // The file name is cut where needed so the temporary's name still fits in one name.
    tmp = how.temp_prefix.empty()
              ? temp_sibling_path(path, "", ".tmp-" + unique_temp_part() + how.temp_suffix)
              : dir / (how.temp_prefix + unique_temp_part() + how.temp_suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.owner_only ? 0600 : 0666);
    // Only a name collision is retried, each time with a fresh random part, and the 17th one is
    // returned as the error.
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return fail(Error::io(errno));
  }
  Status st;
  // The umask can only take rights away; fchmod makes the secret's mode exact.
  if (how.owner_only && ::fchmod(fd, 0600) != 0) st = fail(Error::io(errno));
  if (st) st = write(fd);
  if (st && ::fsync(fd) != 0) st = fail(Error::io(errno));
  // The descriptor is closed whatever happened before, but a close error counts only if no earlier
  // step failed, so the first error is the one returned.
  if (::close(fd) != 0 && st) st = fail(Error::io(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (how.before_rename) how.before_rename(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before the unlink, which may change errno.
    int err = errno;
    if (!how.keep_temp_on_failed_rename) ::unlink(tmp.c_str());
    return fail(Error::io(err));
  }
  fsync_dir(dir);
  return {};
}

namespace {

// The writer's process id when `name` ends like a temporary of write_file_atomic's default form
// (".tmp-<pid>-<hex digits>"; older builds wrote a decimal counter there).
std::optional<pid_t> temporary_writer(std::string_view name) {
  // "a.json.tmp-123-00ff" has its mark at 6, leaving "123-00ff": process id 123, tail "00ff". The
  // last mark counts, so a target whose own name holds ".tmp-" still parses.
  size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + 5);
  size_t dash = rest.find('-');
  // At most ten digits reach stoll, so it cannot overflow and throw.
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 >= rest.size())
    return std::nullopt;
  std::string_view pid = rest.substr(0, dash), tail = rest.substr(dash + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!std::all_of(tail.begin(), tail.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  long long value = std::stoll(std::string(pid));
  // Zero must not get through: kill with process id 0 addresses the caller's whole process group,
  // not one process.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Another user's process answers EPERM: it runs.
bool process_runs(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

size_t remove_stale_atomic_temporaries(const fs::path& folder) {
  size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives 0; an error midway ends the sweep with the
  // count so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto writer = temporary_writer(it->path().filename().native());
    // This process writes nothing before its start-up clean-up: a temporary under its own id
    // is an earlier process's that had the same id (as in a container started afresh).
    if (!writer || (*writer != ::getpid() && process_runs(*writer))) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is left alone, as is a
    // folder.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status append_file(const fs::path& path, std::string_view content) {
  // O_APPEND moves to the end of the file at each write, so content added meanwhile by another
  // writer is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::io(errno));
  Status st = write_all(fd, content);
  ::close(fd);
  return st;
}

Status create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    if (fs::is_directory(path)) return {};
    return fail(Error::io(ec.value()));
  }
  return {};
}

std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // canonical fails on a path that does not exist; the caller then gets its path back unchanged,
  // perhaps relative or with links unresolved.
  return ec ? path : resolved;
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links: a link to a regular file counts, a dangling one does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quillory
