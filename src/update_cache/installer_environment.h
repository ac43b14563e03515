#pragma once
// The temporary-folder variables around an installation. The installer child gets TEMP, TMP and
// TMPDIR pointing at its scratch folder in its own environment; this process's environment is
// never changed for it, so no other thread ever sees a redirected temporary folder. The values
// seen before are still recorded in the cache state, for the start-up work to put back when the
// application was restarted from the scratch folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"
#include "update_cache/update_cache.h"

namespace quillory::update_cache {

// The variable as text (invalid UTF-8 replaced by U+FFFD); none when unset.
std::optional<std::string> read_env_var_lossy(const char* name);
InstallerTempEnvironment current_temp_environment();

// Records the current TEMP, TMP and TMPDIR in the state, replacing an earlier record, and saves.
Status record_installer_temp_environment(UpdateCache& cache);

// "NAME=value" entries for the installer child: this process's environment with TEMP, TMP and
// TMPDIR set to `scratch_dir`.
std::vector<std::string> installer_child_environment(const std::filesystem::path& scratch_dir);

}  // namespace quillory::update_cache
