#pragma once
// The gateway's addresses, held by its service; handlers read them with
// `call.app.config<ai_gateway::AiGatewayConfig>()`.
#include <string>

namespace quillory::ai_gateway {

struct AiGatewayConfig {
  std::string ollama_base_url = "http://127.0.0.1:11434";  // the local model server
};

// The built-in addresses, with QUILLORY_OLLAMA_URL (when set and not empty) for the local model
// server. Read by every way the application starts, so tools/invoke goes where the desktop goes.
AiGatewayConfig ai_gateway_config_from_environment();

}  // namespace quillory::ai_gateway
