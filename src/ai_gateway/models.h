#pragma once
// The model list of a gateway ("/v1/models"), the connection test built on it, and the snippet
// that error texts quote from answers.
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/endpoint.h"
#include "net/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::ai_gateway {

inline constexpr uint64_t kModelListTimeoutSecs = 45;

struct GatewayConnectionTest {
  bool ok = true;
  GatewayKind gateway_kind = GatewayKind::OpenAiCompatible;
  std::string provider;
  size_t model_count = 0;
  std::string message;
  std::string endpoint_kind;
};

// Ids trimmed, non-empty, in ascending byte order without duplicates.
Result<std::vector<std::string>> list_gateway_models(const net::HttpClient& client,
                                                     const AiProviderSettings& settings);
Result<GatewayConnectionTest> test_gateway_connection(const net::HttpClient& client,
                                                      const AiProviderSettings& settings);
Json serialize_connection_test(const GatewayConnectionTest& test);

// White space runs as one blank, at most 240 characters.
std::string compact_response_snippet(std::string_view text);

// The ids that name a vision model, in their order.
std::vector<std::string> filter_vision_models(const std::vector<std::string>& ids);

}  // namespace quillory::ai_gateway
