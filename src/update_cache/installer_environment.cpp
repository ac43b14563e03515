/*
 * Reads the temporary-folder variables into a record saved with the cache state, and builds the
 * installer child's variable list from this process's own, which it only reads.
 */
#include "update_cache/installer_environment.h"

#include <cstdlib>
#include <string_view>

#include "support/text.h"

extern char** environ;

namespace quillory::update_cache {

std::optional<std::string> read_env_var_lossy(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty passes this test and comes back as an empty string.
  if (!v) return std::nullopt;
  return sanitize_utf8(v);
}

InstallerTempEnvironment current_temp_environment() {
  return {read_env_var_lossy("TEMP"), read_env_var_lossy("TMP"), read_env_var_lossy("TMPDIR")};
}

Status record_installer_temp_environment(UpdateCache& cache) {
  cache.state.installer_temp_environment = current_temp_environment();
  return save_update_cache_state(cache);
}

std::vector<std::string> installer_child_environment(const std::filesystem::path& scratch_dir) {
  constexpr std::string_view redirected[] = {"TEMP", "TMP", "TMPDIR"};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, so TMPDIR2 is copied through. An entry without '=' counts as all
    // name.
    for (auto r : redirected) replaced = replaced || name == r;
    if (!replaced) out.emplace_back(entry);
  }
  for (auto r : redirected) out.push_back(std::string(r) + "=" + scratch_dir.native());
  return out;
}

}  // namespace quillory::update_cache
