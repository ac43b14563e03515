/*
 * Turns what a caller knows about an update run into one event payload, and that payload into JSON
 * for the shell. Data goes from an UpdateReport through one of three builders, which differ in the
 * fields they overwrite, into a shared copying step; the emit functions pass the finished payload
 * to a single send function. A stage travels as text, and an optional field without a value
 * reaches the JSON as null. No state is kept between calls, so reports may be built and sent in
 * whatever order the caller needs.
 */
#include "updater/progress.h"

#include <algorithm>

namespace quillory::updater {
namespace {

// The test is on the optional, not on the value inside it: an optional holding false or 0 is
// written as false or 0, and an empty one becomes null.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// All three builders end here, so a new payload field has to be copied here and written in
// to_json. The fraction is computed from the copied counts, not taken from the caller, which keeps
// the three numbers in agreement.
AppUpdateProgressPayload from_report(std::string_view progress_id, AppUpdateStage stage, std::string message,
                                     const UpdateReport& r) {
  AppUpdateProgressPayload p;
  p.progress_id = std::string(progress_id);
  p.stage = std::string(stage_name(stage));
  p.message = std::move(message);
  p.updater_kind = r.updater_kind;
  p.manifest_endpoint = r.manifest_endpoint;
  p.status_code = r.status_code;
  p.version = r.version;
  p.current_version = r.current_version;
  p.available = r.available;
  // Name and address come from the same source, so either both are set or both stay empty.
  if (r.source) {
    p.source_name = r.source->name;
    p.source_url = r.source->url.href();
  }
  p.selected_url = r.selected_url;
  p.error_message = r.error_message;
  p.loaded = r.loaded;
  p.total = r.total;
  p.progress = update_progress_fraction(p.loaded, p.total);
  return p;
}

}  // namespace

std::string_view stage_name(AppUpdateStage stage) {
  switch (stage) {
    case AppUpdateStage::Checking:
      return "checking";
    case AppUpdateStage::ManifestRequest:
      return "manifest-request";
    case AppUpdateStage::ManifestResponse:
      return "manifest-response";
    case AppUpdateStage::ManifestJsonOk:
      return "manifest-json-ok";
    case AppUpdateStage::ManifestFormatFailed:
      return "manifest-format-failed";
    case AppUpdateStage::VersionCompareFailed:
      return "version-compare-failed";
    case AppUpdateStage::VersionCompared:
      return "version-compared";
    case AppUpdateStage::UpToDate:
      return "up-to-date";
    case AppUpdateStage::Found:
      return "found";
    case AppUpdateStage::SourceStarted:
      return "source-started";
    case AppUpdateStage::Downloading:
      return "downloading";
    case AppUpdateStage::DownloadFinished:
      return "download-finished";
    case AppUpdateStage::SourceFailed:
      return "source-failed";
    case AppUpdateStage::Sha256Verified:
      return "sha256-verified";
    case AppUpdateStage::Installing:
      return "installing";
    case AppUpdateStage::InstallFailed:
      return "install-failed";
  }
  // Reached by a value outside the enumerators, such as one made by a cast. The switch has no
  // default case, so a compiler can warn when a new stage is left out.
  return "checking";
}

double update_progress_fraction(uint64_t loaded, uint64_t total) {
  // Without this, 0 of 0 would give NaN, which JSON cannot express.
  if (total == 0) return 0;
  // The casts come before the division to keep the fraction: 512 of 2048 gives 0.25, where integer
  // division would give 0. If more arrives than was announced, as in 3000 of 2048, the cap holds
  // the result at 1.0.
  return std::min(1.0, static_cast<double>(loaded) / static_cast<double>(total));
}

void write_update_available_field(Json& object, std::optional<bool> available) {
  object["available"] = nullable(available);
}

// No assignment here is conditional, which is what keeps the set of keys the same at every stage.
// The key names are spelled out separately from the struct, so renaming a member does not change
// what a listener receives.
Json to_json(const AppUpdateProgressPayload& p) {
  Json out = Json::object();
  out["progressId"] = p.progress_id;
  out["stage"] = p.stage;
  out["message"] = p.message;
  out["updaterKind"] = nullable(p.updater_kind);
  out["manifestEndpoint"] = nullable(p.manifest_endpoint);
  out["statusCode"] = nullable(p.status_code);
  out["version"] = nullable(p.version);
  out["currentVersion"] = nullable(p.current_version);
  write_update_available_field(out, p.available);
  out["sourceName"] = nullable(p.source_name);
  out["sourceUrl"] = nullable(p.source_url);
  out["selectedUrl"] = nullable(p.selected_url);
  out["errorMessage"] = nullable(p.error_message);
  out["loaded"] = p.loaded;
  out["total"] = p.total;
  out["progress"] = p.progress;
  return out;
}

AppUpdateProgressPayload make_update_progress(std::string_view progress_id, AppUpdateStage stage,
                                              std::string message, const UpdateReport& report) {
  return from_report(progress_id, stage, std::move(message), report);
}

// The six assignments win over whatever `extra` held in those fields; version, availability,
// source, selected address and total pass through. With loaded forced to 0 the fraction is 0 as
// well, even when a total is given. A status code of 0 is sent as 0, not as null, because the
// optional is set.
AppUpdateProgressPayload make_update_failure(std::string_view progress_id, AppUpdateStage stage,
                                             std::string message, std::string manifest_endpoint,
                                             uint16_t status_code, std::string current_version,
                                             std::string error_message, UpdateReport extra) {
  extra.updater_kind = std::string(kUpdaterKind);
  extra.manifest_endpoint = std::move(manifest_endpoint);
  extra.status_code = status_code;
  extra.current_version = std::move(current_version);
  extra.error_message = std::move(error_message);
  extra.loaded = 0;
  return from_report(progress_id, stage, std::move(message), extra);
}

AppUpdateProgressPayload make_update_stage(std::string_view progress_id, AppUpdateStage stage,
                                           std::string message, std::string current_version,
                                           UpdateReport extra) {
  extra.updater_kind = std::string(kUpdaterKind);
  extra.current_version = std::move(current_version);
  // Lets a caller reuse a report from an earlier failure without its error text showing up in a
  // plain stage.
  extra.error_message.reset();
  return from_report(progress_id, stage, std::move(message), extra);
}

void emit_app_update_progress(shell::Shell& shell, const AppUpdateProgressPayload& payload) {
  // Delivery is best effort; the shell drops what it cannot deliver.
  shell.emit(kAppUpdateProgressEvent, to_json(payload));
}

// Unlike the other two emitters, this one does not fill in the updater kind or current version;
// the report must already hold them if the event is to show them.
void emit_update_progress(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                          std::string message, const UpdateReport& report) {
  emit_app_update_progress(shell, make_update_progress(progress_id, stage, std::move(message), report));
}

void emit_update_failure(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                         std::string message, std::string manifest_endpoint, uint16_t status_code,
                         std::string current_version, std::string error_message, UpdateReport extra) {
  emit_app_update_progress(
      shell,
      make_update_failure(progress_id, stage, std::move(message), std::move(manifest_endpoint), status_code,
                          std::move(current_version), std::move(error_message), std::move(extra)));
}

void emit_update_stage(shell::Shell& shell, std::string_view progress_id, AppUpdateStage stage,
                       std::string message, std::string current_version, UpdateReport extra) {
  emit_app_update_progress(shell, make_update_stage(progress_id, stage, std::move(message),
                                                    std::move(current_version), std::move(extra)));
}

}  // namespace quillory::updater
