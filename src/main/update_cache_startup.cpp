/*
 * Brings the update cache and the installed release back to a settled state at launch. The cache
 * pass opens the cache once and hands the same object to each step, so a step sees what the
 * earlier ones changed. A failing step does not hold up the next, but a cache that cannot be
 * opened ends the pass at once. The upkeep pass works on the installation root found from the
 * executable.
 */
#include "main/update_cache_startup.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/installation.h"
#include "support/log.h"
#include "update_cache/cache_guards.h"
#include "update_cache/update_cache.h"
#include "updater/desktop_files.h"
#include "updater/release_install.h"

namespace quillory {
namespace fs = std::filesystem;
using namespace update_cache;

namespace {

// Canonical forms when both resolve, else the texts component by component.
bool names_same_folder(const std::string& value, const fs::path& folder) {
  // canonical() fails for a folder that is gone, so a deleted scratch folder can still be
  // recognised by its spelling.
  std::error_code a, b;
  fs::path left = fs::canonical(value, a);
  fs::path right = fs::canonical(folder, b);
  if (!a && !b) return left == right;
  return detail::path_components(value) == detail::path_components(folder.native());
}

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// The caller must have checked that installer_temp_environment is set. One match restores all
// three variables: if only TMPDIR names the scratch folder, TEMP and TMP are put back too. With no
// match the environment stays as it is.
void restore_temp_environment(const UpdateCache& cache) {
  const auto& state = cache.state;
  if (!state.active_installer_dir) return;
  auto folder = check_managed_installer_dir(cache.root, *state.active_installer_dir);
  if (!folder) return;
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (!value || !names_same_folder(value, *folder)) continue;
    const auto& saved = *state.installer_temp_environment;
    set_or_unset("TEMP", saved.temp);
    set_or_unset("TMP", saved.tmp);
    set_or_unset("TMPDIR", saved.tmpdir);
    return;
  }
}

}  // namespace

void run_update_cache_startup_cleanup() {
  auto opened = resolve_update_cache_dirs();
  if (!opened) {
    log_info("update-cache", "startup initialization failed: {}", opened.error());
    return;
  }
  UpdateCache& cache = *opened;
  if (cache.state.installer_temp_environment) {
    // Needs the saved values and the active installer folder, so it runs before the calls that
    // clear them.
    restore_temp_environment(cache);
    if (auto st = clear_installer_temp_environment(cache); !st)
      log_info("update-cache", "restore installer temp environment failed: {}", st.error());
  }
  if (auto st = clear_active_package(cache); !st)
    log_info("update-cache", "clear stale active package failed: {}", st.error());
  if (auto st = clear_active_installer_dir(cache); !st)
    log_info("update-cache", "clear stale active installer directory failed: {}", st.error());
  (void)cleanup_update_cache(cache);
  cleanup_legacy_updater_dirs();
}

void run_installation_startup_upkeep(const fs::path& executable) {
  auto installation = installation_of(executable);
  if (!installation) return;
  updater::remove_install_leftovers(installation->root);
  if (auto st = updater::follow_version_in_use(installation->root); !st)
    log_info("app-update", "the desktop entry, icons and metainfo could not follow the version in use: {}",
             st.error());
}

}  // namespace quillory
