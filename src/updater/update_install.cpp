/*
 * Keeps a copy of the downloaded package in the update cache and hands the package to the
 * installer. The copy goes to a partial file first and takes the reserved name only once written
 * and flushed. Before the installation the cache state records the package and a scratch folder
 * for later clean-up; afterwards the active entries are cleared, whether it succeeded or not.
 * Cache trouble is logged and never decides the result, which comes from the updater's install
 * call alone.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/files.h"
#include "support/log.h"
#include "update_cache/cache_guards.h"
#include "update_cache/installer_environment.h"
#include "updater/progress.h"
#include "updater/update_flow.h"

namespace quillory::updater {
namespace fs = std::filesystem;
using namespace update_cache;

namespace {

// Keeps a path from being listed twice when the state already names it.
template <class V>
void append_unique(std::vector<V>& list, const V& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// All checks on the target come before the first write: it must resolve within the cache, pass the
// ownership check, be listed as managed and have its real parent inside the root.
Status store_into_cache(UpdateCache& cache, const fs::path& reserved, std::string_view bytes) {
  QY_TRY(rel, resolve_update_cache_target(cache.root, reserved));
  QY_CHECK(check_updater_owned_package(rel));
  const auto& managed = cache.state.managed_packages;
  if (std::find(managed.begin(), managed.end(), rel) == managed.end())
    return fail("update package was not registered in the managed cache");
  if (!reserved.has_parent_path())
    return fail(fmt::format("write target has no parent: {}", reserved.string()));
  std::error_code ec;
  // canonical() follows symbolic links, so a parent that is a link to a folder elsewhere is caught
  // by the is_inside test below. It also fails when the parent does not exist.
  fs::path parent = fs::canonical(reserved.parent_path(), ec);
  if (ec) return fail(io_error(ec.value(), "resolve write target parent failed: "));
  if (!detail::is_inside(cache.root, parent))
    return fail(fmt::format("write target escaped update cache: {}", reserved.string()));
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the target is refused as not a regular
  // file. ENOENT is the normal case of a first write.
  if (::lstat(reserved.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(io_error(errno, "inspect write target failed: "));
  } else if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("write target is not a regular file: {}", reserved.string()));
  }
  fs::path partial = reserved;
  partial += ".partial";
  // A partial file left by an interrupted write has to go first, because the file is created with
  // O_EXCL and would fail on it.
  QY_CHECK(remove_existing_managed_file(cache.root, partial));
  if (auto st2 = write_update_package_file(partial, bytes, cache.root, reserved); !st2) {
    (void)remove_existing_managed_file(cache.root, partial);
    return st2;
  }
  return {};
}

}  // namespace

Status write_update_package_file(const fs::path& partial, std::string_view bytes, const fs::path& root,
                                 const fs::path& reserved) {
  // O_EXCL makes the open fail if the name exists at all, even as a dangling link, so the bytes go
  // into a file created here.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(io_error(errno, "create update cache package failed: "));
  // Closes the descriptor on each way out. The error passed in is built before this runs, so
  // close() cannot disturb the errno it reports.
  auto done = [&](Status st) {
    ::close(fd);
    return st;
  };
  if (int err = write_all_errno(fd, bytes); err != 0)
    return done(fail(io_error(err, "write update cache package failed: ")));
  int rc;
  // A flush interrupted by a signal is repeated. It comes before the rename so that the final name
  // is not given to data still waiting to be written.
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return done(fail(io_error(errno, "flush update cache package failed: ")));
  // Between this removal and the rename the reserved name has no file. If the rename fails, only
  // the partial file is left, and store_into_cache removes it.
  if (auto st = remove_existing_managed_file(root, reserved); !st) return done(st);
  if (::rename(partial.c_str(), reserved.c_str()) != 0)
    return done(fail(io_error(errno, "finalize update cache package failed: ")));
  return done({});
}

// Returns nothing because the run does not depend on the copy: the package in memory is what gets
// installed.
void store_update_package(UpdateCache* cache, const std::optional<fs::path>& reserved,
                          std::string_view bytes) {
  if (!cache || !reserved) return;
  if (auto st = store_into_cache(*cache, *reserved, bytes); !st)
    log_info("update-cache",
             "store downloaded update package failed; continuing with verified in-memory package: {}",
             st.error());
}

Status install_update_package(AppContext& app, UpdateCache* cache, const std::optional<fs::path>& reserved,
                              std::string_view remote_version, SourcePackage& package,
                              const InstallReport& report) {
  // 1: the package is marked for the next clean-up.
  if (cache && reserved) {
    // A lambda, so that an early return from one of its checks leaves only this step and the
    // installation goes on. The state is saved before the installer starts, so the mark is kept
    // even if this process ends during the installation.
    auto mark = [&]() -> Status {
      QY_TRY(rel, resolve_update_cache_target(cache->root, *reserved));
      QY_CHECK(check_updater_owned_package(rel));
      append_unique(cache->state.managed_packages, rel);
      append_unique(cache->state.pending_cleanup, rel);
      cache->state.last_installed_version = std::string(remote_version);
      return save_update_cache_state(*cache);
    };
    if (auto st = mark(); !st)
      log_info("update-cache", "mark install-ready package for cleanup failed: {}", st.error());
  }

  // 2: the installer's scratch folder inside the cache.
  std::optional<fs::path> scratch;
  if (cache) {
    auto prepare = [&]() -> Result<fs::path> {
      fs::path path = cache->root / "pending" / new_installer_dir_name(remote_version);
      // mkdir fails if the name exists, so the scratch folder is one this run has just made. It
      // does not create parents, so "pending" must already be there.
      if (::mkdir(path.c_str(), 0777) != 0)
        return fail(io_error(errno, "create managed installer temp directory failed: "));
      QY_CHECK(check_update_cache_dir(path));
      QY_TRY(rel, resolve_update_cache_target(cache->root, path));
      QY_CHECK(check_updater_owned_installer_dir(rel));
      append_unique(cache->state.pending_installer_dirs, rel);
      cache->state.active_installer_dir = rel;
      if (auto st = save_update_cache_state(*cache); !st) {
        std::error_code ec;
        // A folder the saved state does not name is removed again. fs::remove deletes a folder
        // only when it is empty, and with `ec` it reports failure without throwing.
        fs::remove(path, ec);
        return fail(st.error());
      }
      return path;
    };
    if (auto made = prepare())
      scratch = *made;
    else
      log_info("update-cache",
               "prepare managed installer directory failed; continuing with the installer's default "
               "temporary folder: {}",
               made.error());
  }

  // 3: the installer child gets the scratch folder as its temporary folder; this process's own
  // variables stay as they are. The values seen before are recorded for the start-up work.
  if (scratch) {
    // `scratch` is set only when `cache` is not null, so the dereference holds. Without a saved
    // record the redirect is dropped and the installer uses its default temporary folder.
    if (auto st = record_installer_temp_environment(*cache); !st) {
      log_info("update-cache",
               "record installer temp environment failed; continuing without temp redirect: {}", st.error());
      scratch.reset();
    }
  }

  // 4: the installation.
  InstallRequest request;
  request.version = std::string(remote_version);
  request.scratch_dir = scratch;
  // The updater and the update description come from the same source attempt as the bytes. The
  // result is held rather than returned at once, because both outcomes have cache entries to
  // clear.
  Status installed = package.updater->install(package.update, package.bytes, request);

  if (installed) {
    // The installation is already done, so a failure to clear these records is logged and success
    // is still returned.
    if (cache) {
      if (auto st = clear_active_package(*cache); !st)
        log_info("update-cache", "clear installed active package failed: {}", st.error());
      if (auto st = clear_active_installer_dir(*cache); !st)
        log_info("update-cache", "clear installed active installer directory failed: {}", st.error());
      if (auto st = clear_installer_temp_environment(*cache); !st)
        log_info("update-cache", "clear installed environment record failed: {}", st.error());
    }
    return {};
  }

  const std::string e = installed.error().text();
  // `t` is the text with its prefix for the log, the event and the reply; `e` stays the bare error
  // for the report's own field.
  std::string t = fmt::format("安装更新失败: {}", e);
  log_info("app-update", "{}", t);
  if (app.shell) {
    UpdateReport extra;
    extra.version = std::string(remote_version);
    extra.available = true;
    extra.source = report.source;
    extra.selected_url = report.source.url.href();
    extra.total = report.expected_size.value_or(0);
    emit_update_failure(*app.shell, report.progress_id, AppUpdateStage::InstallFailed, t,
                        report.manifest_endpoint, report.status_code, report.current_version, e, extra);
  }
  // Each reset is saved separately and a failed save does not stop the next. The resets stay in
  // the in-memory state, so a later save covers the earlier ones too.
  if (cache) {
    cache->state.active_package.reset();
    if (auto st = save_update_cache_state(*cache); !st)
      log_info("update-cache", "clear failed install active package failed: {}", st.error());
    cache->state.active_installer_dir.reset();
    if (auto st = save_update_cache_state(*cache); !st)
      log_info("update-cache", "clear failed installer directory failed: {}", st.error());
    cache->state.installer_temp_environment.reset();
    if (auto st = save_update_cache_state(*cache); !st)
      log_info("update-cache", "clear failed installer environment record failed: {}", st.error());
    (void)cleanup_update_cache(*cache);
  }
  return fail(installed.error().with_text(std::move(t)));
}

}  // namespace quillory::updater
