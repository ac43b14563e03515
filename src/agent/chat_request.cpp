/*
 * Carries one chat turn from decoded arguments to a merged reply. run_agent_chat_request measures
 * the request, then hands it to the wallet route or to agent_chat_http_request, which builds the
 * body, posts it and feeds the answer through a ReplyReader into a ChatReplyAccumulator. The
 * reader cuts event-stream chunks into lines and merges each data payload at once, while other
 * bodies are kept whole and judged after the transfer. Cancelling works through the id set in
 * AgentRuntimeState: cancel_agent_request adds an id, and the running transfer polls that set.
 */
#include "agent/chat_request.h"

#include <fmt/format.h>

#include <limits>

#include "agent/wallet_chat.h"
#include "agent/wallet_tasks.h"
#include "ai_gateway/models.h"
#include "net/http_client.h"
#include "net/network_error.h"
#include "shell/shell.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::agent {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Sticks at the largest value instead of wrapping, so a sum of image sizes can't turn small again.
// The test subtracts from kMax because a + b could itself have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

const char* kCancelledText = "Agent 请求已取消";

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The response's content type as the route reads it: none when it holds anything but tab,
// space and visible ASCII.
std::string content_type_of(const net::HttpResponseHead& head) {
  auto value = head.header("content-type");
  if (!value) return "";
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return "";
  return to_lower_ascii(*value);
}

// What the body of one exchange turns into while it arrives: event-stream lines handled one by
// one, or the whole body kept (a plain reply or an error answer).
class ReplyReader {
 public:
  ReplyReader(const std::string& request_id, AgentRuntimeState& state, ChatReplyAccumulator& reply)
      : request_id_(request_id), state_(state), reply_(reply) {}

  bool on_head(const net::HttpResponseHead& head) {
    status_ = head.status;
    // Only a 2xx answer can stream. An error answer labelled as an event stream is still kept as a
    // body, so that its text can be quoted.
    streaming_ = status_ >= 200 && status_ <= 299 && content_type_of(head).find("text/event-stream") != std::string::npos;
    return true;
  }

  std::expected<void, net::ChunkFailure> on_chunk(std::string_view chunk) {
    if (!streaming_) {
      // Plain replies get 64 MiB, error answers 1 MiB. Running over is a failure for a reply,
      // which is useless when cut, but only an early end for an error answer. body_ never grows
      // past the cap, so the subtraction below can't wrap.
      const size_t cap = status_ >= 200 && status_ <= 299 ? kMaxPlainBodyBytes : 1u << 20;
      if (body_.size() + chunk.size() > cap) {
        if (status_ < 200 || status_ > 299) {
          // An error answer needs no more than its beginning.
          body_.append(chunk.substr(0, cap - body_.size()));
          return net::stop_reading();
        }
        failure_ = Error::failed(
            fmt::format("读取 Agent API 响应失败：响应超过 {} MiB 上限，已停止读取", kMaxPlainBodyBytes >> 20));
        return net::stop_reading();
      }
      body_.append(chunk);
      return {};
    }
    // Chunks break anywhere, so line_ carries the unfinished line from one call to the next. With
    // "data: {}\nda" the first pass handles "data: {}" and clears line_, the second keeps "da" and
    // waits for more.
    size_t start = 0;
    while (start < chunk.size()) {
      const size_t nl = chunk.find('\n', start);
      const std::string_view piece = chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line_.size() + piece.size() > kMaxStreamLineBytes) {
        failure_ = Error::failed(
            fmt::format("读取 Agent 流失败：事件流的一行超过 {} MiB 上限，已停止读取", kMaxStreamLineBytes >> 20));
        return net::stop_reading();
      }
      line_.append(piece);
      if (nl == std::string_view::npos) break;
      // line_ keeps its text when reading stops here; finish_stream relies on done_ and failure_
      // not to handle that line a second time.
      if (!handle_line()) return net::stop_reading();
      line_.clear();
      start = nl + 1;
    }
    return {};
  }

  // After the transfer: the rest of a stream without a line end is its last line.
  void finish_stream() {
    if (streaming_ && !done_ && !failure_ && !line_.empty()) handle_line();
  }

  bool streaming() const { return streaming_; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // False ends the reading (the end of the stream, a cancel or a failure).
  bool handle_line() {
    if (done_) return false;
    std::string_view line = line_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (state_.is_cancelled(request_id_)) {
      failure_ = Error::cancelled(kCancelledText);
      return false;
    }
    // The check needs the whole line: a character of several bytes may be split between two
    // chunks, and each half alone would look invalid.
    if (!valid_utf8(line)) {
      failure_ = Error::failed("读取 Agent 流失败：事件流的一行不是有效的 UTF-8 文本");
      return false;
    }
    std::string_view t = trim_unicode(line);
    // Blank lines, comments and other fields such as "event:" are passed over without ending the
    // stream.
    if (!t.starts_with("data:")) return true;
    std::string_view payload = trim_unicode(t.substr(5));
    if (payload == "[DONE]") {
      done_ = true;
      return false;
    }
    if (payload.empty()) return true;
    if (Status merged = reply_.merge_stream_payload(payload); !merged) {
      failure_ = std::move(merged).error();
      return false;
    }
    return true;
  }

  const std::string& request_id_;
  AgentRuntimeState& state_;
  ChatReplyAccumulator& reply_;
  long status_ = 0;
  bool streaming_ = false;
  bool done_ = false;
  std::string line_;
  std::string body_;
  std::optional<Error> failure_;
};

}  // namespace

Result<AgentOpenAiChatRequest> decode_chat_request(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AgentOpenAiChatRequest"));
  AgentOpenAiChatRequest out;
  QY_TRY(id, json::field<std::string>(v, "requestId", json::to_string));
  out.request_id = std::move(id);
  auto array = [](const Json& value) -> Result<Json> {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    return value;
  };
  QY_TRY(messages, json::field<Json>(v, "messages", array));
  out.messages = std::move(messages);
  QY_TRY(tools, json::optional_field<Json>(v, "tools", array));
  if (tools) out.tools = std::move(*tools);
  // A null toolChoice counts as absent, so the body builder falls back to "auto".
  if (auto it = v.find("toolChoice"); it != v.end() && !it->is_null()) out.tool_choice = *it;
  QY_TRY(effort, json::optional_field<std::string>(v, "reasoningEffort", json::to_string));
  out.reasoning_effort = std::move(effort);
  QY_TRY(stream, json::optional_field<bool>(v, "stream", json::to_bool));
  out.stream = stream.value_or(false);
  QY_TRY(model, json::optional_field<std::string>(v, "model", json::to_string));
  out.model = std::move(model);
  return out;
}

uint64_t estimate_data_url_bytes(std::string_view url) {
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return url.size();
  const std::string_view header = url.substr(0, comma);
  // Data without base64 is counted as it stands: "data:text/plain,abc" gives 19 - 15 - 1 = 3.
  if (header.empty() || to_lower_ascii(header).find(";base64") == std::string::npos) return url.size() - comma - 1;
  const std::string_view payload = trim_unicode(url.substr(comma + 1));
  const uint64_t n = payload.size();
  // Four base64 characters carry three bytes, less one for each "=" at the end. A payload of 8
  // characters ending in "==" gives 8 * 3 / 4 = 6, minus 2 = 4. The product is capped, so a huge
  // length can't wrap to a small estimate.
  const uint64_t product = n > kMax / 3 ? kMax : n * 3;
  uint64_t estimate = product / 4;
  const uint64_t padding = payload.ends_with("==") ? 2 : payload.ends_with("=") ? 1 : 0;
  return estimate > padding ? estimate - padding : 0;
}

Status scan_vision_image_parts(const Json& node, ChatRequestStats& stats) {
  if (node.is_array()) {
    for (const Json& element : node) QY_CHECK(scan_vision_image_parts(element, stats));
    return {};
  }
  if (!node.is_object()) return {};
  auto type = node.find("type");
  auto image = node.find("image_url");
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url" &&
      image != node.end() && image->is_object()) {
    auto url = image->find("url");
    if (url != image->end() && url->is_string()) {
      ++stats.vision_image_count;
      const std::string& text = url->get_ref<const std::string&>();
      if (text.size() >= 11 && text.starts_with("data:image/")) {
        const uint64_t estimate = estimate_data_url_bytes(text);
        stats.inline_image_bytes = saturating_add(stats.inline_image_bytes, estimate);
        // The limit itself is allowed. 3495256 base64 characters without padding estimate to
        // 2621442 bytes and are refused; with "==" at the end they come to 2621440 and pass.
        if (estimate > kMaxInlineImageBytes) return fail(Error::invalid_arguments("单张图片附件超过 2.5 MB，请压缩后重试。"));
      }
    }
  }
  // Descends into all members, also those of an image part just counted, so parts nested in other
  // objects are found. The first refusal ends the whole scan.
  for (const auto& [key, value] : node.items()) QY_CHECK(scan_vision_image_parts(value, stats));
  return {};
}

Result<ChatRequestStats> measure_chat_request(const AgentOpenAiChatRequest& request) {
  ChatRequestStats stats;
  Json measured = Json::object();
  measured["messages"] = request.messages;
  measured["tools"] = request.tools;
  measured["model"] = request.model ? Json(*request.model) : Json(nullptr);
  // dump throws on strings that are not valid UTF-8; here that becomes an ordinary failure.
  try {
    stats.request_bytes = measured.dump().size();
  } catch (const std::exception& e) {
    return fail(fmt::format("Chat 请求体序列化失败：{}", e.what()));
  }
  stats.message_count = request.messages.size();
  for (const Json& message : request.messages) QY_CHECK(scan_vision_image_parts(message, stats));
  return stats;
}

bool is_wallet_provider(std::string_view provider) {
  return provider.size() == std::string_view(kWalletProviderId).size() && to_lower_ascii(provider) == kWalletProviderId;
}

Result<Json> build_chat_completion_body(const AgentOpenAiChatRequest& request,
                                        const ai_gateway::AiProviderSettings& access) {
  if (trim_unicode(access.api_key).empty()) return fail(Error::invalid_arguments("请先在 Agent 设置中填写 API Key"));
  std::string model = request.model ? std::string(trim_unicode(*request.model)) : std::string();
  // An empty model or the word "default" in any case means the one from the settings. The
  // emptiness check comes after normalising, so a name that normalises to nothing is refused too.
  if (model.empty() || to_lower_ascii(model) == "default") model = std::string(trim_unicode(access.model));
  model = normalize_api_model(model);
  if (model.empty()) return fail(Error::invalid_arguments("请先在 Agent 设置中填写模型"));
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = request.messages;
  body["stream"] = request.stream;
  // tool_choice goes along only with tools, since OpenAI's API refuses it on its own.
  if (!request.tools.empty()) {
    body["tools"] = request.tools;
    body["tool_choice"] = request.tool_choice ? *request.tool_choice : Json("auto");
  }
  if (request.reasoning_effort) {
    const std::string effort = to_lower_ascii(trim_unicode(*request.reasoning_effort));
    // Other words are dropped without an error: " High " is sent as "high", while "minimal" isn't
    // sent at all.
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" || effort == "max")
      body["reasoning_effort"] = effort;
  }
  return body;
}

Result<AgentChatResult> agent_chat_http_request(const ai_gateway::AiProviderSettings& access,
                                                const AgentOpenAiChatRequest& request, AppContext& app,
                                                AgentRuntimeState& state, const StreamEventSink& sink) {
  QY_TRY(body, build_chat_completion_body(request, access));
  // Clears a cancel left under the same id; otherwise should_abort would end this transfer at its
  // first check.
  state.forget_cancel(request.request_id);

  QY_TRY(built, net::build_blocking_client(app.data_dir, std::nullopt, kChatTimeoutSecs));
  net::ClientOptions options = built.options();
  // A cancel ends the transfer at any stage, also while the head is awaited.
  const std::string& id = request.request_id;
  // Captures state and id by reference, which holds because the client lives only inside this
  // call.
  options.should_abort = [&state, &id] { return state.stopping() || state.is_cancelled(id); };
  net::HttpClient client(std::move(options));

  QY_TRY(url, ai_gateway::join_gateway_url(access.base_url, "/v1/chat/completions"));
  net::HttpRequest http = net::HttpRequest::post_json(std::move(url), dump_json(body));
  http.headers.insert(http.headers.begin(), net::HttpHeader{"Authorization", "Bearer " + access.api_key, true});
  QY_CHECK(ai_gateway::validate_gateway_headers(http, access));

  ChatReplyAccumulator reply(request.request_id, sink);
  ReplyReader reader(request.request_id, state, reply);
  auto sent = client.send_streaming(
      http, [&](const net::HttpResponseHead& head) { return reader.on_head(head); },
      [&](std::string_view chunk) { return reader.on_chunk(chunk); });
  // The reader's own failure goes first, because it names the exact cause, such as an overlong
  // line or a payload that is no JSON.
  if (reader.failure()) return fail(*reader.failure());
  if (!sent) {
    const net::NetworkError& e = sent.error();
    if (e.cancelled) return fail(Error::cancelled(kCancelledText));
    // Status 0 means no response head came, so the request itself failed. The later branches tell
    // a broken stream from a broken plain reply.
    if (reader.status() == 0)
      return fail(net::network_failure(e, "Agent API 请求失败：" + net::describe_network_error(e)));
    if (reader.streaming())
      return fail(net::network_failure(e, "读取 Agent 流失败：" + net::describe_network_error(e)));
    if (reader.status() >= 200 && reader.status() <= 299)
      return fail(net::network_failure(e, "读取 Agent API 响应失败：" + net::describe_network_error(e)));
    // An error answer whose body broke off: what came is what is quoted.
  }
  const long status = reader.status();
  if (status < 200 || status > 299) {
    if (status == 413) {
      log_info("agent", "Agent provider rejected request with HTTP 413");
      return fail("发送内容过大，请减少附件数量或稍后重试。");
    }
    // Redaction runs on the full body before it is compacted, so secrets are looked for in the
    // text as it came.
    const std::string snippet = ai_gateway::compact_response_snippet(
        ai_gateway::redact_gateway_secrets(sanitize_utf8(reader.body()), access));
    return fail(fmt::format("Agent API HTTP {}：{}", net::http_status_text(status), snippet));
  }
  if (reader.streaming()) {
    // The last line may lack its line end and is handled only now, so it can still bring a failure
    // of its own.
    reader.finish_stream();
    if (reader.failure()) return fail(*reader.failure());
  } else {
    QY_CHECK(reply.merge_response_body(sanitize_utf8(reader.body())));
  }
  state.forget_cancel(request.request_id);
  AgentChatResult result = reply.finish();
  // Sent after the last text piece, and only on success; a failure reaches the caller as the
  // returned error.
  if (sink) sink(Json{{"requestId", request.request_id}, {"kind", "completed"}});
  return result;
}

Result<AgentChatResult> run_agent_chat_request(AgentRuntimeState& state, AppContext& app,
                                               const AgentOpenAiChatRequest& request) {
  // Measuring comes before the route is picked, so an oversized inline image is refused for the
  // wallet too. A large request is merely logged and still goes out.
  QY_TRY(stats, measure_chat_request(request));
  if (stats.request_bytes > kRequestSizeWarningBytes) {
    log_info("agent", "Chat request size warning: requestBytes={} messageCount={} visionImageCount={} inlineImageBytes={}",
             stats.request_bytes, stats.message_count, stats.vision_image_count, stats.inline_image_bytes);
  }
  const AgentSettingsStored settings = load_agent_settings(app);
  const std::string provider = effective_provider_id(settings.api_provider, settings.provider);
  if (is_wallet_provider(trim_unicode(provider))) return run_wallet_chat_route(state, app, request, settings);
  const ai_gateway::AiProviderSettings access = resolve_agent_api_config(settings);
  try {
    return agent_chat_http_request(access, request, app, state, shell_event_sink(app));
  } catch (const std::exception& e) {
    return fail(fmt::format("Agent API 后台任务失败：{}", e.what()));
  }
}

Status cancel_agent_request(AgentRuntimeState& state, AppContext& app, const std::string& request_id) {
  const int64_t now = state.now_ms();
  // The id is marked first, which stops an HTTP transfer at its next check. The task id is then
  // copied out, so the remote cancel starts after access to the map has ended. A request without a
  // wallet task needs nothing more.
  if (!state.cancelled_request_ids.with([&](CancelSet& set) { set.add(request_id, now); }))
    return fail("Agent cancellation lock poisoned");
  std::optional<std::string> task_id;
  state.wallet_task_ids.with([&](std::map<std::string, std::string>& map) {
    if (auto it = map.find(request_id); it != map.end()) task_id = it->second;
  });
  if (task_id) start_wallet_task_cancel(app, *task_id);
  return {};
}

StreamEventSink shell_event_sink(AppContext& app) {
  // The sink keeps the raw shell pointer, so the shell must outlive it. Without a shell the
  // payloads are dropped.
  shell::Shell* sh = app.shell;
  return [sh](const Json& payload) {
    if (sh) sh->emit(kAgentStreamEvent, payload);
  };
}

Result<AgentRuntimeState*> agent_state_of(AppContext& app) {
  AgentRuntimeState* state = app.shell ? app.shell->states().try_get<AgentRuntimeState>() : nullptr;
  if (!state) return fail("Agent 运行状态不可用");
  return state;
}

}  // namespace quillory::agent
