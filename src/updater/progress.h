#pragma once
// The "app-update-progress" event: one payload shape for every stage of an update run, all 16
// keys always present in a fixed order, values that mean nothing at a stage left null.
// Reporting is fire-and-forget; nothing here can fail the update.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/json.h"
#include "updater/manifest.h"

namespace quillory::updater {

inline constexpr std::string_view kAppUpdateProgressEvent = "app-update-progress";
inline constexpr std::string_view kUpdaterKind = "自定义多源 updater";

enum class AppUpdateStage {
  Checking,
  ManifestRequest,
  ManifestResponse,
  ManifestJsonOk,
  ManifestFormatFailed,
  VersionCompareFailed,
  VersionCompared,
  UpToDate,
  Found,
  SourceStarted,
  Downloading,
  DownloadFinished,
  SourceFailed,
  Sha256Verified,
  Installing,
  InstallFailed,
};

// "checking", "manifest-request", ... "install-failed".
std::string_view stage_name(AppUpdateStage stage);

struct AppUpdateProgressPayload {
  std::string progress_id;
  std::string stage;
  std::string message;
  std::optional<std::string> updater_kind;
  std::optional<std::string> manifest_endpoint;
  std::optional<uint16_t> status_code;
  std::optional<std::string> version;
  std::optional<std::string> current_version;
  std::optional<bool> available;
  std::optional<std::string> source_name;  // set together with source_url
  std::optional<std::string> source_url;
  std::optional<std::string> selected_url;
  std::optional<std::string> error_message;
  uint64_t loaded = 0;
  uint64_t total = 0;
  double progress = 0;
};

// loaded / total, at most 1.0; 0 when total is 0.
double update_progress_fraction(uint64_t loaded, uint64_t total);

Json to_json(const AppUpdateProgressPayload& payload);
void write_update_available_field(Json& object, std::optional<bool> available);

// What the caller of a builder knows at its stage; the builders fix the rest.
struct UpdateReport {
  std::optional<std::string> updater_kind;  // used by the progress builder only
  std::optional<std::string> manifest_endpoint;
  std::optional<uint16_t> status_code;
  std::optional<std::string> version;
  std::optional<std::string> current_version;
  std::optional<bool> available;
  std::optional<UpdateSource> source;  // fills "sourceName" and "sourceUrl"
  std::optional<std::string> selected_url;
  std::optional<std::string> error_message;
  uint64_t loaded = 0;
  uint64_t total = 0;
};

// Progress and per-source reports: every field as given.
AppUpdateProgressPayload make_update_progress(std::string_view progress_id, AppUpdateStage stage,
                                              std::string message, const UpdateReport& report);
// Failures of the run as a whole: updater kind, endpoint, status, current version and error
// always set; nothing loaded.
AppUpdateProgressPayload make_update_failure(std::string_view progress_id, AppUpdateStage stage,
                                             std::string message, std::string manifest_endpoint,
                                             uint16_t status_code, std::string current_version,
                                             std::string error_message, UpdateReport extra = {});
// Plain stages: updater kind and current version set, no error.
AppUpdateProgressPayload make_update_stage(std::string_view progress_id, AppUpdateStage stage,
                                           std::string message, std::string current_version,
                                           UpdateReport extra = {});

// Sends the payload to every window.
void emit_app_update_progress(shell::Shell& shell, const AppUpdateProgressPayload& payload);

void emit_update_progress(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                          std::string message, const UpdateReport& report);
void emit_update_failure(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                         std::string message, std::string manifest_endpoint, uint16_t status_code,
                         std::string current_version, std::string error_message, UpdateReport extra = {});
void emit_update_stage(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                       std::string message, std::string current_version, UpdateReport extra = {});

}  // namespace quillory::updater
