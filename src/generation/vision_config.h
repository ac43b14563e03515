#pragma once
// The provider configuration of vision requests: the agent's own complete API access when it
// has one, else the page's `apiConfig`.
#include "ai_gateway/endpoint.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::generation {

Result<ai_gateway::AiProviderSettings> parse_ai_api_config(const AppContext& app, const Json& api_config);

}  // namespace quillory::generation
