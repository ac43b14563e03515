#pragma once
// AI gateways: their four kinds, the effective settings of one request, the base-URL rules,
// the endpoint an AI request aims at, custom headers and the redaction of secrets.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::ai_gateway {

enum class GatewayKind { NewApi, Zorv, OpenAiCompatible, Custom };

// Custom headers in ascending byte order of their names.
using HeaderMap = std::map<std::string, std::string>;

struct AiProviderSettings {
  std::string provider;
  std::string base_url;
  std::string api_key;  // untrimmed
  std::string model;
  HeaderMap custom_headers;
  GatewayKind gateway_kind = GatewayKind::OpenAiCompatible;
};

// The domain under which the ZORV provider serves its API.
inline constexpr const char* kZorvDomainMarker = "zorvapi.com";

// "new_api", "zorv", "open_ai_compatible", "custom".
std::string_view gateway_kind_name(GatewayKind kind);
// As the connection test labels it: open_ai_compatible reads "openai_compatible".
std::string_view gateway_kind_label(GatewayKind kind);
// A JSON object of header names to text values; anything else fails with the reader's error.
Result<HeaderMap> read_header_map(const Json& value);

// One of the four names exactly, or "openai_compatible"; otherwise the reader's error.
Result<GatewayKind> read_gateway_kind(const Json& value);

GatewayKind classify_gateway_kind(std::string_view provider, std::string_view base_url,
                                  const HeaderMap& headers);

// The address to send an AI request to: its endpoint moved onto the settings' base URL, or the
// address unchanged when it names no known endpoint or the base is unusable.
std::string classify_ai_endpoint(std::string_view address, const AiProviderSettings& settings);

// One canonical base: http(s), no query, fragment, trailing "/" or known endpoint suffix.
Result<std::string> normalize_api_base_url(std::string_view base_url);
Result<std::string> join_gateway_url(std::string_view base_url, std::string_view path);
// "scheme://host[:port]" or "[configured]".
std::string describe_gateway_host(std::string_view base_url);
Result<std::string> build_zorv_attachment_url(std::string_view base_url, std::string_view attachment);

// RFC 9110 token.
bool is_valid_header_name(std::string_view name);

// Adds the custom headers (never one named Authorization); "Header 名称无效：{}" or
// "Header 值无效：{}" naming the header.
Status validate_gateway_headers(net::HttpRequest& request, const AiProviderSettings& settings);

// Every occurrence of `secret` (when it has at least 4 bytes) becomes "[redacted]".
std::string redact_secret(std::string text, std::string_view secret);

// The API key and every custom header value of at least 4 bytes (trimmed) become "[redacted]".
std::string redact_gateway_secrets(std::string text, const AiProviderSettings& settings);

}  // namespace quillory::ai_gateway
