#pragma once
// The remaining credit of a configured gateway, read from the first balance route that answers
// with a recognisable balance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/endpoint.h"
#include "net/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::ai_gateway {

struct GatewayBalance {
  bool available = false;
  std::string provider;
  GatewayKind gateway_kind = GatewayKind::OpenAiCompatible;
  std::optional<double> total_granted;
  std::optional<double> total_used;
  std::optional<double> total_available;
  bool unlimited = false;
  std::optional<std::string> currency;
  std::optional<int64_t> expires_at;
  std::optional<std::string> raw_summary;
  std::optional<std::string> unsupported_reason;
  std::string endpoint_kind;
  std::string display;
};

struct BalanceProbe {
  std::string label;
  std::string url;
};

Result<std::vector<BalanceProbe>> openai_compatible_balance_probes(std::string_view base_url);
// The first custom header (in name order) named like one of `names`, trimmed, non-empty.
std::optional<std::string> find_gateway_header(const AiProviderSettings& settings,
                                               const std::vector<std::string_view>& names);
std::string format_balance_amount(std::optional<double> amount);
Json serialize_gateway_balance(const GatewayBalance& balance);

Result<GatewayBalance> query_gateway_balance(const net::HttpClient& client,
                                             const AiProviderSettings& settings);

}  // namespace quillory::ai_gateway
