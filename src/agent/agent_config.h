#pragma once
// The agent's addresses, held by its service; handlers read them with
// `call.app.config<agent::AgentConfig>()`. (Its settings file is agent_settings.h's.)
#include <string>

namespace quillory::agent {

struct AgentConfig {
  // The cloud API whose /v1 the default settings call; the composition root gives it the cloud's
  // configured address.
  std::string cloud_api_base_url;
};

}  // namespace quillory::agent
