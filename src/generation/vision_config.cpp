/*
 * Picks one source of provider settings for vision requests: the agent's settings are returned as
 * they are when base URL, key and model are all non-blank, otherwise the page's JSON is used, and
 * the two are never mixed.
 */
#include "generation/vision_config.h"

#include "agent/agent_settings.h"
#include "ai_gateway/ai_requests.h"
#include "support/text.h"

namespace quillory::generation {

Result<ai_gateway::AiProviderSettings> parse_ai_api_config(const AppContext& app, const Json& api_config) {
  ai_gateway::AiProviderSettings agent = agent::resolve_agent_api_config(agent::load_agent_settings(app));
  if (!trim_unicode(agent.base_url).empty() && !trim_unicode(agent.api_key).empty() &&
      !trim_unicode(agent.model).empty()) {
    return agent;
  }
  // Anything but an object is read as an empty one, so the lookups below yield empty strings.
  static const Json empty = Json::object();
  const Json& config = api_config.is_object() ? api_config : empty;
  auto text = [&](const char* key) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return std::string();
    return std::string(trim_unicode(it->get_ref<const std::string&>()));
  };
  ai_gateway::HeaderMap headers;
  if (auto it = config.find("headers"); it != config.end()) {
    // A repeated header name keeps its last value.
    for (auto& [name, value] : agent::header_pairs(*it)) headers[name] = value;
  }
  std::string provider = text("provider");
  if (provider.empty()) provider = "openai-compatible";
  // Every trailing slash goes, so "/v1//" becomes "/v1".
  std::string endpoint = text("endpoint");
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return ai_gateway::resolve_ai_provider_settings(std::move(provider), std::nullopt, std::move(endpoint),
                                                  text("apiKey"), text("model"), std::move(headers));
}

}  // namespace quillory::generation
