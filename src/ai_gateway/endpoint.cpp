/*
 * Turns whatever address a user configured into a canonical gateway base, and builds, classifies
 * and describes URLs from it. normalize_api_base_url strips known endpoint paths, join_gateway_url
 * appends a route to the result, and classify_ai_endpoint and build_zorv_attachment_url build on
 * that join. The rest maps gateway kinds to and from text, guesses a kind from settings, copies
 * checked custom headers onto requests and removes secrets from text.
 */
#include "ai_gateway/endpoint.h"

#include <fmt/format.h>

#include <array>

#include "support/text.h"
#include "support/url.h"

namespace quillory::ai_gateway {
namespace {

// Entries must be lowercase, since they are compared with a lowercased path. The array size must
// equal the number of entries: a spare slot would be an empty suffix, which matches every path
// without shortening it and would keep the loop in normalize_api_base_url running forever.
constexpr std::array<std::string_view, 23> kBaseUrlSuffixes = {"/v1/chat/completions",
                                                               "/v1/images/generations",
                                                               "/v1/images/edits",
                                                               "/v1/video/generations",
                                                               "/v1/responses",
                                                               "/v1/models",
                                                               "/chat/completions",
                                                               "/images/generations",
                                                               "/images/edits",
                                                               "/video/generations",
                                                               "/responses",
                                                               "/models",
                                                               "/api/usage/token",
                                                               "/api/user/self",
                                                               "/newapi/balance",
                                                               "/dashboard/billing/credit_grants",
                                                               "/zorv/userprofile",
                                                               "/zorv/workertaskstart",
                                                               "/zorv/workertaskwait",
                                                               "/zorv/fileattachmentuploadurl",
                                                               "/zorv/atturls",
                                                               "/zorv",
                                                               "/v1"};

std::string_view trim_slashes_end(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The part of `path` to keep when it addresses one video task after `marker`; none otherwise.
std::optional<size_t> video_task_cut(std::string_view lower, std::string_view marker) {
  size_t at = lower.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = lower.substr(at + marker.size());
  // Only a single trailing segment counts as a task: after "/video/generations/", "abc" yields a
  // cut, while nothing at all or "abc/x" does not.
  if (after.empty() || contains(after, "/")) return std::nullopt;
  return at;
}

// When neither character occurs, find_first_of returns npos and substr keeps the whole address.
std::string_view head_of(std::string_view address) {
  return address.substr(0, address.find_first_of("?#"));
}

// Pairs lowercase endings to recognise with the path to send, whose casing is kept. `carry` tells
// which part of the original address survives the rewrite: nothing, its query, or the video task
// segment.
struct EndpointRow {
  std::vector<std::string_view> suffixes;
  std::string_view canonical;
  enum Carry { None, Query, VideoTask } carry;
};

}  // namespace

// read_gateway_kind compares its input with these strings, so changing one also changes which
// stored settings can be read. The return after the switch covers values outside the enumerators.
std::string_view gateway_kind_name(GatewayKind kind) {
  switch (kind) {
    case GatewayKind::NewApi:
      return "new_api";
    case GatewayKind::Zorv:
      return "zorv";
    case GatewayKind::OpenAiCompatible:
      return "open_ai_compatible";
    case GatewayKind::Custom:
      return "custom";
  }
  return "custom";
}

// Differs from gateway_kind_name for one kind only, and read_gateway_kind accepts both spellings
// of it.
std::string_view gateway_kind_label(GatewayKind kind) {
  return kind == GatewayKind::OpenAiCompatible ? "openai_compatible" : gateway_kind_name(kind);
}

// A single member that cannot be read as a string rejects the whole map.
Result<HeaderMap> read_header_map(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  HeaderMap out;
  for (const auto& [name, member] : value.items()) {
    QY_TRY(text, json::to_string(member));
    out[name] = std::move(text);
  }
  return out;
}

// Matching is exact and case-sensitive. The accepted texts come from gateway_kind_name, so reading
// and writing cannot drift apart.
Result<GatewayKind> read_gateway_kind(const Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
  const std::string& text = value.get_ref<const std::string&>();
  for (GatewayKind kind :
       {GatewayKind::NewApi, GatewayKind::Zorv, GatewayKind::OpenAiCompatible, GatewayKind::Custom}) {
    if (text == gateway_kind_name(kind)) return kind;
  }
  if (text == "openai_compatible") return GatewayKind::OpenAiCompatible;
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `new_api`, `zorv`, `open_ai_compatible`, `custom`", text));
}

// The checks run from strongest to weakest claim: any Zorv sign wins, then NewApi, then an
// explicit "custom", with OpenAiCompatible as the default. A provider called "newapi" whose base
// contains "/zorv" is therefore Zorv.
GatewayKind classify_gateway_kind(std::string_view provider, std::string_view base_url,
                                  const HeaderMap& headers) {
  std::string name = to_lower_ascii(trim_unicode(provider));
  // Underscores become hyphens so that "New_API" and "new-api" compare equal.
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  const std::string base = to_lower_ascii(trim_unicode(base_url));
  std::vector<std::string> header_names;
  for (const auto& [key, value] : headers) {
    // Header names are reduced to lowercase letters and digits, so "New-Api-User" and
    // "new_api_user" both become "newapiuser".
    std::string reduced;
    for (char c : key) {
      if (std::isalnum(static_cast<unsigned char>(c)))
        reduced += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    header_names.push_back(std::move(reduced));
  }
  bool zorv_header = false, newapi_header = false;
  for (const std::string& h : header_names) {
    zorv_header |= h.starts_with("xglimranewapi");
    newapi_header |= h == "newapiuser";
  }
  if (name == "zorv-chat" || name == "zorv" || contains(base, "/zorv") || contains(base, "zorv.") ||
      contains(base, kZorvDomainMarker) || zorv_header) {
    return GatewayKind::Zorv;
  }
  if (name == "newapi" || name == "new-api" || newapi_header) return GatewayKind::NewApi;
  if (name == "custom") return GatewayKind::Custom;
  return GatewayKind::OpenAiCompatible;
}

// Re-homes a recognised endpoint onto the configured base and discards the address's own host and
// leading path. With a base path of "/proxy/v1", an address ending in "/chat/completions" becomes
// "/proxy/v1/chat/completions" on the configured host. Anything unrecognised is returned
// unchanged.
std::string classify_ai_endpoint(std::string_view address, const AiProviderSettings& settings) {
  static const EndpointRow kRows[] = {
      {{"/zorv/userprofile"}, "/zorv/userProfile", EndpointRow::None},
      {{"/zorv/workertaskstart", "/workertaskstart"}, "/zorv/workerTaskStart", EndpointRow::None},
      {{"/zorv/workertaskwait", "/workertaskwait"}, "/zorv/workerTaskWait", EndpointRow::Query},
      {{"/zorv/atturls", "/atturls"}, "/zorv/attUrls", EndpointRow::Query},
      {{"/chat/completions"}, "/v1/chat/completions", EndpointRow::None},
      {{"/responses"}, "/v1/responses", EndpointRow::None},
      {{"/images/generations"}, "/v1/images/generations", EndpointRow::None},
      {{"/images/edits"}, "/v1/images/edits", EndpointRow::None},
      {{"/video/generations"}, "/v1/video/generations", EndpointRow::VideoTask},
      {{"/models"}, "/v1/models", EndpointRow::None},
  };
  // Query and fragment are set aside so that endings can match. A trailing slash is not, so an
  // address ending in "/models/" matches no row.
  const std::string_view head = head_of(address);
  const std::string lower = to_lower_ascii(head);
  const EndpointRow* match = nullptr;
  for (const EndpointRow& row : kRows) {
    for (std::string_view suffix : row.suffixes) {
      if (lower.ends_with(suffix)) match = &row;
    }
    // An address for one video task ends in its id, not in the known suffix, so it has to be found
    // by the text in the middle.
    if (!match && row.carry == EndpointRow::VideoTask && contains(lower, "/video/generations/")) match = &row;
    if (match) break;
  }
  if (!match) return std::string(address);
  if (match->carry == EndpointRow::VideoTask && settings.gateway_kind == GatewayKind::Zorv)
    return std::string(address);
  // An unusable base URL is not reported as an error here; the caller gets the original address
  // back.
  auto joined = join_gateway_url(settings.base_url, match->canonical);
  if (!joined) return std::string(address);
  std::string out = *joined;
  if (match->carry == EndpointRow::Query) {
    if (size_t q = address.find('?'); q != std::string_view::npos) {
      std::string_view query = address.substr(q + 1);
      // The fragment is dropped while the query is kept: "?a=1#top" contributes "?a=1".
      query = query.substr(0, query.find('#'));
      if (!query.empty()) out += "?" + std::string(query);
    }
  } else if (match->carry == EndpointRow::VideoTask) {
    constexpr std::string_view marker = "/video/generations/";
    // The task id is cut from `head`, not from the lowercased copy, so its casing survives. A
    // query after it is already gone: "/video/generations/Ab1?x=2" ends as
    // "/v1/video/generations/Ab1".
    if (size_t at = head.find(marker); at != std::string_view::npos) {
      std::string_view task = head.substr(at + marker.size());
      if (!task.empty()) out += "/" + std::string(task);
    }
  }
  return out;
}

// Lets users paste either a bare base or a full endpoint address: a path of
// "/proxy/v1/chat/completions/" is reduced to "/proxy". Query and fragment are not carried into
// the result, but a user name and password are.
Result<std::string> normalize_api_base_url(std::string_view base_url) {
  std::string_view text = trim_unicode(base_url);
  if (text.empty()) return fail("API Base URL 不能为空");
  auto parsed = parse_url(text);
  if (!parsed) return fail("API Base URL 必须是有效的 http(s) URL");
  Url url = std::move(*parsed);
  if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty()) {
    return fail("API Base URL 必须以 http:// 或 https:// 开头");
  }
  std::string path(trim_slashes_end(url.pathname()));
  // Repeats until nothing matches, because one cut can expose another suffix: "/zorv/v1/models"
  // becomes "/zorv" and then empty. Each successful cut shortens the path, which is what ends the
  // loop.
  for (bool changed = true; changed;) {
    changed = false;
    const std::string lower = to_lower_ascii(path);
    std::optional<size_t> cut = video_task_cut(lower, "/v1/video/generations/");
    if (!cut) cut = video_task_cut(lower, "/video/generations/");
    if (cut) {
      path = std::string(trim_slashes_end(std::string_view(path).substr(0, *cut)));
      changed = true;
      continue;
    }
    for (std::string_view suffix : kBaseUrlSuffixes) {
      if (lower.ends_with(suffix)) {
        // Lengths measured on the lowercased copy apply to `path` because ASCII lowercasing keeps
        // the byte count. Cutting the original preserves the casing of what remains.
        path = std::string(trim_slashes_end(std::string_view(path).substr(0, path.size() - suffix.size())));
        changed = true;
        break;
      }
    }
  }
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host_with_port();
  out += path.empty() ? "/" : path;
  // The base never ends in a slash, and join_gateway_url counts on that when it inserts its own.
  return std::string(trim_slashes_end(out));
}

// The base is normalised first, so one that already ends in "/v1" does not double up with a
// "/v1/..." path. Leading slashes of `path` collapse into one, while a trailing slash, as in
// "/api/usage/token/", is kept.
Result<std::string> join_gateway_url(std::string_view base_url, std::string_view path) {
  QY_TRY(base, normalize_api_base_url(base_url));
  std::string_view p = trim_unicode(path);
  if (p.empty()) return base;
  while (p.starts_with('/')) p.remove_prefix(1);
  return base + "/" + std::string(p);
}

// Only scheme, host and port are shown; path and query stay out of the text. An address that does
// not parse gives a fixed placeholder instead of being echoed.
std::string describe_gateway_host(std::string_view base_url) {
  auto parsed = parse_url(trim_unicode(base_url));
  if (!parsed || !parsed->host || parsed->host->empty()) return "[configured]";
  return parsed->scheme + "://" + parsed->host_with_port();
}

// The attachment is form-encoded so that characters such as `&` or `=` stay inside the `att`
// value: "a&b" is sent as "a%26b".
Result<std::string> build_zorv_attachment_url(std::string_view base_url, std::string_view attachment) {
  QY_TRY(joined, join_gateway_url(base_url, "/zorv/attUrls"));
  auto parsed = parse_url(joined);
  if (!parsed) return fail(parsed.error().with_prefix("ZORV 附件地址无效："));
  Url url = std::move(*parsed);
  const std::string pair = "att=" + form_urlencode(attachment);
  url.query = url.query && !url.query->empty() ? *url.query + "&" + pair : pair;
  return url.href();
}

// Allows the characters of an HTTP token. The loop variable is unsigned because passing a negative
// char to isalnum is undefined.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (!contains("!#$%&'*+-.^_`|~", std::string_view(reinterpret_cast<const char*>(&c), 1))) return false;
  }
  return true;
}

// Checks and writes in the same pass, so after a failure the request may already hold some of the
// headers. The caller should drop it, as query_gateway_balance does by moving on to the next
// probe.
Status validate_gateway_headers(net::HttpRequest& request, const AiProviderSettings& settings) {
  for (const auto& [name, value] : settings.custom_headers) {
    // A configured Authorization header is skipped without an error, leaving in place the one the
    // caller set on the request.
    if (to_lower_ascii(name) == "authorization") continue;
    if (!is_valid_header_name(name)) return fail(fmt::format("Header 名称无效：{}", name));
    for (unsigned char c : value) {
      // Control characters other than tab are refused, since a CR or LF would end the header line
      // early. Bytes from 128 up pass.
      if ((c < 32 && c != '\t') || c == 127) return fail(fmt::format("Header 值无效：{}", name));
    }
    request.header(to_lower_ascii(name), value);
  }
  return {};
}

std::string redact_secret(std::string text, std::string_view secret) {
  // Replacing one to three characters would shred ordinary text. The limit also keeps out an empty
  // secret, which would match at every position without advancing `pos` and never finish.
  if (secret.size() < 4) return text;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = text.find(secret, pos)) != std::string::npos; pos = at + secret.size()) {
    out.append(text, pos, at - pos);
    out += "[redacted]";
  }
  out.append(text, pos);
  return out;
}

// Values are trimmed before matching, so a key stored with stray spaces is still found in a reply
// that quotes it without them. Every custom header value counts as a secret, whatever its name.
std::string redact_gateway_secrets(std::string text, const AiProviderSettings& settings) {
  text = redact_secret(std::move(text), trim_unicode(settings.api_key));
  for (const auto& [name, value] : settings.custom_headers)
    text = redact_secret(std::move(text), trim_unicode(value));
  return text;
}

}  // namespace quillory::ai_gateway
