/*
 * Checks whether the local Ollama server has a model, launches that server and reports progress to
 * the windows. The installed check fetches the server's list and compares names in one normalised
 * form, so case and an omitted tag don't matter. Launching and checking are independent: a
 * successful launch doesn't mean that the server answers yet.
 */
#include "ai_gateway/ollama.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "net/http_client.h"
#include "shell/shell.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::ai_gateway {
namespace {

constexpr std::string_view kServiceMissing =
    "未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。";

}  // namespace

std::string default_local_vision_model(std::optional<std::string_view> name) {
  std::string_view trimmed = name ? trim(*name) : std::string_view{};
  return trimmed.empty() ? std::string(kDefaultLocalVisionModel) : std::string(trimmed);
}

std::string normalize_ollama_model_name(std::string_view name) {
  // " Qwen2.5VL " becomes "qwen2.5vl:latest", while "qwen2.5vl:3b" keeps its tag, so these two
  // don't match.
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
    // Malformed entries are passed over, so one bad entry doesn't hide the others.
    if (it == entry.end() || !it->is_string()) continue;
    if (normalize_ollama_model_name(it->get_ref<const std::string&>()) == wanted) return true;
  }
  return false;
}

Result<bool> ollama_model_installed(std::string_view base_url, std::string_view model) {
  // The limit is kept in milliseconds but passed in seconds: 8000 / 1000 = 8. This first client
  // only supplies its options; the one that sends is built from them with the body limit added.
  QY_TRY(built, net::build_direct_client(kOllamaListTimeoutMs / 1000));
  net::ClientOptions options = built.options();
  options.max_body_bytes = kOllamaListMaxBytes;
  const net::HttpClient client(std::move(options));
  auto response = client.send(net::HttpRequest::get(std::string(base_url) + "/api/tags"));
  if (!response) {
    // The client's own wording, without the local address.
    net::NetworkError error = std::move(response).error();
    error.url.clear();
    const bool answered =
        error.kind == net::NetworkErrorKind::Body || error.kind == net::NetworkErrorKind::Decode;
    // Without any answer the user is told to install and start Ollama. Once an answer has begun
    // the server evidently runs, so the text speaks of reading the list instead.
    if (!answered) return fail(net::network_failure(error, fmt::format("{} 原因：{}", kServiceMissing, net::client_error_text(error))));
    return fail(net::network_failure(error, fmt::format("读取 Ollama 模型列表失败：{}", net::client_error_text(error))));
  }
  const std::string text = net::decode_body_text(response->body, response->header("content-type"));
  if (response->status < 200 || response->status > 299) {
    return fail(
        fmt::format("读取 Ollama 模型列表失败 HTTP {}：{}", net::http_status_text(response->status), text));
  }
  auto doc = parse_json(text);
  if (!doc) return fail(fmt::format("解析 Ollama 模型列表失败：{}；原始返回：{}", doc.error(), text));
  if (doc->is_object()) {
    auto it = doc->find("models");
    // False means that the server gave a proper list without the model; an answer of another shape
    // is an error, never false.
    if (it != doc->end() && it->is_array()) return ollama_models_contain(*it, model);
  }
  return fail(fmt::format("Ollama 模型列表格式异常：{}", dump_json(*doc)));
}

Status start_ollama_serve() {
  // Detached: the server is init's child from the start, never our zombie, and outlives us.
  if (int err = start_detached(ChildSpec{{"ollama", "serve"}, std::nullopt}); err != 0)
    return fail(Error::io(err, fmt::format("{} 尝试启动失败：ollama: {}", kServiceMissing, os_error_text(err))));
  return {};
}

Json local_vision_progress_payload(std::string_view stage, std::string_view message,
                                   std::optional<std::string_view> file, uint64_t loaded, uint64_t total,
                                   double progress) {
  Json payload = Json::object();
  payload["stage"] = std::string(stage);
  payload["message"] = std::string(message);
  // An absent file is sent as null, so the payload has the same keys every time.
  payload["file"] = file ? Json(std::string(*file)) : Json(nullptr);
  payload["loaded"] = loaded;
  payload["total"] = total;
  // std::clamp would let NaN through, since its comparisons are all false, so NaN is caught first.
  // 130 is sent as 100, and -5 as 0.
  payload["progress"] = std::isnan(progress) ? Json(nullptr) : Json(std::clamp(progress, 0.0, 100.0));
  return payload;
}

void emit_local_vision_progress(shell::Shell* shell, std::string_view stage, std::string_view message,
                                std::optional<std::string_view> file, uint64_t loaded, uint64_t total,
                                double progress) {
  if (!shell) return;
  shell->emit(kLocalVisionProgressEvent,
              local_vision_progress_payload(stage, message, file, loaded, total, progress));
}

}  // namespace quillory::ai_gateway
