#pragma once
// The updater's own cache: downloaded packages in downloaded/, installer scratch folders in
// pending/, and state.json recording which entries the updater made, which one an update in
// progress uses, and the temporary-folder variables it saw before an installation. The record
// lets a later run delete exactly what the updater made and nothing else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::update_cache {

// Names of what the updater creates.
inline constexpr std::string_view kPackagePrefix = "quillory-";
inline constexpr std::string_view kPackageSuffix = ".update";
inline constexpr std::string_view kInstallerDirPrefix = "quillory-installer-";

struct InstallerTempEnvironment {
  std::optional<std::string> temp;
  std::optional<std::string> tmp;
  std::optional<std::string> tmpdir;
  bool operator==(const InstallerTempEnvironment&) const = default;
};

struct UpdateCacheState {
  std::vector<std::string> managed_packages;
  std::vector<std::string> pending_cleanup;
  std::optional<std::string> active_package;
  std::vector<std::string> pending_installer_dirs;
  std::optional<std::string> active_installer_dir;
  std::optional<InstallerTempEnvironment> installer_temp_environment;
  std::optional<std::string> last_installed_version;
  bool operator==(const UpdateCacheState&) const = default;
};

// Owned by whoever opened it; never shared between threads.
struct UpdateCache {
  std::filesystem::path root;  // canonical
  std::filesystem::path state_path;
  UpdateCacheState state;
};

// The per-application caches folder, else the data folder.
Result<std::filesystem::path> update_cache_base_dir();
// Opens <base>/update-cache, creating the folders, refusing links, loading the state.
Result<UpdateCache> open_update_cache(const std::filesystem::path& base);
Result<UpdateCache> resolve_update_cache_dirs();

// Never fails: a missing file is the empty state; an unreadable or corrupt one the empty state
// and one log line.
UpdateCacheState load_update_cache_state(const std::filesystem::path& path);
// The state's reader, for the tests of its rules; errors are the reader's texts.
Result<UpdateCacheState> parse_update_cache_state(std::string_view bytes);
std::string serialize_update_cache_state(const UpdateCacheState& state);
// Sorts the three lists and drops repeated entries.
void normalize_update_cache_state(UpdateCacheState& state);
// Written to a temporary sibling that then replaces state.json, so a crash leaves the old record
// or the new one; never through a link.
Status save_update_cache_state(UpdateCache& cache);

Status check_update_state_file(const std::filesystem::path& path);
Status check_update_cache_dir(const std::filesystem::path& path);
// "downloaded/<name>" or "pending/<name>".
Status validate_managed_state_path(std::string_view text);
// The relative text the state records for an absolute path inside the cache.
Result<std::string> resolve_update_cache_target(const std::filesystem::path& root,
                                                const std::filesystem::path& target);
Status check_updater_owned_package(std::string_view text);
Status check_updater_owned_installer_dir(std::string_view text);
// The absolute path of a recorded scratch folder (which need not exist).
Result<std::filesystem::path> check_managed_installer_dir(const std::filesystem::path& root,
                                                          std::string_view text);

std::string sanitize_version_for_file_name(std::string_view version);
// "quillory-<version>-<16 hex>.update" / "quillory-installer-<version>-<16 hex>", random from the
// secure generator.
std::string new_package_file_name(std::string_view version);
std::string new_installer_dir_name(std::string_view version);

// The file the verified package will be written to, registered as managed and active; none
// without a cache or when registering fails (logged).
std::optional<std::filesystem::path> reserve_update_package(UpdateCache* cache, std::string_view version);

Status clear_active_package(UpdateCache& cache);
Status clear_active_installer_dir(UpdateCache& cache);
Status clear_installer_temp_environment(UpdateCache& cache);

// Helpers shared with the clean-up.
namespace detail {
// Components the usual way: repeated separators and inner "." dropped; a leading "." kept.
std::vector<std::string> path_components(std::string_view text);
// `path` equals `root` or lies below it, component by component.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);
std::string display(const std::filesystem::path& path);
}  // namespace detail

}  // namespace quillory::update_cache
