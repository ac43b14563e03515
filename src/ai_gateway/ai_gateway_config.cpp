/*
 * Starts from the struct's defaults; an unset or empty variable leaves the built-in address in
 * place.
 */
#include "ai_gateway/ai_gateway_config.h"

#include <cstdlib>

namespace quillory::ai_gateway {

AiGatewayConfig ai_gateway_config_from_environment() {
  AiGatewayConfig config;
  if (const char* url = std::getenv("QUILLORY_OLLAMA_URL"); url && *url) config.ollama_base_url = url;
  return config;
}

}  // namespace quillory::ai_gateway
