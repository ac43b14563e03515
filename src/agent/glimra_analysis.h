#pragma once
// One library image analysed by the maker's cloud into a Glimra profile, as a "glimra_analysis"
// wallet task of the signed-in account.
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_runtime_state.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

struct GlimraAnalysisRequest {
  std::string item_id;
  std::string image_source;
  std::vector<std::string> user_notes;
  std::optional<Json> existing_profile;
  std::vector<std::string> user_tags;
};
Result<GlimraAnalysisRequest> decode_glimra_analysis_request(const Json& value);
Json glimra_analysis_payload(const GlimraAnalysisRequest& request);
// The result's "profile" when it is an object that has one, else the whole result.
Json glimra_profile_of(const Json& result);

CommandReply analyze_glimra(AgentRuntimeState& state, AppContext& app, const GlimraAnalysisRequest& request);

}  // namespace quillory::agent
