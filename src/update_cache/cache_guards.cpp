/*
 * Deletes recorded packages, installer folders and leftover temporary files from an update cache,
 * and old updater folders from the system temp directory. A path is first resolved and checked to
 * lie inside its root, then reached again through directory descriptors opened one component at a
 * time, so the deletion acts on what was opened and not on a path looked up afresh. Folder removal
 * runs in two stages: a scan must accept the whole tree before deletion starts. The cache cleanup
 * makes three passes over shared state, drops entries that are finished or rejected, keeps failed
 * ones for a later run, and saves the state last.
 */
#include "update_cache/cache_guards.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "support/files.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::update_cache {
namespace fs = std::filesystem;
using detail::display;
using detail::is_inside;
using detail::path_components;

namespace {

// Holds the one hook shared by the whole process. It starts empty, and pause_for_tests does
// nothing until a function is set.
std::function<void()>& pause_before_delete() {
  static std::function<void()> pause;
  return pause;
}

void pause_for_tests() {
  if (auto& pause = pause_before_delete()) pause();
}

constexpr const char* kRefusedFile = "refused to delete a symlink, junction, or non-file entry";
constexpr const char* kRefusedDir = "refused to delete a symlink, junction, or non-directory entry";

// Sole owner of a descriptor, with -1 meaning none. Copying is disabled and a move leaves the
// source at -1, so each descriptor is closed once; a second close could hit an unrelated file that
// has since been given the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then store -1.
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken over. open_below relies
      // on this to release each parent as it goes down.
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

using FdResult = std::expected<Fd, int>;  // errno on failure

// O_NOFOLLOW guards just the last component of a path, which is why open_below goes through one
// name at a time. With O_DIRECTORY also set, a link may be reported as ELOOP or ENOTDIR, so
// callers that single out links test for both.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FdResult open_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

FdResult open_dir_at(int base, const std::string& name) {
  int fd = ::openat(base, name.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// The components of `path` below `root` (which it must lie inside).
std::vector<std::string> below(const fs::path& root, const fs::path& path) {
  // Skips as many components as root has, without comparing them: a root of three components and a
  // path of five yield the last two. The min keeps the start from passing the end when path is the
  // shorter one, which gives an empty list.
  auto r = path_components(root.native());
  auto p = path_components(path.native());
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), p.size())),
                                  p.end());
}

// Opens root and then each component in turn, never through a link.
FdResult open_below(const fs::path& root, const std::vector<std::string>& comps) {
  auto fd = open_dir(root);
  if (!fd) return fd;
  Fd cur = std::move(*fd);
  for (const auto& c : comps) {
    // Each lookup is relative to the folder already open, so renaming or replacing a folder higher
    // up no longer changes where the walk goes.
    auto next = open_dir_at(cur.get(), c);
    if (!next) return next;
    cur = std::move(*next);
  }
  return cur;
}

// Both errors are errno values, 0 meaning none. After an entry_error, names still holds what was
// read before it.
struct Listing {
  std::vector<std::string> names;
  int open_error = 0;   // the folder could not be listed
  int entry_error = 0;  // an entry could not be read
};

Listing list_names(int dir_fd) {
  Listing out;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's stays open. The duplicate shares its read position with the original, hence the
  // rewind: remove_managed_dir has the same folder listed by the scan and again by the deletion,
  // and the second listing would otherwise start at the end.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    out.open_error = errno;
    return out;
  }
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    out.open_error = errno;
    ::close(dup_fd);
    return out;
  }
  ::rewinddir(dir);
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first makes 0 mean a complete listing.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      out.entry_error = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.names.emplace_back(n);
  }
  ::closedir(dir);
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

// Proves that the tree below `top` holds only real folders and regular files (of `owner` when
// given), walking with an explicit stack of descriptors.
Status scan_tree(int top, const fs::path& shown, std::optional<uid_t> owner) {
  // One open folder on the way from the top to the current entry: its descriptor, its path for
  // messages, the names listed when it was opened, and the index of the next name to look at.
  struct Level {
    Fd fd;
    fs::path shown;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto push = [&](Fd fd, fs::path at) -> Status {
    Listing l = list_names(fd.get());
    if (l.open_error) return fail(io_error(l.open_error, "read managed directory failed: "));
    if (l.entry_error) return fail(io_error(l.entry_error, "read managed directory entry failed: "));
    stack.push_back({std::move(fd), std::move(at), std::move(l.names), 0});
    return {};
  };
  // The stack closes the descriptors it holds, while top still belongs to the caller, who goes on
  // to use it for the deletion. The stack therefore gets its own duplicate.
  int dup_top = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (dup_top < 0) return fail(io_error(errno, "read managed directory failed: "));
  QY_CHECK(push(Fd(dup_top), shown));
  while (!stack.empty()) {
    // This reference, and name below, point into the stack and become invalid once push adds a
    // level. Nothing may use them after the push at the end of the loop.
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    const fs::path entry = level.shown / name;
    struct stat st {};
    if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(io_error(errno, "inspect managed directory entry failed: "));
    if (S_ISLNK(st.st_mode))
      return fail(fmt::format("managed directory contains a symlink or junction: {}", display(entry)));
    if (owner && st.st_uid != *owner)
      return fail(fmt::format("managed directory entry belongs to another user: {}", display(entry)));
    // A regular file needs no further look. Whatever is neither that nor a folder, such as a
    // socket, FIFO or device, fails the scan.
    if (S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("managed directory contains an unsupported entry: {}", display(entry)));
    // The top folder counts as one level. With a limit of 3, top/a/b would be accepted and
    // top/a/b/c refused. As each level keeps a descriptor open, this also bounds how many the walk
    // uses.
    if (stack.size() >= kMaxManagedDepth)
      return fail(fmt::format("managed directory is nested too deeply: {}", display(entry)));
    auto sub = open_dir_at(level.fd.get(), name);
    if (!sub) {
      // The entry was a folder when inspected just above, so either error means it was replaced in
      // between.
      if (sub.error() == ELOOP || sub.error() == ENOTDIR)
        return fail(fmt::format("managed directory contains a symlink or junction: {}", display(entry)));
      return fail(io_error(sub.error(), "read managed directory failed: "));
    }
    QY_CHECK(push(std::move(*sub), entry));
  }
  return {};
}

// Deletes the folder `name` of `parent` (open as `top`) with everything in it, bottom-up through
// descriptors; links are never followed, and an entry other than a folder or regular file that
// appeared since the scan stops the removal.
Status delete_tree(int parent, const std::string& name, Fd top) {
  // Like the level of the scan, but it keeps the folder's own name, because an emptied folder is
  // removed by name through its parent's descriptor.
  struct Level {
    Fd fd;
    std::string name;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto push = [&](Fd fd, std::string n) -> Status {
    Listing l = list_names(fd.get());
    if (l.open_error) return fail(Error::io(l.open_error));
    if (l.entry_error) return fail(Error::io(l.entry_error));
    stack.push_back({std::move(fd), std::move(n), std::move(l.names), 0});
    return {};
  };
  QY_CHECK(push(std::move(top), name));
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      // The name must be moved out before pop_back destroys the level. After the pop, the top of
      // the stack is the parent of the finished folder; for the outermost folder the stack is
      // empty and the caller's parent descriptor is used.
      std::string done = std::move(level.name);
      stack.pop_back();
      int at = stack.empty() ? parent : stack.back().fd.get();
      // A folder that is already gone counts as removed. One that gained an entry after it was
      // listed is not empty, so the call fails and the removal ends with an error.
      if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(Error::io(errno));
      continue;
    }
    const std::string entry = level.names[level.next++];
    struct stat st {};
    if (::fstatat(level.fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Entries that vanish during the walk are accepted here and below, since their absence is
      // the wanted result.
      if (errno == ENOENT) continue;
      return fail(Error::io(errno));
    }
    if (S_ISREG(st.st_mode)) {
      if (::unlinkat(level.fd.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
        return fail(Error::io(errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("unexpected entry {}", sanitize_utf8(entry)));
    if (stack.size() >= kMaxManagedDepth) return fail("folder nested too deeply");
    auto sub = open_dir_at(level.fd.get(), entry);
    if (!sub) {
      if (sub.error() == ENOENT) continue;
      return fail(Error::io(sub.error()));
    }
    // The subfolder goes on top of the stack, so its contents are handled before the rest of this
    // folder, and it is itself removed once its names run out.
    QY_CHECK(push(std::move(*sub), entry));
  }
  return {};
}

// Missing is kept apart from Removed because the two callers differ: remove_managed_file takes it
// as success, remove_existing_managed_file as an error.
enum class UnlinkOutcome { Removed, Missing };
// When not_regular is set, err is 0 and has no meaning; otherwise err holds the errno of the
// failed call.
struct UnlinkFailure {
  bool not_regular = false;
  int err = 0;
};

// Unlinks the regular file `name` of the folder `parent` inside `root`.
std::expected<UnlinkOutcome, UnlinkFailure> unlink_file_below(const fs::path& root, const fs::path& parent,
                                                              const std::string& name) {
  // The folder is opened again from root, whatever the caller has checked before. The type check
  // and the unlink then share this descriptor, so both look in the same folder.
  auto dir = open_below(root, below(root, parent));
  if (!dir) {
    if (dir.error() == ENOENT) return UnlinkOutcome::Missing;
    return std::unexpected(UnlinkFailure{false, dir.error()});
  }
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return UnlinkOutcome::Missing;
    return std::unexpected(UnlinkFailure{false, errno});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(UnlinkFailure{true, 0});
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return UnlinkOutcome::Missing;
    return std::unexpected(UnlinkFailure{false, errno});
  }
  return UnlinkOutcome::Removed;
}

// For comparing names only. The result may differ from the name on disk, so files are opened and
// deleted by the raw name.
std::string lower_name(const std::string& raw) {
  return to_lower_ascii(sanitize_utf8(raw));
}

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "Quillory-<version>-updater-<suffix>": the version, or none.
std::optional<std::string> legacy_folder_version(const std::string& name) {
  constexpr std::string_view prefix = "Quillory-";
  constexpr std::string_view marker = "-updater-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  // For "Quillory-1.4.0-updater-a1B2c3" the rest is "1.4.0-updater-a1B2c3" and the marker is found
  // at 5, giving version "1.4.0" and suffix "a1B2c3". The first marker decides; a second one would
  // fall into the suffix, where its "-" is refused.
  size_t at = rest.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view version = rest.substr(0, at);
  std::string_view suffix = rest.substr(at + marker.size());
  if (version.empty() || version.size() > 64 || !std::all_of(version.begin(), version.end(), is_version_char))
    return std::nullopt;
  if (suffix.size() < 6 || suffix.size() > 32 || !std::all_of(suffix.begin(), suffix.end(), is_alnum))
    return std::nullopt;
  return std::string(version);
}

// Whole nanoseconds since the epoch, the same unit as now and stale_ns in the cache cleanup, so
// times can be compared and subtracted directly.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Succeeds when the file is already absent. The type is read with lstat before the path is
// resolved, because canonical would follow a link and hide it.
Status remove_managed_file(const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, "inspect managed file failed: "));
  }
  if (!S_ISREG(st.st_mode)) return fail(kRefusedFile);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(io_error(ec.value(), "resolve managed file failed: "));
  if (!canonical.has_parent_path() || canonical == canonical.root_path())
    return fail("managed file has no parent");
  const fs::path parent = canonical.parent_path();
  if (!is_inside(root, canonical) || !is_inside(root, parent))
    return fail("managed file escaped update cache");
  // Sits between the checks and the deletion, so that a test can change the tree at this point.
  // unlink_file_below checks the type again afterwards.
  pause_for_tests();
  auto done = unlink_file_below(root, parent, canonical.filename().native());
  if (done) return {};
  if (done.error().not_regular) return fail(kRefusedFile);
  return fail(io_error(done.error().err, "remove managed file failed: "));
}

// Clears the way for a new file at target. Absence at the first look is success, but a file that
// disappears between that look and the unlink is reported as ENOENT.
Status remove_existing_managed_file(const fs::path& root, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, "inspect existing managed file failed: "));
  }
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("refused to replace non-regular file: {}", display(target)));
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return fail(io_error(ec.value(), "resolve existing managed file failed: "));
  if (!is_inside(root, canonical) || !is_inside(root, canonical.parent_path()))
    return fail(fmt::format("existing managed file escaped update cache: {}", display(target)));
  auto done = unlink_file_below(root, canonical.parent_path(), canonical.filename().native());
  if (done && *done == UnlinkOutcome::Removed) return {};
  if (!done && done.error().not_regular)
    return fail(fmt::format("refused to replace non-regular file: {}", display(target)));
  return fail(io_error(done ? ENOENT : done.error().err, "remove existing managed file failed: "));
}

Status scan_managed_dir(const fs::path& root, const fs::path& path, std::optional<uid_t> owner) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(io_error(ec.value(), "read managed directory failed: "));
  if (!is_inside(root, canonical))
    return fail(fmt::format("managed directory entry escaped update cache: {}", display(path)));
  auto dir = open_below(root, below(root, canonical));
  if (!dir) return fail(io_error(dir.error(), "read managed directory failed: "));
  return scan_tree(dir->get(), canonical, owner);
}

// Succeeds when the folder is already absent. With an owner given, the folder and everything below
// it must belong to that user, or nothing is deleted.
Status remove_managed_dir(const fs::path& root, const fs::path& path, std::optional<uid_t> owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, "inspect managed directory failed: "));
  }
  if (!S_ISDIR(st.st_mode)) return fail(kRefusedDir);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(io_error(ec.value(), "resolve managed directory failed: "));
  // The root itself is refused. This also guarantees at least one component below root, which
  // comps.back() needs.
  if (!is_inside(root, canonical) || same_path(root, canonical))
    return fail("managed directory escaped update cache");

  auto comps = below(root, canonical);
  const std::string name = comps.back();
  comps.pop_back();
  // The parent is opened separately because the folder's own entry has to be removed from it at
  // the end.
  auto parent = open_below(root, comps);
  if (!parent) {
    if (parent.error() == ENOENT) return {};
    if (parent.error() == ELOOP || parent.error() == ENOTDIR) return fail(kRefusedDir);
    return fail(io_error(parent.error(), "inspect managed directory failed: "));
  }
  // This one descriptor serves the owner check, the scan and the deletion, so all three apply to
  // the same folder even if its name is given to another one meanwhile.
  auto dir = open_dir_at(parent->get(), name);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    if (dir.error() == ELOOP || dir.error() == ENOTDIR) return fail(kRefusedDir);
    return fail(io_error(dir.error(), "inspect managed directory failed: "));
  }
  struct stat own {};
  if (::fstat(dir->get(), &own) != 0)
    return fail(io_error(errno, "inspect managed directory failed: "));
  if (owner && own.st_uid != *owner)
    return fail(fmt::format("managed directory belongs to another user: {}", display(canonical)));
  QY_CHECK(scan_tree(dir->get(), canonical, owner));
  pause_for_tests();
  if (auto removed = delete_tree(parent->get(), name, std::move(*dir)); !removed)
    return fail(removed.error().with_prefix("remove managed directory failed: "));
  return {};
}

UpdateCacheCleanupSummary cleanup_update_cache(UpdateCache& cache) {
  return cleanup_update_cache(cache, std::chrono::system_clock::now());
}

// Counts each handled entry as removed, skipped or failed, and continues past failures. Files and
// folders that were already absent when their removal was tried count as removed.
UpdateCacheCleanupSummary cleanup_update_cache(UpdateCache& cache,
                                               std::chrono::system_clock::time_point now_point) {
  UpdateCacheCleanupSummary sum;
  auto& state = cache.state;
  const fs::path& root = cache.root;
  const std::optional<std::string> active = state.active_package;
  const std::optional<std::string> active_dir = state.active_installer_dir;

  // Pass 1: recorded packages.
  std::set<std::string> candidates(state.managed_packages.begin(), state.managed_packages.end());
  // Merging both lists into a set means a package recorded in both is handled and counted once.
  candidates.insert(state.pending_cleanup.begin(), state.pending_cleanup.end());
  std::set<std::string> drop;
  for (const auto& c : candidates) {
    if (active && c == *active) {
      ++sum.skipped;
      continue;
    }
    // Only the folder part is resolved, and the file name is appended as it stands, so that
    // remove_managed_file can still see a link in its place. An error here, a missing folder
    // included, drops the record, while a failed deletion further down keeps it for another try.
    auto file = [&]() -> Result<fs::path> {
      QY_CHECK(check_updater_owned_package(c));
      const auto comps = path_components(c);
      if (comps.size() < 2) return fail("managed path has no parent");
      std::error_code ec;
      fs::path parent = fs::canonical(root / comps[0], ec);
      if (ec) return fail(io_error(ec.value(), "resolve managed path parent failed: "));
      if (!is_inside(root, parent)) return fail("managed path parent escaped update cache");
      if (comps[1].empty()) return fail("managed path has no file name");
      return parent / comps[1];
    }();
    if (!file) {
      ++sum.skipped;
      drop.insert(c);
      log_info("update-cache", "rejected unsafe state path {}: {}", c, file.error());
      continue;
    }
    if (auto removed = remove_managed_file(root, *file); removed) {
      ++sum.removed;
      drop.insert(c);
    } else {
      ++sum.failed;
      log_info("update-cache", "cleanup failed for {}: {}", display(*file), removed.error());
    }
  }
  auto erase_dropped = [&drop](std::vector<std::string>& list) {
    std::erase_if(list, [&drop](const std::string& s) { return drop.count(s) > 0; });
  };
  erase_dropped(state.managed_packages);
  erase_dropped(state.pending_cleanup);

  // Pass 2: installer scratch folders.
  drop.clear();
  const std::set<std::string> dirs(state.pending_installer_dirs.begin(), state.pending_installer_dirs.end());
  for (const auto& c : dirs) {
    if (active_dir && c == *active_dir) {
      ++sum.skipped;
      continue;
    }
    auto path = check_managed_installer_dir(root, c);
    if (!path) {
      ++sum.skipped;
      drop.insert(c);
      log_info("update-cache", "rejected unsafe installer directory state {}: {}", c, path.error());
      continue;
    }
    if (auto removed = remove_managed_dir(root, *path); removed) {
      ++sum.removed;
      drop.insert(c);
    } else {
      ++sum.failed;
      log_info("update-cache", "installer directory cleanup failed for {}: {}", display(*path),
               removed.error());
    }
  }
  erase_dropped(state.pending_installer_dirs);

  // Pass 3: temporary files left by interrupted writes.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_point.time_since_epoch()).count();
  constexpr int64_t stale_ns = kStaleTemporarySeconds * 1'000'000'000;
  for (const char* folder : {"downloaded", "pending"}) {
    const fs::path dir = root / folder;
    auto fd = open_dir(dir);
    Listing listing;
    if (fd) listing = list_names(fd->get());
    int err = !fd ? fd.error() : listing.open_error;
    // A folder that cannot be opened, even because it does not exist, counts as one failure, and
    // the loop goes on to the other folder.
    if (err) {
      ++sum.failed;
      log_info("update-cache", "read stale-file directory {} failed: {}", display(dir), os_error_text(err));
      continue;
    }
    for (const auto& name : listing.names) {
      const std::string lower = lower_name(name);
      if (!lower.ends_with(".tmp") && !lower.ends_with(".partial")) continue;
      const fs::path entry = dir / name;
      auto rel = resolve_update_cache_target(root, entry);
      if (!rel) {
        ++sum.skipped;
        log_info("update-cache", "rejected unsafe temporary path {}: {}", display(entry), rel.error());
        continue;
      }
      // Protects the download in progress: with "downloaded/a.exe" active,
      // "downloaded/a.exe.partial" stays, however old it is.
      if (active && (*rel == *active || *rel == fmt::format("{}.partial", *active))) {
        ++sum.skipped;
        continue;
      }
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      const int64_t modified = mtime_ns(st);
      // A time in the future is treated as fresh. A file exactly stale_ns old is removed, and one
      // a nanosecond younger stays.
      if (modified > now || now - modified < stale_ns) continue;
      if (auto removed = remove_managed_file(root, entry); removed) {
        ++sum.removed;
      } else {
        ++sum.failed;
        log_info("update-cache", "stale temporary cleanup failed for {}: {}", display(entry),
                 removed.error());
      }
    }
  }

  // Saved once, after all passes. If this fails, the deletions stand and the saved records may
  // still name deleted files, which a later run accepts as already absent.
  if (auto saved = save_update_cache_state(cache); !saved) {
    ++sum.failed;
    log_info("update-cache", "persist cleanup state failed: {}", saved.error());
  }
  log_info("update-cache", "cleanup: removed {} files, skipped {} files, failed {} files", sum.removed,
           sum.skipped, sum.failed);
  return sum;
}

// Replaces the hook for the whole process; an empty function turns it off.
void detail::set_pause_before_delete(std::function<void()> pause) {
  pause_before_delete() = std::move(pause);
}

// Removes the current user's old updater folders from the temp directory and keeps the newest. A
// folder qualifies by its name, its owner and its sole content; one that fails a test or cannot be
// read is passed over silently.
void cleanup_legacy_updater_dirs() {
  const fs::path temp = temp_dir();
  struct stat st {};
  // lstat looks at the last component itself, so a temp path that is a link is skipped and not
  // followed.
  if (::lstat(temp.c_str(), &st) != 0) {
    log_info("update-cache", "inspect system temp directory {} failed: {}", display(temp),
             os_error_text(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_info("update-cache", "skipped unsafe system temp directory {}", display(temp));
    return;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(temp, ec);
  if (ec) {
    log_info("update-cache", "resolve system temp directory {} failed: {}", display(temp),
             os_error_text(ec.value()));
    return;
  }
  auto tfd = open_dir(canonical);
  Listing listing;
  if (tfd) listing = list_names(tfd->get());
  if (int err = !tfd ? tfd.error() : listing.open_error) {
    log_info("update-cache", "read system temp directory {} failed: {}", display(canonical),
             os_error_text(err));
    return;
  }

  // The shared folder holds other users' entries too: only the current user's are candidates.
  const uid_t me = ::geteuid();
  struct Candidate {
    std::string name;
    int64_t modified;
    fs::path path;
  };
  std::vector<Candidate> found;
  for (const auto& raw : listing.names) {
    // The cleaned name is for matching and sorting. System calls and the stored path use raw,
    // which is the name as it is on disk.
    const std::string name = sanitize_utf8(raw);
    auto version = legacy_folder_version(name);
    if (!version) continue;
    struct stat dst {};
    if (::fstatat(tfd->get(), raw.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(dst.st_mode) || dst.st_uid != me) continue;
    auto dir = open_dir_at(tfd->get(), raw);
    if (!dir) continue;
    Listing inside = list_names(dir->get());
    // Exactly one entry is required, so a folder in which anything else has been stored is left
    // alone.
    if (inside.open_error || inside.entry_error || inside.names.size() != 1) continue;
    struct stat fst {};
    if (::fstatat(dir->get(), inside.names[0].c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(fst.st_mode) || fst.st_uid != me) continue;
    const std::string file = lower_name(inside.names[0]);
    if (!(file.starts_with("quillory-") || file.starts_with("quillory_"))) continue;
    if (!(file.ends_with(".exe") || file.ends_with(".msi"))) continue;
    // The file must carry the version from the folder name: for "1.4.0", "quillory-1.4.0.exe"
    // passes and "quillory-1.5.0.exe" does not. The version is lowered because file already is.
    if (file.find(to_lower_ascii(*version)) == std::string::npos) continue;
    found.push_back({name, mtime_ns(dst), canonical / raw});
  }
  // Newest first, so index 0 is the folder to keep. Equal times fall back to the name in
  // descending order, which makes the choice independent of the listing order.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  uint64_t removed = 0, failed = 0;
  // Starts at 1 to spare the newest. With one folder or none, nothing is removed.
  for (size_t i = 1; i < found.size(); ++i) {
    // The temp directory takes the place of the cache root here. Passing me has the owner of the
    // folder and of each entry checked again just before the deletion.
    if (auto done = remove_managed_dir(canonical, found[i].path, me); done) {
      ++removed;
    } else {
      ++failed;
      log_info("update-cache", "legacy updater directory cleanup failed for {}: {}", display(found[i].path),
               done.error());
    }
  }
  log_info("update-cache",
           "legacy updater cleanup: removed {} directories, kept latest {}, failed {} directories", removed,
           found.empty() ? 0 : 1, failed);
}

}  // namespace quillory::update_cache
