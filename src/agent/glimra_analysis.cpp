/*
 * Runs the analysis of one library image as a cloud task: JSON arguments become a typed request,
 * the request becomes the task payload, and the finished result is cut down to its profile. The
 * steps in analyze_glimra depend on each other: access must be opened before the submission, and
 * the poll needs the task id the submission returns. The call blocks until the task ends, and no
 * wallet task record is written for it here.
 */
#include "agent/glimra_analysis.h"

#include <fmt/format.h>

#include "agent/chat_request.h"
#include "agent/wallet_tasks.h"
#include "support/time.h"

namespace quillory::agent {

Result<GlimraAnalysisRequest> decode_glimra_analysis_request(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AgentGlimraAnalysisRequest"));
  GlimraAnalysisRequest out;
  QY_TRY(item, json::field<std::string>(v, "itemId", json::to_string));
  out.item_id = std::move(item);
  QY_TRY(source, json::field<std::string>(v, "imageSource", json::to_string));
  out.image_source = std::move(source);
  QY_TRY(notes, json::optional_field<std::vector<std::string>>(v, "userNotes", json::to_string_list));
  if (notes) out.user_notes = std::move(*notes);
  // A null profile counts as absent; any other value is kept as it came, whatever its JSON type.
  if (auto it = v.find("existingProfile"); it != v.end() && !it->is_null()) out.existing_profile = *it;
  QY_TRY(tags, json::optional_field<std::vector<std::string>>(v, "userTags", json::to_string_list));
  if (tags) out.user_tags = std::move(*tags);
  return out;
}

Json glimra_analysis_payload(const GlimraAnalysisRequest& request) {
  Json payload = Json::object();
  payload["itemId"] = request.item_id;
  payload["imageSource"] = request.image_source;
  payload["userTags"] = request.user_tags;
  payload["userNotes"] = request.user_notes;
  payload["existingProfile"] = request.existing_profile ? *request.existing_profile : Json(nullptr);
  return payload;
}

Json glimra_profile_of(const Json& result) {
  if (result.is_object()) {
    auto it = result.find("profile");
    if (it != result.end()) return *it;
  }
  return result;
}

CommandReply analyze_glimra(AgentRuntimeState& state, AppContext& app, const GlimraAnalysisRequest& request) {
  const int64_t ns = now_ns();
  // The id is the clock in hex, so 255 ns gives "glimra-ff"; a zero or negative clock gives
  // "glimra-0".
  const std::string request_id = fmt::format("glimra-{:x}", ns > 0 ? static_cast<uint64_t>(ns) : 0);
  QY_TRY(access, open_wallet_access(app, kWalletSubmitTimeoutSecs));
  QY_TRY(submitted, submit_wallet_task(access, "glimra_analysis", request_id, glimra_analysis_payload(request)));
  WalletTaskPoll poll{request_id, submitted.task_id, submitted.status, submitted.direct};
  QY_TRY(result, poll_wallet_task(access, poll, state, shell_event_sink(app)));
  return glimra_profile_of(result);
}

}  // namespace quillory::agent
