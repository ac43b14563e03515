/*
 * Fetches a gateway's model ids over HTTP and turns them into a connection test or a list of
 * vision models. Fetching runs in stages (key, address, headers, sending, status, JSON, ids), and
 * the first stage that fails ends it with its own error text. The connection test is that same
 * fetch plus a count, so it needs no request of its own.
 */
#include "ai_gateway/models.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/text.h"

namespace quillory::ai_gateway {

// Collects code points into `word` and joins finished words with one blank. Blanks at either end
// vanish because flushing an empty word does nothing: " a \n b " gives "a b".
std::string compact_response_snippet(std::string_view text) {
  std::string joined;
  std::string word;
  const std::string clean = sanitize_utf8(text);
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (size_t i = 0; i < clean.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(clean, i, cp);
    // A length of 0 would leave `i` in place and loop forever.
    if (len == 0) len = 1;
    std::string_view piece = std::string_view(clean).substr(i, len);
    if (trim_unicode(piece).empty()) {
      flush();
    } else {
      word += piece;
    }
    i += len;
  }
  flush();
  return utf8_prefix(joined, 240);
}

Result<std::vector<std::string>> list_gateway_models(const net::HttpClient& client,
                                                     const AiProviderSettings& settings) {
  if (trim_unicode(settings.api_key).empty()) return fail("API Key 尚未配置");
  QY_TRY(address, join_gateway_url(settings.base_url, "/v1/models"));
  net::HttpRequest request = net::HttpRequest::get(address);
  request.header("Authorization", "Bearer " + settings.api_key, true);
  QY_CHECK(validate_gateway_headers(request, settings));
  auto response = client.send(request);
  std::string body;
  if (!response) {
    // Body and Decode errors arise once an answer has begun, so they are reported as an unreadable
    // list, not as a failed request.
    if (response.error().kind != net::NetworkErrorKind::Body &&
        response.error().kind != net::NetworkErrorKind::Decode) {
      return fail(net::network_failure_after(response.error(), "模型列表请求失败："));
    }
    return fail(net::network_failure_after(response.error(), "模型列表 JSON 解析失败："));
  }
  body = net::decode_body_text(response->body, response->header("content-type"));
  if (response->status < 200 || response->status > 299) {
    // Redaction comes before shortening: a secret cut at the 240 limit would no longer match and
    // its first part would show.
    return fail(fmt::format("模型列表 HTTP {}：{}", response->status,
                            compact_response_snippet(redact_gateway_secrets(body, settings))));
  }
  auto doc = parse_json(body);
  if (!doc) return fail(doc.error().with_prefix("模型列表 JSON 解析失败："));
  const Json* array = nullptr;
  if (doc->is_array()) {
    array = &*doc;
  } else if (doc->is_object()) {
    // `data` wins when both are arrays; a `data` of another type still lets `models` be tried.
    if (const Json* data = json::find(*doc, "data"); data && data->is_array()) {
      array = data;
    } else if (const Json* models = json::find(*doc, "models"); models && models->is_array()) {
      array = models;
    }
  }
  if (!array) return fail("模型列表缺少 data/models 数组");
  std::vector<std::string> ids;
  for (const Json& element : *array) {
    const Json* candidate = nullptr;
    if (element.is_string()) {
      candidate = &element;
    } else if (element.is_object()) {
      candidate = json::find(element, "id");
      // `name` counts only when there is no `id`: {"id": 7, "name": "x"} is skipped.
      if (!candidate) candidate = json::find(element, "name");
    }
    if (!candidate || !candidate->is_string()) continue;
    std::string_view id = trim_unicode(candidate->get_ref<const std::string&>());
    if (!id.empty()) ids.emplace_back(id);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b.
  std::stable_sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<GatewayConnectionTest> test_gateway_connection(const net::HttpClient& client,
                                                      const AiProviderSettings& settings) {
  // An empty list is still a success, reported with 0 models.
  QY_TRY(ids, list_gateway_models(client, settings));
  GatewayConnectionTest test;
  test.gateway_kind = settings.gateway_kind;
  test.provider = settings.provider;
  test.model_count = ids.size();
  test.message = fmt::format("连接成功，读取到 {} 个模型", ids.size());
  test.endpoint_kind = fmt::format("{} /v1/models", gateway_kind_label(settings.gateway_kind));
  return test;
}

Json serialize_connection_test(const GatewayConnectionTest& test) {
  Json out = Json::object();
  out["ok"] = test.ok;
  out["gatewayKind"] = std::string(gateway_kind_name(test.gateway_kind));
  out["provider"] = test.provider;
  out["modelCount"] = test.model_count;
  out["message"] = test.message;
  out["endpointKind"] = test.endpoint_kind;
  return out;
}

std::vector<std::string> filter_vision_models(const std::vector<std::string>& ids) {
  static constexpr std::string_view kMarkers[] = {
      "qwen3-vl", "qwen2.5-vl",  "qwen2-vl",     "qvq",          "qwen3-omni", "glm-4.1v", "glm-4.5v",
      "glm-v",    "deepseek-vl", "deepseek-ocr", "paddleocr-vl", "step3",      "vision"};
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    const std::string lower = to_lower_ascii(id);
    for (std::string_view m : kMarkers) {
      if (lower.find(m) != std::string::npos) {
        out.push_back(id);
        // One matching marker is enough; going on could add the same id twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace quillory::ai_gateway
