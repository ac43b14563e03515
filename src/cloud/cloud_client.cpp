/*
 * Sends one HTTPS request to the cloud service and turns whatever goes wrong into an error with a
 * code and a text for the user. send_cloud_request serialises the body, hands it to send_cloud_raw
 * and sorts the outcome: transport failures get the texts of the route, statuses outside 200 to
 * 299 go through cloud_failure, and the rest is returned for parse_cloud_body. A new HTTP client
 * is built for each request, so no connection or setting carries over between calls.
 */
#include "cloud/cloud_client.h"

#include <fmt/format.h>

#include "net/http_client.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::cloud {

// The first two texts contain a `{}` that format_one fills with the detail of the failure; the
// third is used as it stands.
const CloudTextSet kSignInTexts{"cloud_unavailable: 无法连接授权服务器：{}",
                                "cloud_invalid_response: 无法读取授权服务器响应：{}",
                                "cloud_invalid_response: 授权服务器返回格式无效"};
const CloudTextSet kCreditTexts{"cloud_unavailable: 无法连接额度服务器：{}",
                                "cloud_invalid_response: 无法读取额度服务器响应：{}",
                                "cloud_invalid_response: 额度服务器返回格式无效"};

namespace {

// Scheme, host and port (the default one filled in): redirects may not leave this.
std::optional<std::string> https_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
  return fmt::format("https://{}:{}", *parsed->host, parsed->port.value_or(443));
}

std::string format_one(const char* pattern, const std::string& detail) {
  // The pattern is chosen at run time, so fmt can't check it when compiling; one that doesn't fit
  // a single argument throws.
  return fmt::format(fmt::runtime(pattern), detail);
}

}  // namespace

Status check_cloud_base_url(std::string_view base_url) {
  if (!https_origin(base_url))
    return fail(cloud_error("cloud_unavailable", "无法初始化云端连接：云端地址必须是 https 地址"));
  return {};
}

std::expected<CloudAnswer, CloudTransportFailure> send_cloud_raw(
    std::string_view base_url, std::string_view method, std::string_view path, uint64_t timeout_secs,
    const std::optional<std::string>& token, const std::optional<std::string>& json_body) {
  using Kind = CloudTransportFailure::Kind;
  auto origin = https_origin(base_url);
  if (!origin) return std::unexpected(CloudTransportFailure{Kind::Builder, "云端地址必须是 https 地址"});

  net::ClientOptions options;
  options.total_timeout_ms = timeout_secs * 1000;
  // Connecting may use up the whole time allowed, as both limits are equal: 20 seconds become
  // 20000 ms for each.
  options.connect_timeout_ms = static_cast<long>(timeout_secs * 1000);
  options.user_agent.clear();
  options.proxy_mode = net::ProxyMode::None;
  options.redirect_rule = [origin = *origin](std::string_view target,
                                             const std::vector<std::string>& visited) -> Status {
    QY_CHECK(net::default_redirect_rule(target, visited));
    auto to = https_origin(target);
    if (!to || *to != origin) return fail("redirect to another origin refused");
    return {};
  };
  net::HttpClient client(std::move(options));

  net::HttpRequest request;
  request.method = std::string(method);
  // Joined without any adjustment: the path brings the leading slash, so a base address ending in
  // one would produce a double slash.
  request.url = std::string(base_url) + std::string(path);
  if (token) request.header("Authorization", "Bearer " + *token, true);
  request.header("x-client-version", kClientVersion);
  request.header("x-wallet-protocol", kWalletProtocol);
  if (json_body) {
    request.header("Content-Type", "application/json");
    request.body = *json_body;
  }

  auto sent = client.send(request);
  if (!sent) {
    const net::NetworkError& e = sent.error();
    const std::string detail = net::client_error_text(e);
    if (e.kind == net::NetworkErrorKind::Builder)
      return std::unexpected(CloudTransportFailure{Kind::Builder, detail});
    if (e.kind == net::NetworkErrorKind::Body || e.kind == net::NetworkErrorKind::Decode)
      return std::unexpected(CloudTransportFailure{Kind::Body, detail});
    // Every kind not handled above ends up here and is reported as a connection failure.
    return std::unexpected(CloudTransportFailure{Kind::Send, detail});
  }
  // Any status counts as an answer here, 404 and 500 included; judging it is left to the caller.
  return CloudAnswer{sent->status, sanitize_utf8(sent->body)};
}

Result<CloudAnswer> send_cloud_request(std::string_view base_url, const CloudRoute& route,
                                       const std::optional<std::string>& token,
                                       const std::optional<Json>& body) {
  std::optional<std::string> text;
  if (body) text = dump_json(*body);
  auto sent = send_cloud_raw(base_url, route.method, route.path, route.timeout_secs, token, text);
  if (!sent) {
    const CloudTransportFailure& e = sent.error();
    switch (e.kind) {
      case CloudTransportFailure::Kind::Builder:
        // The address or the client setup was at fault and no server was reached, so this text is
        // the same for all routes.
        return fail(cloud_error(kCloudUnavailable, fmt::format("无法初始化云端连接：{}", e.detail)));
      case CloudTransportFailure::Kind::Body:
        return fail(Error::wire(kCloudInvalidResponse, format_one(route.texts.unreadable, e.detail)));
      case CloudTransportFailure::Kind::Send:
        return fail(Error::wire(kCloudUnavailable, format_one(route.texts.connection, e.detail)));
    }
  }
  if (sent->status < 200 || sent->status > 299)
    return fail(cloud_failure(sent->status, sent->body, route.fallback_message));
  return std::move(*sent);
}

// Both members are optional, so `{}` gives a result with neither set. A member of the wrong type
// voids the whole result: {"error":"x","message":5} gives none, and cloud_failure then drops the
// code as well.
std::optional<CloudApiError> deserialize_cloud_api_error(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CloudApiError out;
  for (auto [key, slot] : {std::pair{"error", &out.error}, std::pair{"message", &out.message}}) {
    const Json* v = json::find(*parsed, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *slot = v->get<std::string>();
  }
  return out;
}

// For the listed codes the fixed text replaces the server's message; for others the message is
// shown. The code stays in front either way.
std::string cloud_error_message(std::string_view code, std::string_view message) {
  static const std::pair<const char*, const char*> fixed[] = {
      {"account_disabled", "当前账户已被停用，请联系管理员"},
      {"email_code_reused", "验证码已经使用，请重新获取"},
      {"invalid_email_code", "验证码错误或已经过期"},
      {"rate_limit_exceeded", "请求过于频繁，请稍后再试"},
      {"display_name_required", "首次注册需要填写 2 到 32 个字符的用户名"},
      {"email_delivery_unavailable", "验证码邮件服务尚未配置，请联系管理员"},
  };
  for (const auto& [c, text] : fixed)
    if (code == c) return fmt::format("{}: {}", code, text);
  return fmt::format("{}: {}", code, message);
}

std::string cloud_http_error_message(long status, std::string_view body) {
  // Pieces between runs of white space, joined by single blanks.
  std::string normalised;
  size_t i = 0;
  size_t piece_start = std::string::npos;
  // Appends the open piece, if there is one, and marks it closed. The blank is added only between
  // pieces, so " a \n b " becomes "a b".
  auto close_piece = [&](size_t end) {
    if (piece_start == std::string::npos) return;
    if (!normalised.empty()) normalised += ' ';
    normalised.append(body.substr(piece_start, end - piece_start));
    piece_start = std::string::npos;
  };
  while (i < body.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(body, i, cp);
    if (n > 0 && is_unicode_space(cp)) {
      close_piece(i);
    } else if (piece_start == std::string::npos) {
      piece_start = i;
    }
    // A byte that isn't valid UTF-8 moves on by one and stays part of its piece; without that the
    // loop would stand still.
    i += n > 0 ? n : 1;
  }
  // Text that runs to the end has no white space after it to close its last piece.
  close_piece(body.size());

  std::string detail;
  if (normalised.empty()) {
    // A body consisting only of white space lands here too.
    detail = "服务器没有返回错误正文";
  } else if (normalised.front() == '<') {
    // A leading '<' is taken as the start of a markup page, whose source would be of no use to the
    // user.
    detail = "代理服务器返回了非 JSON 错误";
  } else {
    detail = utf8_prefix(normalised, 500);
  }
  return fmt::format("云端请求失败（HTTP {}）：{}", status, detail);
}

Error cloud_failure(long status, std::string_view body, const std::optional<std::string>& fallback) {
  auto api = deserialize_cloud_api_error(body);
  std::string code = api && api->error ? *api->error : "cloud_request_failed";
  // The server's own message comes first, then the fallback of the route, and only then a text
  // made from the status and the raw body.
  std::string message = api && api->message ? *api->message
                        : fallback          ? *fallback
                                            : cloud_http_error_message(status, body);
  // Has to be built before the next line moves `code` away.
  std::string text = cloud_error_message(code, message);
  return Error::wire(std::move(code), std::move(text));
}

std::string cloud_failure_text(long status, std::string_view body,
                               const std::optional<std::string>& fallback) {
  return cloud_failure(status, body, fallback).text();
}

Error cloud_error(std::string_view code, std::string_view words) {
  return Error::wire(std::string(code), fmt::format("{}: {}", code, words));
}

// Checks only that the body is JSON. `[]` or `5` pass, so the callers test the shape themselves.
Result<Json> parse_cloud_body(std::string_view body, const CloudTextSet& texts) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(Error::wire(kCloudInvalidResponse, texts.malformed));
  return std::move(*parsed);
}

}  // namespace quillory::cloud
