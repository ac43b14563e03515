#pragma once
// The one road to the maker's cloud API: a fresh client per call without any proxy, a fixed
// time-out per route, the two client headers, the account token as bearer, and one way of
// turning a failed answer into an error text ("code: sentence").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::cloud {

inline constexpr const char* kClientVersion = "7.0.0";
inline constexpr const char* kWalletProtocol = "1";

// The texts that name the server of a route family. `connection` and `unreadable` hold one "{}"
// for the client's description of the failure.
struct CloudTextSet {
  const char* connection;
  const char* unreadable;
  const char* malformed;
};
extern const CloudTextSet kSignInTexts;
extern const CloudTextSet kCreditTexts;

struct CloudApiError {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

struct CloudRoute {
  const char* method;  // "GET", "POST", "DELETE"
  std::string path;    // after the base address, beginning with "/"
  uint64_t timeout_secs;
  CloudTextSet texts;
  // For a failure status whose body names no message; none: cloud_http_error_message.
  std::optional<std::string> fallback_message = std::nullopt;
};

struct CloudAnswer {
  long status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};

// How a call that got no answer failed: the client could not be built, the request could not be
// sent (or no head came), or the body could not be read. `detail` is the client's description.
struct CloudTransportFailure {
  enum class Kind { Builder, Send, Body } kind;
  std::string detail;
};

// The frame without its error table, for routes whose texts are their own: any status comes
// back as an answer. `json_body` is sent as is with Content-Type application/json.
std::expected<CloudAnswer, CloudTransportFailure> send_cloud_raw(std::string_view base_url,
                                                                 std::string_view method,
                                                                 std::string_view path, uint64_t timeout_secs,
                                                                 const std::optional<std::string>& token,
                                                                 const std::optional<std::string>& json_body);

// One call of the frame. `base_url` must be an https address; redirects are followed only to
// https on the base address's own host and port, so the token never travels elsewhere.
Result<CloudAnswer> send_cloud_request(std::string_view base_url, const CloudRoute& route,
                                       const std::optional<std::string>& token,
                                       const std::optional<Json>& body);

std::optional<CloudApiError> deserialize_cloud_api_error(std::string_view body);
std::string cloud_error_message(std::string_view code, std::string_view message);
std::string cloud_http_error_message(long status, std::string_view body);
// `fallback` none: cloud_http_error_message of status and body.
// The cloud's failures read "<code>: <words>"; the code goes with them as their wire code.
Error cloud_error(std::string_view code, std::string_view words);
// The failure of an answer outside 2xx, as cloud_failure_text reads it, with the cloud's code.
Error cloud_failure(long status, std::string_view body, const std::optional<std::string>& fallback);
inline constexpr const char* kCloudUnavailable = "cloud_unavailable";
inline constexpr const char* kCloudInvalidResponse = "cloud_invalid_response";

std::string cloud_failure_text(long status, std::string_view body,
                               const std::optional<std::string>& fallback);

// Exactly one JSON value, white space around it allowed; the malformed text otherwise.
Result<Json> parse_cloud_body(std::string_view body, const CloudTextSet& texts);

// "cloud_unavailable: 无法初始化云端连接：{}" for a base address that is not https.
Status check_cloud_base_url(std::string_view base_url);

}  // namespace quillory::cloud
