#pragma once
// The update run as the command `check_and_install_app_update_mirrors` drives it: the manifest
// request over the configured endpoints, one attempt per download source through the shell's
// updater (steered by a one-request loopback manifest), the copy of the package in the update
// cache, and the hand-over to the installer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"
#include "update_cache/update_cache.h"
#include "updater/manifest.h"
#include "updater/shell_updater.h"

namespace quillory::updater {

struct ManifestFetchResult {
  std::string endpoint;
  uint16_t status_code = 0;
  SortedJson manifest;
  std::string version;
};

Result<ManifestFetchResult> fetch_update_manifest(AppContext& app, std::string_view progress_id,
                                                  std::string_view current_version,
                                                  std::chrono::milliseconds check_timeout);

// The manifest with every download address set to `source_url`, as compact JSON.
Result<std::string> rewrite_manifest_for_source(const SortedJson& manifest, std::string_view source_url);

struct SourceAttemptInput {
  std::string_view progress_id;
  const SortedJson* manifest = nullptr;
  const UpdateSource* source = nullptr;
  std::string remote_version;
  std::string current_version;
  std::chrono::milliseconds check_timeout{8000};
  std::chrono::milliseconds download_timeout{120000};
  std::optional<uint64_t> expected_size;  // bounds the transfer when the manifest declares it
};

struct SourcePackage {
  std::string bytes;
  uint64_t length = 0;  // received; above bytes.size() when longer than the manifest's size
  AvailableUpdate update;
  std::shared_ptr<ShellUpdater> updater;
};

Result<SourcePackage> attempt_update_source(AppContext& app, const SourceAttemptInput& input);

void store_update_package(update_cache::UpdateCache* cache,
                          const std::optional<std::filesystem::path>& reserved, std::string_view bytes);
Status write_update_package_file(const std::filesystem::path& partial, std::string_view bytes,
                                 const std::filesystem::path& root, const std::filesystem::path& reserved);

// What the "install-failed" report carries besides the error.
struct InstallReport {
  std::string_view progress_id;
  std::string manifest_endpoint;
  uint16_t status_code = 0;
  std::string current_version;
  UpdateSource source;
  std::optional<uint64_t> expected_size;
};

Status install_update_package(AppContext& app, update_cache::UpdateCache* cache,
                              const std::optional<std::filesystem::path>& reserved,
                              std::string_view remote_version, SourcePackage& package,
                              const InstallReport& report);

void register_updater_commands(CommandTable& table);

}  // namespace quillory::updater
