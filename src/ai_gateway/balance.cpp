/*
 * Finds a gateway's remaining credit by sending GET requests to candidate routes, one after
 * another, until a reply holds a usable balance. query_gateway_balance builds the route list from
 * the gateway kind, picks credentials for each request and hands the parsed JSON to zorv_reading
 * or general_reading, which fill a GatewayBalance. A reading marked available ends the loop, so
 * the order of the probes decides whose figures are reported. If none is available, the result is
 * the last reading that parsed, an unsupported record, or an error that joins the collected
 * failures.
 */
#include "ai_gateway/balance.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "ai_gateway/models.h"
#include "support/text.h"

namespace quillory::ai_gateway {
namespace {

// Walks one object key per path segment, so "/data/balance" looks up "data" and then "balance".
// The pointer must start with its slash, because the first character is dropped unseen. Arrays are
// not indexed and escapes are not decoded. The result points into `doc` and lives only as long as
// it does.
const Json* at_pointer(const Json& doc, std::string_view pointer) {
  const Json* current = &doc;
  for (const std::string& part : split(pointer.substr(1), '/')) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// Accepts numbers and numeric strings. A string must be consumed to its last character: "12.5"
// gives 12.5, while "12.5 USD" and "" give nothing.
std::optional<double> numeric(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && ptr == s.data() + s.size()) return out;
    // from_chars takes neither "inf" spelled other ways nor a leading "+"; those stay non-numeric.
  }
  return std::nullopt;
}

// The order of `pointers` is the priority. A path that exists but holds null or text does not end
// the search; the next one is tried.
std::optional<double> first_numeric(const Json& doc, std::initializer_list<std::string_view> pointers) {
  for (std::string_view p : pointers) {
    if (const Json* v = at_pointer(doc, p)) {
      if (auto n = numeric(*v)) return n;
    }
  }
  return std::nullopt;
}

// Any non-zero integer counts as unlimited, so -1 does too, but a floating-point 1.0 falls through
// to false. Strings are trimmed and lowercased first, so " Yes " is true.
bool unlimited_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string s = to_lower_ascii(trim_unicode(v.get_ref<const std::string&>()));
    return s == "1" || s == "yes" || s == "true";
  }
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) && v.get<uint64_t>() != 0;
  return false;
}

// JSON has no spelling for infinity or NaN, and numeric() can yield both from strings, so they
// become null here.
Json optional_number(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return nullptr;
  return *d;
}

GatewayBalance base_record(const AiProviderSettings& settings) {
  GatewayBalance b;
  b.provider = settings.provider;
  b.gateway_kind = settings.gateway_kind;
  return b;
}

GatewayBalance zorv_reading(const Json& doc, const AiProviderSettings& settings, const std::string& label) {
  GatewayBalance b = base_record(settings);
  b.currency = "points";
  b.endpoint_kind = label;
  if (auto balance = first_numeric(doc, {"/data/balance", "/balance"})) {
    b.available = true;
    // The reported balance is in units of 1/10000 point: 25000 becomes 2.5 and is displayed as
    // 2.50.
    b.total_available = *balance / 10000;
    b.display = fmt::format("剩余积分 {:.2f}", *b.total_available);
  } else {
    b.display = "接口可访问，但响应中没有 balance 字段";
    b.unsupported_reason = "ZORV 响应未提供 balance 字段";
  }
  b.raw_summary = b.display;
  return b;
}

// Each total is looked up under several names, with the nested `data` form ahead of the top-level
// form of the same name. What was found then decides the display text and whether the reading
// counts as available.
GatewayBalance general_reading(const Json& doc, const AiProviderSettings& settings,
                               const std::string& label) {
  GatewayBalance b = base_record(settings);
  b.endpoint_kind = label;
  b.total_granted =
      first_numeric(doc, {"/data/total_granted", "/total_granted", "/data/quota", "/quota", "/data/total"});
  b.total_used = first_numeric(
      doc, {"/data/total_used", "/total_used", "/data/used_quota", "/used_quota", "/data/used"});
  b.total_available =
      first_numeric(doc, {"/data/total_available", "/total_available", "/data/balance", "/balance",
                          "/data/quota", "/quota", "/data/credit_grants/total_available"});
  // Subtraction is only a fallback for replies that carry no remaining figure: 100 granted and 30
  // used give 70. A figure sent by the gateway is kept as it is.
  if (!b.total_available && b.total_granted && b.total_used)
    b.total_available = *b.total_granted - *b.total_used;
  for (std::string_view p : {"/data/unlimited_quota", "/unlimited_quota", "/data/unlimited", "/unlimited"}) {
    if (const Json* v = at_pointer(doc, p); v && unlimited_value(*v)) {
      b.unlimited = true;
      break;
    }
  }
  if (auto expiry =
          first_numeric(doc, {"/data/expires_at", "/expires_at", "/data/expired_time", "/expired_time"})) {
    // The upper bound stays just under the int64_t maximum of about 9.22e18, since casting a
    // larger double would be undefined behaviour. Zero and negative values leave the expiry unset,
    // as does a fraction such as 0.5, which truncates to 0.
    if (std::isfinite(*expiry) && *expiry > 0 && *expiry < 9.2e18) {
      auto whole = static_cast<int64_t>(*expiry);
      if (whole > 0) b.expires_at = whole;
    }
  }
  // Once `data.currency` exists, the top-level field is not consulted, even if the nested value is
  // not a string.
  if (const Json* c = at_pointer(doc, "/data/currency")) {
    if (c->is_string()) b.currency = c->get<std::string>();
  } else if (doc.is_object() && doc.contains("currency") && doc["currency"].is_string()) {
    b.currency = doc["currency"].get<std::string>();
  }
  if (b.unlimited) {
    b.display = "无限额度";
  } else if (b.total_available || b.total_granted) {
    b.display = fmt::format("总额度 {} · 已使用 {} · 剩余额度 {}", format_balance_amount(b.total_granted),
                            format_balance_amount(b.total_available ? b.total_used : std::nullopt),
                            format_balance_amount(b.total_available));
  } else {
    b.display = "接口可访问，但响应中没有可识别的余额字段";
    b.unsupported_reason = "响应未提供标准余额字段";
  }
  // Availability follows from the branch taken above: an unlimited flag, a remaining amount or a
  // granted amount is enough, but a used amount alone is not. query_gateway_balance relies on this
  // flag to decide whether to try the next route.
  b.available = !b.unsupported_reason;
  b.raw_summary = b.display;
  return b;
}

// `available` keeps its default of false, so callers receive a successful Result that says no
// balance could be read.
GatewayBalance unsupported_record(const AiProviderSettings& settings) {
  GatewayBalance b = base_record(settings);
  b.unsupported_reason = "该服务未提供可识别的标准余额接口";
  b.endpoint_kind = "unsupported";
  b.display = "该服务未提供标准余额接口";
  return b;
}

}  // namespace

// The routes are tried in this order. The labels are more than display text: query_gateway_balance
// searches them for "/api/user/self" to choose the credentials, so rewording that label changes
// how the request is authorised.
Result<std::vector<BalanceProbe>> openai_compatible_balance_probes(std::string_view base_url) {
  QY_TRY(self, join_gateway_url(base_url, "/api/user/self"));
  QY_TRY(balance, join_gateway_url(base_url, "/newapi/balance"));
  QY_TRY(grants, join_gateway_url(base_url, "/dashboard/billing/credit_grants"));
  return std::vector<BalanceProbe>{{"OpenAI Compatible /api/user/self", self},
                                   {"OpenAI Compatible /newapi/balance", balance},
                                   {"OpenAI billing credit_grants", grants}};
}

// The outer loop runs over the configured headers, so the order of `names` gives no priority. A
// matching header with a blank value is passed over and the search goes on.
std::optional<std::string> find_gateway_header(const AiProviderSettings& settings,
                                               const std::vector<std::string_view>& names) {
  for (const auto& [name, value] : settings.custom_headers) {
    const std::string lower = to_lower_ascii(name);
    bool wanted = false;
    for (std::string_view n : names) wanted |= lower == to_lower_ascii(n);
    if (!wanted) continue;
    std::string_view trimmed = trim_unicode(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string format_balance_amount(std::optional<double> amount) {
  if (!amount) return "-";
  // The tolerance is the machine epsilon of double, so in practice only whole amounts lose their
  // decimals: 12 prints as "12" and 12.5 as "12.50".
  if (std::fabs(*amount - std::trunc(*amount)) < 2.220446049250313e-16) return fmt::format("{:.0f}", *amount);
  return fmt::format("{:.2f}", *amount);
}

// Every key is written even when its value is unknown; absent optionals become null instead of
// being left out.
Json serialize_gateway_balance(const GatewayBalance& b) {
  Json out = Json::object();
  out["available"] = b.available;
  out["provider"] = b.provider;
  out["gatewayKind"] = std::string(gateway_kind_name(b.gateway_kind));
  out["totalGranted"] = optional_number(b.total_granted);
  out["totalUsed"] = optional_number(b.total_used);
  out["totalAvailable"] = optional_number(b.total_available);
  out["unlimited"] = b.unlimited;
  out["currency"] = b.currency ? Json(*b.currency) : Json(nullptr);
  out["expiresAt"] = b.expires_at ? Json(*b.expires_at) : Json(nullptr);
  out["rawSummary"] = b.raw_summary ? Json(*b.raw_summary) : Json(nullptr);
  out["unsupportedReason"] = b.unsupported_reason ? Json(*b.unsupported_reason) : Json(nullptr);
  out["endpointKind"] = b.endpoint_kind;
  out["display"] = b.display;
  return out;
}

// An API key is required up front, even though the user route may end up sending a different
// token.
Result<GatewayBalance> query_gateway_balance(const net::HttpClient& client,
                                             const AiProviderSettings& settings) {
  if (trim_unicode(settings.api_key).empty()) return fail("API Key 尚未配置");
  std::vector<BalanceProbe> probes;
  if (settings.gateway_kind == GatewayKind::Zorv) {
    QY_TRY(url, join_gateway_url(settings.base_url, "/zorv/userProfile"));
    probes.push_back({"ZORV /zorv/userProfile", url});
  } else {
    // This kind gets its token usage route ahead of the shared ones, so a usable answer there
    // spares the other requests.
    if (settings.gateway_kind == GatewayKind::NewApi) {
      QY_TRY(url, join_gateway_url(settings.base_url, "/api/usage/token/"));
      probes.push_back({"NewAPI /api/usage/token/", url});
    }
    QY_TRY(rest, openai_compatible_balance_probes(settings.base_url));
    probes.insert(probes.end(), rest.begin(), rest.end());
  }

  std::vector<std::string> failures;
  std::optional<GatewayBalance> kept;
  for (const BalanceProbe& probe : probes) {
    std::optional<std::string> token, user;
    // The user route can take an account token plus a user id from the custom headers. A dedicated
    // token header wins, and a custom Authorization header is the fallback.
    if (probe.label.find("/api/user/self") != std::string::npos) {
      token = find_gateway_header(settings, {"X-Glimra-NewAPI-Access-Token", "X-NewAPI-Access-Token",
                                             "NewAPI-Access-Token", "NewAPI-User-Token"});
      if (!token) {
        if (auto auth = find_gateway_header(settings, {"Authorization"})) {
          std::string_view t = *auth;
          // The scheme is stripped because "Bearer " is added again when the request is built;
          // otherwise it would appear twice.
          if (t.starts_with("Bearer ") || t.starts_with("bearer ")) t.remove_prefix(7);
          t = trim_unicode(t);
          if (!t.empty()) token = std::string(t);
        }
      }
      user = find_gateway_header(
          settings, {"X-Glimra-NewAPI-User", "X-Glimra-NewAPI-User-ID", "X-NewAPI-User", "X-NewAPI-User-ID",
                     "New-Api-User", "NewAPI-User", "NewAPI-User-ID"});
    }
    // Token and user id only work as a pair here. If either is missing, the request goes out with
    // the API key and no user header.
    const bool user_credentials = token && user;
    net::HttpRequest request = net::HttpRequest::get(probe.url);
    request.header("accept", "application/json, text/plain, */*");
    request.header("Authorization", "Bearer " + (user_credentials ? *token : settings.api_key), true);
    if (user_credentials) request.header("New-Api-User", *user, true);
    // This call also copies the custom headers onto the request, so it has to run before the send.
    if (Status ok = validate_gateway_headers(request, settings); !ok) {
      failures.push_back(ok.error().text());
      continue;
    }
    auto response = client.send(request);
    std::string body;
    if (!response) {
      // Body and decode errors are not recorded as failed requests. They carry on with an empty
      // body and an assumed status of 200, and are judged at the JSON step.
      if (response.error().kind != net::NetworkErrorKind::Body &&
          response.error().kind != net::NetworkErrorKind::Decode) {
        failures.push_back(
            fmt::format("{} 请求失败：{}", probe.label, net::client_error_text(response.error())));
        continue;
      }
    } else {
      body = net::decode_body_text(response->body, response->header("content-type"));
    }
    const long status = response ? response->status : 200;
    // Secrets are replaced in the full body before the snippet is made, because redaction matches
    // whole values and would miss one that had been cut or altered.
    const std::string snippet = compact_response_snippet(redact_gateway_secrets(body, settings));
    if (status < 200 || status > 299) {
      failures.push_back(fmt::format("{} HTTP {}：{}", probe.label, status, snippet));
      continue;
    }
    auto doc = parse_json(body);
    if (!doc) {
      failures.push_back(
          fmt::format("{} JSON 解析失败：{}；响应片段：{}", probe.label, doc.error(), snippet));
      continue;
    }
    GatewayBalance reading = settings.gateway_kind == GatewayKind::Zorv
                                 ? zorv_reading(*doc, settings, probe.label)
                                 : general_reading(*doc, settings, probe.label);
    if (reading.available) return reading;
    failures.push_back(fmt::format("{} 响应中没有可识别的余额字段", probe.label));
    // Later readings overwrite earlier ones, so the last route that returned JSON without a
    // balance is the one kept.
    kept = std::move(reading);
  }
  // A kept reading outranks the failure list: the caller gets a successful Result with `available`
  // false and a reason, and the collected failures are dropped.
  if (kept) return *kept;
  if (settings.gateway_kind == GatewayKind::OpenAiCompatible ||
      settings.gateway_kind == GatewayKind::Custom) {
    return unsupported_record(settings);
  }
  // Reached only by the NewApi and Zorv kinds when no route returned parseable JSON.
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
  return fail(fmt::format("余额查询失败：{}", joined));
}

}  // namespace quillory::ai_gateway
