#pragma once
// The small pure rules every reader of the agent settings applies: provider and model aliases,
// reasoning effort, header cleaning, the key's last four characters.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai_gateway/endpoint.h"
#include "support/json.h"

namespace quillory::agent {

using ai_gateway::GatewayKind;
using ai_gateway::HeaderMap;

// "codex" (any case, blanks around) or "openai-compatible".
std::string normalize_agent_provider(std::string_view provider);
std::string effective_provider_id(std::string_view api_provider, std::string_view provider);
std::string default_provider_id(std::string_view api_provider, GatewayKind kind);
std::string normalize_api_model(std::string_view model);
std::string normalize_codex_model(std::string_view model);
std::string normalize_reasoning_effort(std::string_view effort);
// Names and values trimmed, blank ones dropped; of two names equal after trimming the one whose
// untrimmed name sorts last wins.
HeaderMap clean_header_map(const HeaderMap& headers);
// The usable (trimmed) string members of a JSON object, in name order; anything else skipped.
std::vector<std::pair<std::string, std::string>> header_pairs(const Json& object);
// Last four Unicode scalar values of the trimmed key; none for a blank key.
std::optional<std::string> api_key_last4(std::string_view key);

}  // namespace quillory::agent
