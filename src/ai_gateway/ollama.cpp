#include "ai_gateway/ollama.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/text.h"

namespace quillory::ai_gateway {
namespace {

constexpr std::string_view kServiceMissing =
    "未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。";

struct Reason {
  long status;
  std::string_view text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string_view reason_phrase(long status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "<unknown status code>";
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string default_local_vision_model(std::optional<std::string_view> name) {
  std::string_view trimmed = name ? trim(*name) : std::string_view{};
  return trimmed.empty() ? std::string(kDefaultLocalVisionModel) : std::string(trimmed);
}

std::string normalize_ollama_model_name(std::string_view name) {
  std::string out = to_lower_ascii(trim(name));
  if (out.find(':') == std::string::npos) out += ":latest";
  return out;
}

bool ollama_models_contain(const Json& entries, std::string_view model) {
  if (!entries.is_array()) return false;
  const std::string wanted = normalize_ollama_model_name(model);
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) continue;
    if (normalize_ollama_model_name(it->get_ref<const std::string&>()) == wanted) return true;
  }
  return false;
}

Result<bool> ollama_model_installed(std::string_view base_url, std::string_view model) {
  ensure_curl_global();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("初始化直连网络客户端失败：builder error");

  const std::string url = std::string(base_url) + "/api/tags";
  std::string body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quillory");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kOllamaListTimeoutMs);
  // An empty proxy switches every proxy off, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // The client's own wording, without the request address.
    if (status == 0) {
      return fail(
          fmt::format("{} 原因：error sending request: {}", kServiceMissing, curl_easy_strerror(code)));
    }
    return fail(fmt::format("读取 Ollama 模型列表失败：request or response body error: {}",
                            curl_easy_strerror(code)));
  }

  const std::string text = sanitize_utf8(body);
  if (status < 200 || status > 299) {
    return fail(fmt::format("读取 Ollama 模型列表失败 HTTP {} {}：{}", status, reason_phrase(status), text));
  }
  auto doc = parse_json(text);
  if (!doc) return fail(fmt::format("解析 Ollama 模型列表失败：{}；原始返回：{}", doc.error(), text));
  if (doc->is_object()) {
    auto it = doc->find("models");
    if (it != doc->end() && it->is_array()) return ollama_models_contain(*it, model);
  }
  return fail(fmt::format("Ollama 模型列表格式异常：{}", dump_json(*doc)));
}

std::string configured_ollama_base_url() {
  const char* url = std::getenv("QUILLORY_OLLAMA_URL");
  return url && *url ? std::string(url) : std::string("http://127.0.0.1:11434");
}

}  // namespace quillory::ai_gateway
