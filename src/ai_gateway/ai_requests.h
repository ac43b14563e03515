#pragma once
// The generic AI provider requests the pages send through native commands: the effective
// settings, request options with their diagnostic line, JSON and text POSTs, GETs that may be
// event streams, and image content as data URLs. Each exchange makes at most one direct retry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai_gateway/endpoint.h"
#include "net/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::ai_gateway {

inline constexpr uint64_t kAiGetTimeoutSecs = 1600;
inline constexpr uint64_t kAiImageTimeoutSecs = 420;
inline constexpr size_t kAiStreamTextLimit = 2097152;

struct AiRequestLogContext {
  std::string model;
  std::string endpoint_protocol;
  std::string client_request_id;
  std::string reference_host;
  uint64_t reference_ready_duration_ms = 0;
  bool first_request = true;
};

struct AiRequestOptions {
  std::optional<AiRequestLogContext> log_context;
  uint64_t timeout_secs = 900;  // 30 to 900
  bool single_attempt = false;
  uint64_t max_response_bytes = 0;  // cap on the answer's body (0: none)
};

// Provider "canvas-ai" when none is given; the kind classified when none is given.
AiProviderSettings resolve_ai_provider_settings(std::optional<std::string> provider,
                                                std::optional<GatewayKind> gateway_kind, std::string base_url,
                                                std::string api_key, std::string model,
                                                std::optional<HeaderMap> custom_headers);

struct AiRequestOptionInput {
  std::string model;
  std::optional<bool> single_attempt;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> client_request_id;
  std::optional<std::string> endpoint_protocol;
  std::optional<std::string> reference_host;
  std::optional<uint64_t> reference_ready_duration_ms;
  std::optional<bool> first_request;
};
AiRequestOptions build_ai_request_options(const AiRequestOptionInput& input);

// The custom headers, trimmed, in name order; blank ones skipped. "AI Header 名称无效：{}" or
// "AI Header 值无效：{}" naming the header. They never follow a redirect to another origin.
Status apply_ai_headers(net::HttpRequest& request, const std::optional<HeaderMap>& headers);
void add_client_request_id(net::HttpRequest& request, const std::optional<AiRequestOptions>& options);

// x-request-id, request-id or cf-ray, the first printable one; "" when none.
std::string read_request_ids(const net::HttpResponseHead& head);
// Control characters dropped, at most `limit` characters kept, then trimmed.
std::string clip_log_field(std::string_view text, size_t limit);
// One "[newapi_image_request] ..." line on standard error when the options have a log context.
// The fields pass through the redaction first, so no key reaches the log.
void log_ai_image_request(const AiRequestOptions& options, std::string_view status,
                          std::string_view request_id, std::chrono::nanoseconds elapsed,
                          size_t response_bytes, std::string_view api_key, const HeaderMap& headers);
// The API key and every custom header value of at least 4 bytes become "[redacted]".
std::string redact_ai_secrets(std::string text, std::string_view api_key,
                              const std::optional<HeaderMap>& headers);

// A provider's answer quoted in a failure text: redacted as above, then at most
// kAiQuotedAnswerChars characters followed by "...". The pages show a line of it, and an answer of
// many megabytes would otherwise cross the bridge whole. `cut`: the text is the start of a longer
// answer (see below); it always ends in "...", and its last bytes, where the start of a key may
// stand that the redaction cannot match, are left out.
inline constexpr size_t kAiQuotedAnswerChars = 4000;
std::string quoted_ai_answer(std::string text, std::string_view api_key,
                             const std::optional<HeaderMap>& headers, bool cut = false);

// An answer with a status outside 2xx is read up to this many bytes, several times what its quoted
// part needs; the rest is never taken in, so a failure of 50 MB ends as soon as a short one.
inline constexpr size_t kAiFailedAnswerReadBytes = 64 * 1024;

// The body of one answer as the requests read it: whole with a 2xx status, else its first
// kAiFailedAnswerReadBytes (`cut` when there was more).
struct BoundedAnswer {
  long status = 0;
  std::string body;
  bool cut = false;
};
// Sends the request and reads its answer so; the head (status, headers) or the client's failure.
net::NetResult<net::HttpResponseHead> send_bounded(const net::HttpClient& client,
                                                   const net::HttpRequest& request, BoundedAnswer& answer);

// POST of a JSON body with the bearer key; the answer text, or a failure text.
Result<std::string> send_ai_post(const std::filesystem::path& data_dir, std::string_view address,
                                 std::string_view api_key, const Json& body,
                                 std::optional<std::string_view> explicit_proxy, const HeaderMap& headers,
                                 const AiRequestOptions& options);

// GET with the bearer key; event streams are read line by line up to their end mark.
Result<std::string> send_ai_get(const std::filesystem::path& data_dir, std::string_view address,
                                std::string_view api_key, std::optional<std::string_view> explicit_proxy,
                                const HeaderMap& headers);

// GET of generated image content: a data URL, or the text of a JSON or text answer.
Result<std::string> get_ai_image_content(const std::filesystem::path& data_dir, std::string_view address,
                                         std::string_view api_key,
                                         std::optional<std::string_view> explicit_proxy,
                                         const HeaderMap& headers);

bool is_terminal_task_payload(const Json& value);
bool is_result_key(std::string_view key);
bool has_result_value(const Json& value);

}  // namespace quillory::ai_gateway
