/*
 * Installs a release archive by unpacking it under a hidden name, checking it, and then making it
 * visible through two renames: first the folder, then the link that names the version in use.
 * Failures up to the folder rename delete the unpack folder; what a later failure or a killed
 * process leaves behind is cleared at the start of the next install. Because that cleanup deletes
 * hidden folders by name prefix, two installs into the same root must not overlap. Once the link
 * has switched, the install counts as successful whatever happens in the remaining steps.
 */
#include "updater/release_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/log.h"
#include "support/installation.h"
#include "support/text.h"
#include "update_cache/installer_environment.h"
#include "update_cache/update_cache.h"
#include "updater/desktop_files.h"
#include "updater/version.h"

namespace quillory::updater {
namespace fs = std::filesystem;

namespace {

// Null unless set_install_step_hook has set it, and then step() does nothing. It is a plain global
// without a lock, so set it before an install starts, not during one.
void (*g_step_hook)(const char*) = nullptr;
void step(const char* name) {
  if (g_step_hook) g_step_hook(name);
}

// Gives sixteen digits, padded with zeros: 255 becomes 00000000000000ff. The value keeps temporary
// names apart and is not a secret. If the random source fails, the process id takes its place;
// should the name exist already, mkdir and symlink fail instead of reusing it.
std::string random_hex() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = static_cast<uint64_t>(::getpid()) ^ 0x9e3779b97f4a7c15ull;
  return fmt::format("{:016x}", v);
}

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// A rename is recorded in the directory, so the directory itself must be flushed for the new name
// to survive a power cut. The callers here ignore the result, since the change they flush has
// already taken effect.
Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {} failed: {}", dir.string(), errno_text(errno)));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("flush {} failed: {}", dir.string(), errno_text(err)));
  return {};
}

}  // namespace

void remove_install_leftovers(const fs::path& root) {
  const fs::path versions = root / kInstallVersionsDir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    std::string name = entry.path().filename().string();
    // The prefix also matches the .tar.gz written beside an unpack folder. Real versions are out
    // of reach because version_folder_name never returns a name with a leading dot.
    if (name.starts_with(".incoming-") || name.starts_with(".old-")) fs::remove_all(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::string name = entry.path().filename().string();
    // symlink_status looks at the link itself, so a link whose target is gone is removed too,
    // while a file or folder with this prefix is left alone.
    if (name.starts_with(".current-") && fs::is_symlink(entry.symlink_status(ec)))
      fs::remove(entry.path(), ec);
  }
}

namespace {

// Writes the archive beside the unpack folder and runs tar on that file (tar reads a file much
// faster than a pipe); the error carries what tar said.
Status unpack(std::string_view archive, const fs::path& into, const std::optional<fs::path>& scratch) {
  // Appending to the folder's path gives a sibling, not a file inside it, so the archive does not
  // end up in the release.
  fs::path file = into.string() + ".tar.gz";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return fail(fmt::format("cannot write the update package for unpacking: {}", errno_text(errno)));
    if (int err = write_all_errno(fd, archive); err != 0) {
      ::close(fd);
      ::unlink(file.c_str());
      return fail(fmt::format("cannot write the update package for unpacking: {}", errno_text(err)));
    }
    ::close(fd);
  }
  // Deletes the archive on every return below, whether tar succeeded or not.
  struct Unlink {
    fs::path path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_file{file};

  // Stripping one component drops the archive's top folder, so release/bin/quillory lands as
  // bin/quillory. Files belong to the user running the install, not to the owner recorded in the
  // archive. Directory permissions are restored at the end, so a folder stored as read-only can
  // still be filled.
  std::vector<std::string> args = {kTarProgram,
                                   "-x",
                                   "-z",
                                   "-f",
                                   file.string(),
                                   "-C",
                                   into.string(),
                                   "--strip-components=1",
                                   "--no-same-owner",
                                   "--no-overwrite-dir",
                                   "--delay-directory-restore"};
  ChildSpec spec{std::move(args), std::nullopt};
  if (scratch) spec.environment = update_cache::installer_child_environment(*scratch);
  // The unpacker dies with the thread that waits for it, instead of writing on into a folder the
  // next install removes.
  RunOptions options;
  options.output = ChildStdio::Capture;
  options.die_with_caller = true;
  options.on_started = [](pid_t) { step("unpacking"); };
  ChildRun run = run_child(spec, options);
  if (run.spawn_error) return fail(fmt::format("cannot start the unpacker: {}", errno_text(run.spawn_error)));
  // The cut at 600 bytes may split a multi-byte character, so the text is sanitized after it, not
  // before.
  std::string said = run.err.substr(0, 600);
  said = std::string(trim(sanitize_utf8(said)));
  // An unpacker ended by a signal has no exit code; an empty optional also differs from 0, so that
  // case is a failure too.
  if (run.exit_code != 0) {
    std::string how = run.exit_code ? fmt::format("exit status {}", *run.exit_code)
                                    : fmt::format("signal {}", run.term_signal.value_or(0));
    return fail(
        fmt::format("unpacking the update package failed ({}){}{}", how, said.empty() ? "" : ": ", said));
  }
  return {};
}

// The unpacked folder must be a whole release of the expected version.
Status check_release(const fs::path& dir, std::string_view version) {
  struct stat st {};
  fs::path exe = dir / kInstallExecutable;
  // lstat does not follow links, so a symlink in place of the executable or of VERSION fails the
  // regular-file test whatever it points to.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the update package holds no executable bin/quillory");
  if (::lstat((dir / "VERSION").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the update package holds no VERSION file");
  QY_TRY(text, read_file(dir / "VERSION"));
  std::string held(trim(text));
  // Compares as versions, not as text. A VERSION that cannot be compared is treated like a
  // mismatch.
  auto order = compare_app_versions(held, version);
  if (!order || *order != std::strong_ordering::equal)
    return fail(fmt::format("the update package holds version {}, the manifest names {}", held, version));
  return {};
}

// Flushes the unpacked files, so the rename that publishes them never outruns their contents.
void flush_tree(const fs::path& dir) {
  // syncfs flushes the whole file system that holds the folder, in place of one fsync per file. A
  // failure here does not stop the install.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

std::string version_folder_name(std::string_view version) {
  std::string name = update_cache::sanitize_version_for_file_name(version);
  // A leading dot would make the version look like a temporary folder to remove_install_leftovers,
  // which would delete it. A sanitized name of .5 becomes v.5.
  if (name.starts_with('.')) name = "v" + name;  // insert() trips a false -Wrestrict of g++ 12
  return name;
}

Status install_release_archive(const ReleaseInstallOptions& options, std::string_view archive) {
  const fs::path& root = options.root;
  if (root.empty()) return fail("this copy of the application is not an installed release");
  fs::path versions = root / kInstallVersionsDir;
  if (auto st = create_dirs(versions); !st) return st;
  // Must run before this call creates its own hidden names, which it would delete as well.
  remove_install_leftovers(root);

  const std::string name = version_folder_name(options.version);
  // Placed inside versions/ so that publishing it is a rename within one directory; a rename
  // across file systems would fail.
  fs::path incoming = versions / fmt::format(".incoming-{}-{}", name, random_hex());
  if (::mkdir(incoming.c_str(), 0755) != 0)
    return fail(fmt::format("create {} failed: {}", incoming.string(), errno_text(errno)));
  std::error_code ec;
  // For failures up to the folder rename. After that the folder has its final name, and later
  // errors leave it in place.
  auto abandon = [&](std::string error) -> Status {
    fs::remove_all(incoming, ec);
    return fail(std::move(error));
  };
  if (auto st = unpack(archive, incoming, options.scratch_dir); !st) return abandon(st.error());
  if (auto st = check_release(incoming, options.version); !st) return abandon(st.error());
  flush_tree(incoming);
  step("unpacked");

  fs::path target = versions / name;
  fs::path current = root / kInstallCurrentLink;
  std::optional<fs::path> displaced;
  // The version is already on disk. If `current` resolves to it the install is refused, since
  // moving it aside would leave the link pointing at nothing. If `current` cannot be resolved, the
  // folder counts as not in use.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    fs::path in_use = fs::canonical(current, ec);
    if (!ec && in_use == fs::canonical(target, ec))
      return abandon(fmt::format("version {} is the one in use", options.version));
    // rename cannot replace a folder that has files in it, so the old one first gets out of the
    // way.
    displaced = versions / fmt::format(".old-{}-{}", name, random_hex());
    if (::rename(target.c_str(), displaced->c_str()) != 0)
      return abandon(fmt::format("move aside {} failed: {}", target.string(), errno_text(errno)));
  }
  if (::rename(incoming.c_str(), target.c_str()) != 0)
    return abandon(fmt::format("finalize {} failed: {}", target.string(), errno_text(errno)));
  (void)fsync_dir(versions);
  step("renamed");

  // Written before the link switches, so a process started through `current` after the switch
  // already finds the marker. If it cannot be created, the install goes on without it.
  if (options.write_marker) {
    fs::path marker = target / "bin" / kPostInstallMarkerName;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    (void)fsync_dir(target / "bin");
  }
  step("marked");

  fs::path link = root / fmt::format(".current-{}", random_hex());
  // Relative to the root, as in versions/1.2.0, so the link still works after the whole
  // installation is moved.
  fs::path relative = fs::path(kInstallVersionsDir) / name;
  if (::symlink(relative.c_str(), link.c_str()) != 0)
    return fail(fmt::format("create {} failed: {}", link.string(), errno_text(errno)));
  // symlink fails on a name that exists, which is why the link is made under a spare name and then
  // renamed over `current` in one atomic step.
  if (::rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    ::unlink(link.c_str());
    return fail(fmt::format("switch {} failed: {}", current.string(), errno_text(err)));
  }
  (void)fsync_dir(root);
  step("linked");
  if (auto st = follow_version_in_use(root); !st)
    log_info("app-update", "the desktop entry, icons and metainfo still name the earlier version: {}", st.error());
  // Errors are ignored; the next install's cleanup takes what remains.
  if (displaced) fs::remove_all(*displaced, ec);
  return {};
}

namespace detail {
void set_install_step_hook(void (*hook)(const char* step)) {
  g_step_hook = hook;
}
}  // namespace detail

}  // namespace quillory::updater
