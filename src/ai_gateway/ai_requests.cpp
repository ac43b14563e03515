/*
 * Carries provider requests from raw settings to an answer text or one failure text. A sender
 * builds its request through a local lambda, tries it on a client made from the data directory and
 * proxy, and goes direct once if no response arrived and no explicit proxy was named. POSTs and
 * image content are read through send_bounded; GETs use run_get, which picks whole body or event
 * stream when the head arrives and asks the payload predicates when a stream may end. Answers
 * outside 2xx pass through quoted_ai_answer before entering an error.
 */
#include "ai_gateway/ai_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "support/base64.h"
#include "support/text.h"

namespace quillory::ai_gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Covers C0, DEL and C1. Line breaks are among them, so a clipped log field stays on one line.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Tab passes, and so does an empty value. The bytes are read as unsigned, so 0x80 and above
// compare greater than 0x7E and fail instead of turning negative.
bool printable_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A failure before any response arrived: the case for the one direct retry.
bool no_response(const net::NetworkError& e) {
  // With these two kinds an answer had already begun, so the provider has the request; sending a
  // POST again could start the same work twice.
  return e.kind != net::NetworkErrorKind::Body && e.kind != net::NetworkErrorKind::Decode;
}

// A blank proxy counts as none, which leaves the direct retry open. A usable one is returned as
// given, untrimmed.
std::optional<std::string_view> usable_proxy(std::optional<std::string_view> proxy) {
  if (proxy && !trim_unicode(*proxy).empty()) return proxy;
  return std::nullopt;
}

net::HttpRequest bearer_request(std::string method, std::string_view address, std::string_view api_key) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::string(address);
  request.header("Authorization", "Bearer " + std::string(api_key), true);
  return request;
}

// A value with unprintable bytes is treated like a missing header, so callers fall back to their
// default type.
std::optional<std::string> content_type_of(const net::HttpResponseHead& head) {
  auto value = head.header("content-type");
  if (!value || !printable_ascii(*value)) return std::nullopt;
  return value;
}

}  // namespace

AiProviderSettings resolve_ai_provider_settings(std::optional<std::string> provider,
                                                std::optional<GatewayKind> gateway_kind, std::string base_url,
                                                std::string api_key, std::string model,
                                                std::optional<HeaderMap> custom_headers) {
  AiProviderSettings settings;
  settings.provider = provider ? std::move(*provider) : "canvas-ai";
  settings.custom_headers = custom_headers ? std::move(*custom_headers) : HeaderMap{};
  // Classification must come before the moves below: it still reads base_url. It takes the
  // provider and headers from settings because the parameters may already have been moved from.
  settings.gateway_kind = gateway_kind
                              ? *gateway_kind
                              : classify_gateway_kind(settings.provider, base_url, settings.custom_headers);
  settings.base_url = std::move(base_url);
  settings.api_key = std::move(api_key);
  settings.model = std::move(model);
  return settings;
}

AiRequestOptions build_ai_request_options(const AiRequestOptionInput& input) {
  AiRequestOptions options;
  // A request for 10 seconds becomes 30, one for 5000 becomes 900, and no request at all gives
  // 900.
  options.timeout_secs = input.timeout_secs ? std::clamp<uint64_t>(*input.timeout_secs, 30, 900) : 900;
  options.single_attempt = input.single_attempt.value_or(false);
  const bool has_id = input.client_request_id && !trim_unicode(*input.client_request_id).empty();
  const bool has_protocol = input.endpoint_protocol && !trim_unicode(*input.endpoint_protocol).empty();
  // Either a client id or a protocol is enough to create the context; a reference host alone is
  // not. The context also feeds add_client_request_id, so without it neither the log line nor the
  // id header is produced.
  if (has_id || has_protocol) {
    AiRequestLogContext context;
    context.model = input.model;
    context.endpoint_protocol = input.endpoint_protocol.value_or("");
    context.client_request_id = input.client_request_id.value_or("");
    context.reference_host = input.reference_host.value_or("");
    context.reference_ready_duration_ms = input.reference_ready_duration_ms.value_or(0);
    context.first_request = input.first_request.value_or(true);
    options.log_context = std::move(context);
  }
  return options;
}

// Stops at the first bad header, with those before it already set on the request. The senders drop
// the request on failure, so a half-filled one is not sent.
Status apply_ai_headers(net::HttpRequest& request, const std::optional<HeaderMap>& headers) {
  if (!headers) return {};
  for (const auto& [raw_name, raw_value] : *headers) {
    std::string_view name = trim_unicode(raw_name), value = trim_unicode(raw_value);
    if (name.empty() || value.empty()) continue;
    if (!is_valid_header_name(name)) return fail(fmt::format("AI Header 名称无效：{}", name));
    // Tab (0x09) may stand inside a value, and bytes from 0x80 up pass. CR and LF are refused
    // because they would end the header line. The failure text names the header but leaves out its
    // value, which may be a credential.
    for (unsigned char c : value) {
      if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F)
        return fail(fmt::format("AI Header 值无效：{}", name));
    }
    request.header(to_lower_ascii(name), std::string(value), true);
  }
  return {};
}

void add_client_request_id(net::HttpRequest& request, const std::optional<AiRequestOptions>& options) {
  if (!options || !options->log_context) return;
  // A context made for its protocol alone may hold a blank id; then no header is added.
  std::string_view id = trim_unicode(options->log_context->client_request_id);
  if (!id.empty()) request.header("x-client-request-id", std::string(id));
}

std::string read_request_ids(const net::HttpResponseHead& head) {
  for (const char* name : {"x-request-id", "request-id", "cf-ray"}) {
    auto value = head.header(name);
    // An unprintable value, or one that clips to nothing, does not end the search; the next header
    // name is tried.
    if (!value || !printable_ascii(*value)) continue;
    std::string clipped = clip_log_field(*value, 120);
    if (!clipped.empty()) return clipped;
  }
  return "";
}

// The limit counts code points, not bytes, and dropped control characters do not use it up: "a\nb"
// with a limit of 2 gives "ab". Trimming comes last, so the result can be shorter than the limit:
// two spaces and "abc" with a limit of 3 gives "a".
std::string clip_log_field(std::string_view text, size_t limit) {
  const std::string clean = sanitize_utf8(text);
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < clean.size() && count < limit;) {
    char32_t cp = 0;
    size_t len = decode_utf8(clean, i, cp);
    // Guarantees progress; a length of zero would leave the loop on the same byte forever.
    if (len == 0) len = 1;
    if (!is_control(cp)) {
      kept.append(clean, i, len);
      ++count;
    }
    i += len;
  }
  return std::string(trim_unicode(kept));
}

void log_ai_image_request(const AiRequestOptions& options, std::string_view status,
                          std::string_view request_id, std::chrono::nanoseconds elapsed,
                          size_t response_bytes, std::string_view api_key, const HeaderMap& headers) {
  if (!options.log_context) return;
  const AiRequestLogContext& c = *options.log_context;
  // Wrapped once here because the redaction takes an optional map, and the lambda below runs for
  // several fields.
  const std::optional<HeaderMap> secrets = headers;
  auto field = [&](std::string_view text, size_t limit) {
    return redact_ai_secrets(clip_log_field(text, limit), api_key, secrets);
  };
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::string line = fmt::format(
      "[newapi_image_request] model={} protocol={} status={} request_id={} client_request_id={} "
      "elapsed_ms={} "
      "response_bytes={} reference_host={} reference_ready_duration_ms={} first_request={}\n",
      field(c.model, 160), field(c.endpoint_protocol, 48), field(status, 48), field(request_id, 120),
      field(c.client_request_id, 160), ms < 0 ? 0 : ms, response_bytes, field(c.reference_host, 240),
      c.reference_ready_duration_ms, c.first_request ? "true" : "false");
  // Shared by all calls, so lines from parallel requests do not mix. The line is formatted before
  // the lock is taken, which keeps the locked part down to the write and flush.
  static std::mutex stderr_mutex;
  std::lock_guard lock(stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string redact_ai_secrets(std::string text, std::string_view api_key,
                              const std::optional<HeaderMap>& headers) {
  // Secrets are matched in trimmed form. Custom header values are sent trimmed too, so this is the
  // form a provider would echo.
  text = redact_secret(std::move(text), trim_unicode(api_key));
  if (headers) {
    for (const auto& [name, value] : *headers) text = redact_secret(std::move(text), trim_unicode(value));
  }
  return text;
}

std::string quoted_ai_answer(std::string text, std::string_view api_key,
                             const std::optional<HeaderMap>& headers, bool cut) {
  // Redacted before it is cut short: a cut through a key must leave no piece of it.
  text = redact_ai_secrets(std::move(text), api_key, headers);
  if (cut) {
    // What was read may end in the first bytes of a key, shorter than the key: they go too.
    size_t longest = trim_unicode(api_key).size();
    if (headers) {
      for (const auto& [name, value] : *headers) longest = std::max(longest, trim_unicode(value).size());
    }
    // The loop then steps back over UTF-8 continuation bytes so that no character is split. With
    // no secrets, longest is 0 and keep equals the size; text[keep] is then the string's
    // terminating null, which ends the loop at once.
    size_t keep = text.size() - std::min(text.size(), longest);
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  std::string head = utf8_prefix(text, kAiQuotedAnswerChars);
  // Equal sizes mean the prefix took everything, so the text is returned unmarked. A cut answer
  // gets the dots even when it is short, since more of it existed.
  if (!cut && head.size() == text.size()) return text;
  return head + "...";
}

net::NetResult<net::HttpResponseHead> send_bounded(const net::HttpClient& client,
                                                   const net::HttpRequest& request, BoundedAnswer& answer) {
  // The same object is handed in again for the retry; bytes, status or the cut mark of the first
  // attempt must not carry over.
  answer = BoundedAnswer{};
  return client.send_streaming(
      request,
      [&answer](const net::HttpResponseHead& head) {
        // Kept here because the chunk callback needs the status to decide whether the body is
        // bounded, and it has no access to the head.
        answer.status = head.status;
        return true;
      },
      [&answer](std::string_view data) -> std::expected<void, net::ChunkFailure> {
        if (answer.status >= 200 && answer.status <= 299) {
          answer.body.append(data);
          return {};
        }
        // Cannot wrap below zero: the body grows by at most room, and reading stops once a chunk
        // exceeds it. With 60000 bytes held and a chunk of 10000, room is 5536; that much is added
        // and the answer is marked cut. An answer of exactly 65536 bytes fills the body without
        // being cut.
        const size_t room = kAiFailedAnswerReadBytes - answer.body.size();
        answer.body.append(data.substr(0, room));
        if (data.size() <= room) return {};
        answer.cut = true;
        return net::stop_reading();
      });
}

// Has three outcomes when no response arrives: single_attempt logs "transport_error" and fails, an
// explicit proxy fails, and otherwise a direct client tries once more. Once there is a response,
// its status alone decides between the text and a quoted failure.
Result<std::string> send_ai_post(const std::filesystem::path& data_dir, std::string_view address,
                                 std::string_view api_key, const Json& body,
                                 std::optional<std::string_view> explicit_proxy, const HeaderMap& headers,
                                 const AiRequestOptions& options) {
  const std::optional<HeaderMap> custom = headers;
  QY_TRY(built, net::build_blocking_client(data_dir, explicit_proxy, options.timeout_secs));
  // The builder takes no body cap, so its options are copied, given the cap and used for a second
  // client. The direct client below needs the same treatment, or the retry would run uncapped.
  net::ClientOptions capped = built.options();
  capped.max_body_bytes = options.max_response_bytes;
  const net::HttpClient client(std::move(capped));
  // Taken once, before the first attempt, so the logged time of a successful retry includes the
  // failed try.
  const auto start = Clock::now();
  // Builds a fresh request for each attempt. Custom headers go on last, after the key, content
  // type and client id.
  auto make_request = [&]() -> Result<net::HttpRequest> {
    net::HttpRequest request = bearer_request("POST", address, api_key);
    request.body = dump_json(body);
    request.header("Content-Type", "application/json");
    add_client_request_id(request, options);
    QY_CHECK(apply_ai_headers(request, custom));
    return request;
  };
  // An invalid custom header ends the call here, before anything is sent.
  QY_TRY(request, make_request());
  BoundedAnswer answer;
  auto response = send_bounded(client, request, answer);
  if (!response && no_response(response.error())) {
    // Moved out before response is assigned again: the final text names both failures.
    net::NetworkError first = std::move(response).error();
    if (options.single_attempt) {
      log_ai_image_request(options, "transport_error", "", Clock::now() - start, 0, api_key, headers);
      return fail(net::network_failure(first, fmt::format("AI 请求失败：{}", net::client_error_text(first))));
    }
    // Going direct would bypass the proxy the caller asked for, so its failure is final.
    if (usable_proxy(explicit_proxy))
      return fail(net::network_failure(first, fmt::format("AI 请求失败：{}", net::client_error_text(first))));
    QY_TRY(direct_built, net::build_direct_client(options.timeout_secs));
    net::ClientOptions direct_capped = direct_built.options();
    direct_capped.max_body_bytes = options.max_response_bytes;
    const net::HttpClient direct(std::move(direct_capped));
    QY_TRY(again, make_request());
    response = send_bounded(direct, again, answer);
    if (!response && no_response(response.error())) {
      return fail(net::network_failure(first, net::direct_retry_failure_text(first, response.error())));
    }
  }
  // Reached by failures after an answer had begun, from either attempt; these are not retried.
  if (!response) return fail(net::network_failure_after(response.error(), ""));
  const std::string request_id = read_request_ids(*response);
  const std::string text = net::decode_body_text(answer.body, response->header("content-type"));
  // A failed answer counts the bytes read of it.
  log_ai_image_request(options, std::to_string(response->status), request_id, Clock::now() - start,
                       text.size(), api_key, headers);
  if (response->status >= 200 && response->status <= 299) return text;
  return fail(fmt::format("AI 请求失败，HTTP {}：{}", net::http_status_text(response->status),
                          quoted_ai_answer(text, api_key, custom, answer.cut)));
}

namespace {

// For a stream, text holds the raw lines read so far, prefixes and line ends included, not the
// extracted payloads.
struct GetOutcome {
  long status = 0;
  std::string text;
  bool cut = false;  // a failed answer read in part only
};

// One GET attempt: whole body or event stream, decided by the answer's head.
net::NetResult<GetOutcome> run_get(const net::HttpClient& client, const net::HttpRequest& request,
                                   std::string_view address) {
  // These locals are the state shared by the callbacks below: the head callback sets stream and
  // status, and the chunk callback relies on both. Living in the function, they start clean for a
  // retry.
  bool stream = false;
  std::optional<std::string> content_type;
  std::string collected, pending, body;
  bool stopped = false;
  long status = 0;
  bool cut = false;

  // Returns true when the reading should stop after this line.
  auto take_line = [&](std::string_view line) -> std::expected<bool, net::ChunkFailure> {
    // Sanitizing changes the text exactly when it holds invalid UTF-8. The check runs on whole
    // lines, not chunks, because a chunk may end in the middle of a character.
    if (sanitize_utf8(line) != line) {
      return std::unexpected(net::ChunkFailure{"stream did not contain valid UTF-8", true});
    }
    // Added before it is judged, so the line that ends the stream is part of the returned text.
    collected.append(line);
    std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) {
      std::optional<std::string_view> payload;
      // Accepts event lines and bare JSON lines alike. "DATA: [DONE]" gives the payload "[DONE]"
      // and ends the reading; "event: ping" gives no payload and is just collected.
      if (trimmed.size() >= 5 && to_lower_ascii(trimmed.substr(0, 5)) == "data:") {
        payload = trim_unicode(trimmed.substr(5));
      } else if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
        payload = trimmed;
      }
      if (payload) {
        if (payload->size() == 6 && to_lower_ascii(*payload) == "[done]") return true;
        // A payload that does not parse is no error; its line stays in the text and reading goes
        // on.
        if (auto value = parse_json(*payload); value && is_terminal_task_payload(*value)) return true;
      }
    }
    // Tested after the line was added, so the text may pass the limit by part of that line, but
    // lines are kept whole.
    return collected.size() > kAiStreamTextLimit;
  };

  auto on_head = [&](const net::HttpResponseHead& head) {
    status = head.status;
    content_type = content_type_of(head);
    const std::string lower = content_type ? to_lower_ascii(*content_type) : "";
    // The address mark is matched with its exact case and forces line reading whatever the content
    // type says. The content type is compared in lower case.
    stream = address.find("workerTaskWait") != std::string_view::npos ||
             lower.find("text/event-stream") != std::string::npos;
    return true;
  };
  auto on_chunk = [&](std::string_view data) -> std::expected<void, net::ChunkFailure> {
    if (!stream) {
      if (status >= 200 && status <= 299) {
        body.append(data);
        return {};
      }
      // The same bound as in send_bounded: body never exceeds the limit, so the subtraction cannot
      // wrap.
      const size_t room = kAiFailedAnswerReadBytes - body.size();
      body.append(data.substr(0, room));
      if (data.size() <= room) return {};
      cut = true;
      return net::stop_reading();
    }
    // Chunks need not end at line ends. After `data: {"a"` nothing is complete and the piece
    // waits; when `:1}` and a newline follow, the joined line is taken.
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto stop = take_line(std::string_view(pending).substr(start, nl + 1 - start));
      if (!stop) return std::unexpected(std::move(stop).error());
      if (*stop) {
        // Needed after the stream ends: returning here skips the erase below, so pending still
        // holds lines already taken, and they would otherwise be taken again as a last line.
        stopped = true;
        return net::stop_reading();
      }
    }
    // Removes the finished lines in one go and keeps the unfinished tail for the next chunk.
    pending.erase(0, start);
    return {};
  };
  auto head = client.send_streaming(request, on_head, on_chunk);
  if (!head) return std::unexpected(std::move(head).error());
  if (!stream) return GetOutcome{head->status, net::decode_body_text(body, content_type), cut};
  // A stream may end without a final newline; its last line is still in pending. Whether that line
  // asks to stop no longer matters, but invalid UTF-8 still fails.
  if (!stopped && !pending.empty()) {
    auto last = take_line(pending);
    if (!last) {
      // The client has already returned, so the error is built by hand. Its Decode kind makes
      // no_response false, which keeps the caller from sending the request again.
      net::NetworkError e;
      e.kind = net::NetworkErrorKind::Decode;
      e.url = net::display_url(address);
      e.causes.push_back(last.error().text);
      return std::unexpected(std::move(e));
    }
  }
  return GetOutcome{head->status, std::move(collected)};
}

}  // namespace

// Follows the retry plan of send_ai_post, but writes no log line and has no single-attempt mode;
// an explicit proxy is what rules out the direct retry.
Result<std::string> send_ai_get(const std::filesystem::path& data_dir, std::string_view address,
                                std::string_view api_key, std::optional<std::string_view> explicit_proxy,
                                const HeaderMap& headers) {
  const std::optional<HeaderMap> custom = headers;
  QY_TRY(client, net::build_blocking_client(data_dir, explicit_proxy, kAiGetTimeoutSecs));
  auto make_request = [&]() -> Result<net::HttpRequest> {
    net::HttpRequest request = bearer_request("GET", address, api_key);
    request.header("accept", "text/event-stream, application/json, text/plain, */*");
    // Applied after the key and accept headers; a bad one fails the call before sending.
    QY_CHECK(apply_ai_headers(request, custom));
    return request;
  };
  QY_TRY(request, make_request());
  auto outcome = run_get(client, request, address);
  if (!outcome && no_response(outcome.error())) {
    net::NetworkError first = std::move(outcome).error();
    if (usable_proxy(explicit_proxy))
      return fail(net::network_failure(first, fmt::format("AI GET 请求失败：{}", net::client_error_text(first))));
    QY_TRY(direct, net::build_direct_client(kAiGetTimeoutSecs));
    QY_TRY(again, make_request());
    outcome = run_get(direct, again, address);
    if (!outcome && no_response(outcome.error())) {
      return fail(net::network_failure(first, net::direct_retry_get_failure_text(first, outcome.error())));
    }
  }
  // Covers a body or decode failure of either attempt, which is reported without another try.
  if (!outcome) return fail(net::network_failure_after(outcome.error(), ""));
  if (outcome->status >= 200 && outcome->status <= 299) return std::move(outcome->text);
  return fail(fmt::format("AI GET 请求失败，HTTP {}：{}", net::http_status_text(outcome->status),
                          quoted_ai_answer(std::move(outcome->text), api_key, custom, outcome->cut)));
}

Result<std::string> get_ai_image_content(const std::filesystem::path& data_dir, std::string_view address,
                                         std::string_view api_key,
                                         std::optional<std::string_view> explicit_proxy,
                                         const HeaderMap& headers) {
  const std::optional<HeaderMap> custom = headers;
  QY_TRY(client, net::build_blocking_client(data_dir, explicit_proxy, kAiImageTimeoutSecs));
  BoundedAnswer answer;
  // An error before any response: a header that cannot be set, or no answer.
  auto attempt =
      [&](const net::HttpClient& on) -> std::expected<net::NetResult<net::HttpResponseHead>, Error> {
    net::HttpRequest request = bearer_request("GET", address, api_key);
    request.header("accept", "image/*, application/json, */*");
    if (Status ok = apply_ai_headers(request, custom); !ok) return std::unexpected(ok.error());
    auto response = send_bounded(on, request, answer);
    if (!response && no_response(response.error()))
      return std::unexpected(net::network_failure_after(response.error(), ""));
    // Results are nested on purpose: the outer error marks what may be tried again directly, while
    // a body or decode failure travels as the inner error and is reported without a second
    // attempt.
    return response;
  };
  auto sent = attempt(client);
  if (!sent) {
    // A copy, because sent is overwritten by the direct attempt and the final text quotes both
    // errors.
    const Error first = sent.error();
    if (usable_proxy(explicit_proxy)) return fail(first.with_prefix("AI image content GET failed: "));
    QY_TRY(direct, net::build_direct_client(kAiImageTimeoutSecs));
    sent = attempt(direct);
    if (!sent)
      return fail(sent.error().with_text(
          fmt::format("AI image content GET failed: {}; direct retry failed: {}", first, sent.error())));
  }
  // The outer result holds a value by now; this looks at the inner one.
  if (!*sent) return fail(net::network_failure(sent->error(), net::client_error_text(sent->error())));
  const net::HttpResponseHead& response = **sent;
  std::string type = content_type_of(response).value_or("application/octet-stream");
  // Drops parameters and case: "Image/PNG; charset=x" becomes "image/png". Without a semicolon,
  // find gives npos and the whole value is kept.
  type = to_lower_ascii(trim_unicode(std::string_view(type).substr(0, type.find(';'))));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format("AI image content GET failed: HTTP {}: {}",
                            net::http_status_text(response.status),
                            quoted_ai_answer(sanitize_utf8(answer.body), api_key, custom, answer.cut)));
  }
  // The search for "json" also catches types such as "application/problem+json".
  if (type.find("json") != std::string::npos || (type.size() >= 5 && type.starts_with("text/"))) {
    // Invalid text is refused rather than repaired, so the caller does not receive silently
    // altered JSON.
    if (sanitize_utf8(answer.body) != answer.body) {
      return fail("AI image content text decode failed: invalid utf-8 sequence");
    }
    return std::move(answer.body);
  }
  // The bytes are not examined: an answer typed "application/octet-stream", or with no type, is
  // labelled "image/png".
  const std::string mime = type.size() >= 6 && type.starts_with("image/") ? type : "image/png";
  return fmt::format("data:{};base64,{}", mime, encode_base64(answer.body));
}

// Compares the whole key without regard to case: "URL" matches, "image_url" does not.
bool is_result_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "url",    "uri",     "att",    "atts",    "urls",     "uris",      "href",       "file",       "files",
      "result", "results", "output", "outputs", "download", "downloads", "attachment", "attachments"};
  if (key.empty()) return false;
  const std::string lower = to_lower_ascii(key);
  for (std::string_view k : kKeys) {
    if (lower == k) return true;
  }
  return false;
}

// Tells a real result from a placeholder. Numbers, booleans and null do not count, nor do blank
// strings and the state words below. An array needs one good element, and an object needs one
// under a result key: ["", "a.png"] and {"url":"a.png"} count, while "queued" and {"id":"a.png"}
// do not.
bool has_result_value(const Json& value) {
  static constexpr std::string_view kEmpty[] = {
      "null",    "undefined", "unknown error", "queue",     "queued",     "pending",    "running",
      "waiting", "created",   "progress",      "submitted", "processing", "in_progress"};
  if (value.is_string()) {
    const std::string lower = to_lower_ascii(trim_unicode(value.get_ref<const std::string&>()));
    if (lower.empty()) return false;
    for (std::string_view e : kEmpty) {
      if (lower == e) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      if (has_result_value(element)) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_result_key(key) && has_result_value(member)) return true;
    }
  }
  return false;
}

// True when a payload reports a failure or carries a result, at whatever depth.
// {"data":{"status":"failed"}} ends a stream through the recursion, and {"output":"a.png"} through
// its key. {"status":"completed"} alone does not: success is recognised by the result, not by a
// status word.
bool is_terminal_task_payload(const Json& value) {
  static constexpr std::string_view kFailures[] = {"fail",     "error",     "failed",   "failure",
                                                   "canceled", "cancelled", "exception"};
  auto failure_word = [&](const Json& obj, const char* key) {
    auto it = obj.find(key);
    // A status that is not a string, such as a number, is ignored rather than read as a failure.
    if (it == obj.end() || !it->is_string()) return false;
    const std::string lower = to_lower_ascii(trim_unicode(it->get_ref<const std::string&>()));
    for (std::string_view f : kFailures) {
      if (lower == f) return true;
    }
    return false;
  };
  if (value.is_array()) {
    for (const Json& element : value) {
      if (is_terminal_task_payload(element)) return true;
    }
    return false;
  }
  // Ends the recursion: strings, numbers, booleans and null are not terminal by themselves.
  if (!value.is_object()) return false;
  if (failure_word(value, "status") || failure_word(value, "state")) return true;
  for (const auto& [key, member] : value.items()) {
    if (is_result_key(key) && has_result_value(member)) return true;
  }
  // Goes into members under any key, since providers may wrap the task object. This level's own
  // fields were tested first, so a direct hit avoids the descent.
  for (const auto& [key, member] : value.items()) {
    if (is_terminal_task_payload(member)) return true;
  }
  return false;
}

}  // namespace quillory::ai_gateway
