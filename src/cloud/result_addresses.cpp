/*
 * Recognises the addresses of generated images and videos and trades them for a freshly signed
 * bucket address. `resolve_ai_image_result_url` lets `read_result_address` decide between a
 * result, some other address, which goes back to the caller, and a refusal. For a result,
 * `result_request_url` builds the API request, and `fetch_ai_result_url` sends it with the account
 * token and accepts only an answer that points into the result bucket. The first try is direct,
 * with a second through the configured proxy if there is one.
 */
#include "cloud/result_addresses.h"

#include <fmt/format.h>

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/token_store.h"
#include "net/http_client.h"
#include "net/network_error.h"
#include "net/proxy_settings.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::cloud {
namespace {

// Applies to each attempt, so a direct try followed by a proxied one can take about 90 seconds.
constexpr uint64_t kResultTimeoutSecs = 45;
constexpr std::string_view kImageResults = "/v1/ai/image-results/";
constexpr std::string_view kVideoResults = "/v1/ai/video-results/";
constexpr std::string_view kBucketImages = "/generated-images/";
constexpr std::string_view kBucketVideos = "/generated-videos/";

// With at most 80 bytes and neither "/" nor "%" allowed, an id cannot carry a further path segment
// or an escape.
bool is_result_id(std::string_view id) {
  if (id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// The path of the text as written, before any parser folds "." and ".." away: a segment that is
// "." or ".." (also as %2e, and with "\" as a separator, as browsers read special URLs).
bool has_dot_segment(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = text.substr(scheme_end + 3);
  // The host part ends at the first of these characters. If that is "?" or "#" there is no path,
  // so dots inside a query or fragment do not count.
  size_t path_start = rest.find_first_of("/\\?#");
  if (path_start == std::string_view::npos || rest[path_start] == '?' || rest[path_start] == '#')
    return false;
  std::string_view path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    std::string segment = to_lower_ascii(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The segment is already in lower case, so "%2E" is found too: ".%2e" and "%2E%2e" both become
    // "..". Each replacement shortens the text, so the loop ends.
    for (size_t at; (at = segment.find("%2e")) != std::string::npos;) segment.replace(at, 3, ".");
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The path as written ("\\" read as "/", as browsers read special URLs), before the parser folds
// dot segments away; "" when the text has none.
std::string written_path(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = text.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/\\?#");
  if (path_start == std::string_view::npos || rest[path_start] == '?' || rest[path_start] == '#') return {};
  std::string path(rest.substr(path_start));
  path = path.substr(0, path.find_first_of("?#"));
  // Only the separators change; dot segments and escapes stay as written. "\a\..\b?x" comes out as
  // "/a/../b".
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Trailing slashes go because the folder constants begin with one: "/api/" becomes "/api" and "/"
// becomes "", so the joined path has no double slash.
std::string api_path_prefix(const Url& base) {
  std::string path = base.pathname();
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// The whole host must match, port included, so a subdomain of the bucket host does not count.
bool in_bucket(const Url& url, std::string_view bucket_host) {
  return url.scheme == "https" && url.host && url.host_with_port() == to_lower_ascii(bucket_host);
}

}  // namespace

// An empty result covers both a foreign address and a malformed one. Callers that must tell a
// disguised result address from a foreign one use `read_result_address`.
std::optional<ResultAddress> classify_result_address(std::string_view text, std::string_view api_base_url,
                                                     std::string_view bucket_host) {
  // Has to look at the raw text, because `pathname` below no longer shows the dot segments.
  if (has_dot_segment(text)) return std::nullopt;
  auto url = parse_url(text);
  if (!url || url->scheme != "https" || !url->host || url->opaque_path) return std::nullopt;
  const std::string path = url->pathname();

  // If the base address does not parse, this branch is skipped and the bucket test still runs.
  if (auto base = parse_url(api_base_url);
      base && base->host && url->host_with_port() == base->host_with_port()) {
    const std::string prefix = api_path_prefix(*base);
    for (auto [folder, video] : {std::pair{kImageResults, false}, std::pair{kVideoResults, true}}) {
      const std::string full = prefix + std::string(folder);
      // With the prefix "/api", the path "/api/v1/ai/video-results/ab.mp4" matches the second
      // folder and gives the id "ab.mp4" with `video` true.
      if (!path.starts_with(full)) continue;
      std::string id = path.substr(full.size());
      if (!is_result_id(id)) return std::nullopt;
      // The address is put together again from host and path alone, so user info and fragment are
      // dropped; the query travels separately for `result_request_url`.
      return ResultAddress{true, video, fmt::format("https://{}{}", url->host_with_port(), path),
                           std::move(id), url->query};
    }
  }
  if (in_bucket(*url, bucket_host)) {
    for (auto [folder, video] : {std::pair{kBucketImages, false}, std::pair{kBucketVideos, true}}) {
      if (!path.starts_with(folder)) continue;
      std::string id = path.substr(folder.size());
      if (!is_result_id(id)) return std::nullopt;
      // `origin_path` stays empty for a bucket address, because its request is built from the id.
      return ResultAddress{false, video, {}, std::move(id), url->query};
    }
  }
  return std::nullopt;
}

// Has three outcomes: an address, an empty optional for text that is no result, and an error for
// one that was written as a result but does not resolve to one.
Result<std::optional<ResultAddress>> read_result_address(std::string_view text, std::string_view api_base_url,
                                                         std::string_view bucket_host) {
  if (!has_dot_segment(text)) return classify_result_address(text, api_base_url, bucket_host);
  auto url = parse_url(text);
  if (!url || !url->host || url->opaque_path) return std::optional<ResultAddress>{};
  // The parser has folded the dot segments: what is left is the address the request would name.
  std::optional<ResultAddress> folded = classify_result_address(url->href(), api_base_url, bucket_host);
  // The written path is compared with the folded one. "/v1/ai/image-results/../../x" starts on a
  // results route but folds out of it and is refused; "/x/../v1/ai/image-results/a.png" folds into
  // the route and is accepted as the result "a.png".
  const std::string written = written_path(text);
  bool on_route = false;
  if (auto base = parse_url(api_base_url); base && base->host && url->host_with_port() == base->host_with_port())
    for (std::string_view folder : {kImageResults, kVideoResults})
      on_route = on_route || written.starts_with(api_path_prefix(*base) + std::string(folder));
  if (in_bucket(*url, bucket_host))
    for (std::string_view folder : {kBucketImages, kBucketVideos})
      on_route = on_route || written.starts_with(folder);
  // Written on a results route but folded out of it (or into no result): refused, never handed
  // back, so a result address cannot lead the account's requests to another route.
  if (on_route && !folded) return fail("AI 图片结果地址格式无效");
  return folded;
}

std::string result_request_url(const ResultAddress& address, std::string_view api_base_url) {
  std::string url;
  std::optional<std::string> query;
  if (address.on_api) {
    url = address.origin_path;
    query = address.query;
  } else {
    // The bucket's expired signature is dropped with its query.
    url = fmt::format("{}{}{}", api_base_url, address.video ? kVideoResults : kImageResults, address.id);
  }
  std::string rebuilt;
  if (query) {
    for (const auto& [key, value] : parse_form_urlencoded(*query)) {
      if (key == "redirect") continue;
      rebuilt += form_urlencode(key) + "=" + form_urlencode(value) + "&";
    }
  }
  // A `redirect` already in the query was dropped above, so exactly one remains: "a=1&redirect=1"
  // becomes "?a=1&redirect=0", and no query gives "?redirect=0".
  return url + "?" + rebuilt + "redirect=0";
}

Result<std::string> fetch_ai_result_url(const net::HttpClient& client, const std::string& request_url,
                                        const std::string& token, std::string_view bucket_host) {
  // The address is checked before the account token is attached to a request.
  if (!parse_url(request_url)) return fail("AI 图片结果地址格式无效");
  net::HttpRequest request = net::HttpRequest::get(request_url);
  request.header("Authorization", "Bearer " + token, true);
  request.header("x-client-version", kClientVersion);
  request.header("x-wallet-protocol", kWalletProtocol);
  auto answer = client.send(request);
  if (!answer) {
    const net::NetworkError& e = answer.error();
    if (e.kind == net::NetworkErrorKind::Body || e.kind == net::NetworkErrorKind::Decode)
      return fail("OSS 图片地址响应格式无效");
    return fail(net::network_failure(e, fmt::format("获取 OSS 图片地址失败：{}", net::client_error_text(e))));
  }
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("获取 OSS 图片地址失败，HTTP 状态码：{}", net::http_status_text(answer->status)));
  auto body = parse_json(answer->body);
  if (!body) return fail("OSS 图片地址响应格式无效");
  const Json* signed_url = json::find(*body, "url");
  if (!signed_url || !signed_url->is_string()) return fail("OSS 图片地址响应缺少 url");
  auto parsed = parse_url(signed_url->get_ref<const std::string&>());
  if (!parsed) return fail("OSS 签名地址格式无效");
  const std::string path = parsed->pathname();
  // The server's answer is tested like any other input: https, the exact bucket host and one of
  // the two result folders. Another address is refused rather than returned.
  if (!in_bucket(*parsed, bucket_host) || parsed->opaque_path ||
      !(path.starts_with(kBucketImages) || path.starts_with(kBucketVideos)))
    return fail("OSS 签名地址不属于允许的生成结果 Bucket");
  // The signature travels in the query, so an address without one is of no use to the caller.
  if (!parsed->query) return fail("OSS 生成结果地址缺少签名参数");
  return parsed->href();
}

CommandReply resolve_ai_image_result_url(AppContext& app, const std::string& url_arg) {
  const std::string url(trim_unicode(url_arg));
  const CloudConfig& cloud = app.config<CloudConfig>();
  QY_TRY(address, read_result_address(url, cloud.api_base_url, cloud.result_bucket_host));
  // An address that is no result goes back trimmed but otherwise unchanged, with no token needed
  // and no request made.
  if (!address) return Json(url);
  QY_TRY(token, CloudTokenStore(app.credentials).require_account_token());
  const std::string request_url = result_request_url(*address, cloud.api_base_url);

  // Takes the client as a `Result`, so a client that could not be built counts as a failed attempt
  // and the proxy still gets its turn.
  auto attempt = [&](Result<net::HttpClient> client) -> Result<std::string> {
    if (!client) return fail(std::move(client).error());
    return fetch_ai_result_url(*client, request_url, token, cloud.result_bucket_host);
  };
  auto direct = attempt(net::build_direct_client(kResultTimeoutSecs));
  if (direct) return Json(*direct);
  // Any direct failure leads here, an HTTP error status or an unusable answer included. Without a
  // configured proxy the direct error is returned as it stands; with one, a second failure reports
  // both texts.
  if (!net::resolve_network_proxy(app.data_dir, std::nullopt)) return fail(std::move(direct).error());
  auto proxied = attempt(net::build_blocking_client(app.data_dir, std::nullopt, kResultTimeoutSecs));
  if (proxied) return Json(*proxied);
  return fail(
      fmt::format("直连获取 OSS 图片地址失败：{}；代理重试失败：{}", direct.error(), proxied.error()));
}

}  // namespace quillory::cloud
