/*
 * Serves the gallery's list, download and submit commands, each one a single request to the cloud
 * base address. A command first checks its arguments and builds a parsed URL, so bad input ends
 * before a client exists. All three then go through `send`, which makes a fresh client, words
 * transport failures and hands the body to `read_glimra_space_response` for the JSON reply.
 * Nothing is kept between calls.
 */
#include "cloud/glimra_space.h"

#include <fmt/format.h>

#include "cloud/cloud_config.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::cloud {
namespace {

// Gives back the parser's own spelling of the address, not the text passed in. A base address that
// does not parse therefore fails here, before anything is sent.
Result<std::string> checked_url(std::string text) {
  auto parsed = parse_url(text);
  if (!parsed) return fail(parsed.error());
  return parsed->href();
}

// `failure` is a runtime format pattern and needs exactly one "{}" for the error text. An error
// while reading the body gets its own wording, because the connection itself had worked by then.
CommandReply send(const net::HttpRequest& request, const char* failure) {
  QY_TRY(client, build_glimra_space_client());
  auto sent = client.send(request);
  if (!sent) {
    const net::NetworkError& e = sent.error();
    if (e.kind == net::NetworkErrorKind::Body || e.kind == net::NetworkErrorKind::Decode)
      return fail(net::network_failure(e, fmt::format("Glimra空间响应读取失败：{}", net::client_error_text(e))));
    return fail(net::network_failure(e, fmt::format(fmt::runtime(failure), net::client_error_text(e))));
  }
  return read_glimra_space_response(sent->status, sanitize_utf8(sent->body));
}

}  // namespace

Result<net::HttpClient> build_glimra_space_client() {
  // The gallery is public: the client takes no proxy of ours and turns none off.
  net::ClientOptions options;
  options.total_timeout_ms = 120000;
  options.user_agent = net::kUserAgent;
  options.proxy_mode = net::ProxyMode::Default;
  return net::HttpClient(std::move(options));
}

// The body is parsed before the status is looked at: an HTML page sent with 502 gives the
// "unrecognised" text with HTTP 502, not the request-failed one. For a JSON error, a string
// `message` replaces the default text, so {"message":"x"} with 404 reads "x（HTTP 404）".
CommandReply read_glimra_space_response(long status, std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(fmt::format("Glimra空间返回了无法识别的响应（HTTP {}）", status));
  if (status < 200 || status > 299) {
    std::string message = "Glimra空间请求失败";
    if (parsed->is_object())
      if (const Json* m = json::find(*parsed, "message"); m && m->is_string())
        message = m->get<std::string>();
    return fail(fmt::format("{}（HTTP {}）", message, status));
  }
  return std::move(*parsed);
}

Result<std::string> glimra_space_list_url(std::string_view base_url,
                                          const std::optional<std::string>& kind_arg,
                                          const std::optional<std::string>& query_arg) {
  // Of the letters outside ASCII only the long s upper-cases into a kind's letters (S).
  std::string kind;
  std::string_view raw = trim_unicode(kind_arg.value_or(""));
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'a' && c <= 'z') {
      kind += static_cast<char>(c - 'a' + 'A');
    } else if (raw.substr(i, 2) == "\xC5\xBF") {
      kind += 'S';
      // The long s is two bytes long, so its second byte is stepped over here.
      ++i;
    } else {
      kind += c;
    }
  }
  // An empty kind is allowed and leaves the filter out of the URL.
  if (!kind.empty() && kind != "PROMPT" && kind != "WORKFLOW" && kind != "NODE_PRESET")
    return fail("Glimra空间资源类型无效");
  std::string url = fmt::format("{}/v1/glimra-space?limit=48", base_url);
  if (!kind.empty()) url += "&kind=" + form_urlencode(kind);
  std::string query(trim_unicode(query_arg.value_or("")));
  if (!query.empty()) url += "&query=" + form_urlencode(query);
  return checked_url(std::move(url));
}

// The length counts bytes. Since "/", "." and "%" are refused, the id stays a single path segment
// when `glimra_space_download` puts it into the route.
Result<std::string> validate_glimra_resource_id(std::string_view id_arg) {
  std::string id(trim_unicode(id_arg));
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id)
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok) return fail("Glimra资源 ID 无效");
  return id;
}

CommandReply glimra_space_list(AppContext& app, const std::optional<std::string>& kind,
                               const std::optional<std::string>& query) {
  QY_TRY(url, glimra_space_list_url(app.config<CloudConfig>().api_base_url, kind, query));
  return send(net::HttpRequest::get(url), "Glimra空间连接失败：{}");
}

CommandReply glimra_space_download(AppContext& app, const std::string& id_arg) {
  QY_TRY(id, validate_glimra_resource_id(id_arg));
  QY_TRY(url, checked_url(
                  fmt::format("{}/v1/glimra-space/{}/download", app.config<CloudConfig>().api_base_url, id)));
  return send(net::HttpRequest::get(url), "Glimra资源读取失败：{}");
}

// Only the outer shape is checked here; the members of the object are sent as they came.
CommandReply glimra_space_submit(AppContext& app, const Json& submission) {
  if (!submission.is_object()) return fail("Glimra投稿内容无效");
  QY_TRY(url, checked_url(fmt::format("{}/v1/glimra-space", app.config<CloudConfig>().api_base_url)));
  return send(net::HttpRequest::post_json(url, dump_json(submission)), "Glimra投稿发送失败：{}");
}

}  // namespace quillory::cloud
