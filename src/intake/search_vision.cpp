/*
 * Asks a vision model, behind a remote gateway or on an Ollama server, to describe a reference
 * image, and turns the answer into search tags. Both routes end in parse_ai_tags_json() and
 * usable(), so a success carries a query that is not blank. The rest gets the local route ready:
 * it checks for the model, starts the server if the check fails, and pulls the model while
 * reporting progress. The calls block their thread, including a fixed wait after each start of the
 * server. Nothing is kept here between calls.
 */
#include "intake/search_vision.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "ai_gateway/ai_gateway_config.h"
#include "ai_gateway/ai_requests.h"
#include "ai_gateway/endpoint.h"
#include "ai_gateway/ollama.h"
#include "generation/vision_config.h"
#include "media/media_cache.h"
#include "media/reference_images.h"
#include "net/http_client.h"
#include "support/data_url.h"
#include "support/base64.h"
#include "support/text.h"

namespace quillory::intake {
namespace {

// Serves two failures: a pull that cannot begin, and a model list that stays out of reach after
// the pull.
constexpr std::string_view kServiceMissing =
    "未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。";
constexpr std::string_view kNoSilentInstall = "当前仅支持在 Windows 上通过 winget 静默安装 Ollama。";

constexpr std::string_view kSystemPrompt =
    "你是视觉检索标签生成器。你的输出会直接用于网络搜图和用户可编辑标签，只能返回一个严格 JSON 对象。";
// Ends with the label for the user's own words, so vision_hint_text() has to follow directly. The
// field names asked for here are keys that parse_ai_tags_json() reads; a renamed field would be
// lost there.
constexpr std::string_view kRemotePrompt =
    "请根据参考图做图片检索标签识别，只输出严格 JSON 对象，不要 Markdown，不要解释。JSON "
    "字段：subject=图片里最主要的东西，必须是具体物件/空间/人物/建筑/平面视觉等；style=图片风格，"
    "无法判断则为空字符串；materials=材质标签数组；colors=色彩标签数组；composition=构图/光线/"
    "关键元素标签数组；tags=最终用于搜图的 4-8 个短标签，第一项必须是 subject，第二项优先是 "
    "style，不要写“设计”“图片”“参考图”这类泛词；query=把 tags 组合成一行适合网络搜图的简体中文关键词。"
    "只有画面明显是文字排版、广告、展览视觉或印刷物时，subject 才能写海报/平面海报。用户补充：";
// Goes out as the only message, without the system prompt, and also ends with the label for the
// hint.
constexpr std::string_view kLocalPrompt =
    "请识别参考图并返回严格 JSON，不要 Markdown，不要解释。字段：subject=图片里最主要的具体东西；"
    "style=图片风格；materials=材质数组；colors=色彩数组；composition=构图/光线/关键元素数组；"
    "tags=4-8 个中文短标签，第一项必须是 subject，第二项优先是 style；query=把 tags "
    "组合成适合网络搜图的一行中文关键词。不要把所有图都说成海报，只有画面明显是文字排版/广告/"
    "印刷物才写海报。用户补充：";

// Separates a failure while the answer was being read from one before it, such as a refused
// connection, so that callers can word the two differently.
bool read_failure(const net::NetworkError& error) {
  return error.kind == net::NetworkErrorKind::Body || error.kind == net::NetworkErrorKind::Decode;
}

// Takes over the options of the direct client and changes only the byte cap, so the other settings
// stay those of build_direct_client().
Result<net::HttpClient> capped_direct_client(uint64_t timeout_secs, uint64_t max_bytes) {
  QY_TRY(built, net::build_direct_client(timeout_secs));
  net::ClientOptions options = built.options();
  options.max_body_bytes = max_bytes;
  return net::HttpClient(std::move(options));
}

// Callers append paths that begin with "/", so trailing slashes are removed to keep the joined
// address from having two in a row.
std::string base_of(const AppContext& app) {
  std::string base(trim(app.config<ai_gateway::AiGatewayConfig>().ollama_base_url));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A missing type counts as no image. Only the start is compared, so "Image/PNG; q=1" passes.
bool is_image_content_type(const std::optional<std::string>& type) {
  if (!type) return false;
  std::string lower = to_lower_ascii(trim(*type));
  return lower.starts_with("image/");
}

// The Base64 payload the local model takes, from a data URL or a web address.
Result<std::string> local_image_payload(std::string_view source) {
  // The result can still be a web address, so both forms are handled below.
  QY_TRY(image, media::image_source_to_data_url(source));
  if (image.size() > 10 && image.starts_with("data:image/")) {
    auto split = split_data_url(image);
    if (!split) return fail("本地图像 data URL 格式不正确");
    // The local model takes bare Base64, so only the payload of the data URL is passed on.
    return std::string(trim(split->payload));
  }
  if (image.starts_with("http://") || image.starts_with("https://")) {
    // The local request carries the image bytes themselves, so a web image is fetched here, under
    // its own time and size limits.
    QY_TRY(client, capped_direct_client(kReferenceFetchTimeoutSecs, kReferenceMaxBytes));
    auto response = client.send(net::HttpRequest::get(image).header("Accept", "image/*,*/*;q=0.8"));
    if (!response) {
      const std::string cause = net::client_error_text(response.error());
      if (read_failure(response.error())) return fail(fmt::format("读取远程参考图内容失败：{}", cause));
      return fail(fmt::format("读取远程参考图失败：{}", cause));
    }
    // An error page or a login form is no picture: only an image answer goes to the model.
    if (response->status < 200 || response->status > 299) {
      return fail(fmt::format("读取远程参考图失败：HTTP {}", net::http_status_text(response->status)));
    }
    const auto type = response->header("content-type");
    if (!is_image_content_type(type)) {
      return fail(fmt::format("远程参考图不是图片：{}", type ? sanitize_utf8(*type) : "没有 Content-Type"));
    }
    return encode_base64(response->body);
  }
  return fail("参考图无法转换为本地大模型需要的 Base64 图片");
}

// parse_ai_tags_json() reports no errors, so this is where an answer without a query becomes one,
// in the caller's wording.
Result<VisionSearchTags> usable(VisionSearchTags tags, std::string_view empty_text) {
  if (trim_unicode(tags.query).empty()) return fail(std::string(empty_text));
  return tags;
}

void pause_for_server() { std::this_thread::sleep_for(std::chrono::milliseconds(kOllamaStartWaitMs)); }

// The first check, and when it fails a start of the server and a second check.
Result<bool> check_with_start(const AppContext& app, const std::string& model, bool announce_start,
                              std::string* first_error = nullptr) {
  auto first = ai_gateway::ollama_model_installed(base_of(app), model);
  // A Result holding false also returns here: the server answered and does not list the model, so
  // starting it would change nothing. Only a failed check goes on.
  if (first) return first;
  // Saved now because the second check returns an error of its own, and a caller may want to show
  // both.
  if (first_error) *first_error = first.error().text();
  if (announce_start) {
    ai_gateway::emit_local_vision_progress(app.shell, "starting", "正在尝试启动 Ollama 服务", model, 0, 100, 3);
  }
  (void)ai_gateway::start_ollama_serve();
  // The result of the start is ignored; after the wait the second check alone decides.
  pause_for_server();
  return ai_gateway::ollama_model_installed(base_of(app), model);
}

// A missing, negative, fractional or non-numeric value gives 0, which next_pull_progress() treats
// as an unknown size.
uint64_t unsigned_field(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

}  // namespace

// The prompts end in a label for this text, so an absent or blank hint is written out as 无
// ("none") instead of leaving the label open.
std::string vision_hint_text(std::optional<std::string_view> hint) {
  std::string_view trimmed = hint ? trim_unicode(*hint) : std::string_view{};
  return trimmed.empty() ? std::string("无") : std::string(trimmed);
}

Result<VisionSearchTags> describe_image_for_search(const AppContext& app, std::string_view image_source,
                                                   std::optional<std::string_view> hint, const Json& api_config) {
  // Owns its text, because send_ai_post() is given only a view of it. A blank value counts as no
  // proxy.
  std::optional<std::string> proxy;
  if (api_config.is_object()) {
    if (auto value = json::get_string(api_config, "proxy")) {
      std::string trimmed(trim_unicode(*value));
      if (!trimmed.empty()) proxy = std::move(trimmed);
    }
  }
  QY_TRY(settings, generation::parse_ai_api_config(app, api_config.is_object() ? api_config : Json::object()));
  // The key, the model and the address are checked before the image is loaded, so a missing
  // setting is reported without any work on the image.
  if (trim_unicode(settings.api_key).empty()) return fail("请先配置可用于 Vision 的 Agent API Key，才能按参考图收图");
  if (trim_unicode(settings.model).empty()) return fail("请先配置可用于 Vision 的模型，才能按参考图收图");
  QY_TRY(address, ai_gateway::join_gateway_url(settings.base_url, "/v1/chat/completions"));
  QY_TRY(image, media::image_source_to_data_url(image_source));

  Json image_part = Json::object();
  image_part["type"] = "image_url";
  image_part["image_url"] = Json{{"url", image}, {"detail", "high"}};
  Json text_part = Json::object();
  text_part["type"] = "text";
  text_part["text"] = std::string(kRemotePrompt) + vision_hint_text(hint);
  Json system = Json::object();
  system["role"] = "system";
  system["content"] = std::string(kSystemPrompt);
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = Json::array({std::move(image_part), std::move(text_part)});
  Json body = Json::object();
  body["model"] = settings.model;
  body["messages"] = Json::array({std::move(system), std::move(user)});
  body["temperature"] = 0.2;
  body["top_p"] = 0.7;
  body["max_tokens"] = 320;
  // Without streaming the answer is one JSON document, which the single parse_json() below relies
  // on.
  body["stream"] = false;

  ai_gateway::AiRequestOptions options;
  options.timeout_secs = kRemoteVisionTimeoutSecs;
  options.single_attempt = false;
  options.max_response_bytes = kModelAnswerMaxBytes;
  QY_TRY(answer, ai_gateway::send_ai_post(app.data_dir, address, settings.api_key, body,
                                          proxy ? std::optional<std::string_view>(*proxy) : std::nullopt,
                                          settings.custom_headers, options));
  auto doc = parse_json(answer);
  if (!doc) {
    // The quoted answer might echo parts of the request, so it goes through
    // redact_gateway_secrets() with the settings first.
    return fail(fmt::format("解析 Vision 响应失败：{}；原始返回：{}", doc.error(),
                            ai_gateway::redact_gateway_secrets(answer, settings)));
  }
  // Points into doc, which must stay alive until the text is parsed. Each level is tested because
  // an error answer can be valid JSON and still lack these fields.
  const Json* content = nullptr;
  if (const Json* choices = json::find(*doc, "choices"); choices && choices->is_array() && !choices->empty()) {
    const Json& first = choices->front();
    if (const Json* message = json::find(first, "message"); message && message->is_object()) {
      content = json::find(*message, "content");
    }
  }
  if (!content || !content->is_string()) return fail("Vision 响应缺少 message.content");
  return usable(parse_ai_tags_json(content->get_ref<const std::string&>()), "模型没有生成可用的搜图关键词");
}

Result<VisionSearchTags> describe_image_for_search_local_vlm(const AppContext& app,
                                                             std::string_view image_source,
                                                             std::optional<std::string_view> hint,
                                                             std::optional<std::string_view> model_arg) {
  const std::string model = ai_gateway::default_local_vision_model(model_arg);
  QY_TRY(payload, local_image_payload(image_source));

  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(kLocalPrompt) + vision_hint_text(hint);
  // Ollama's chat call takes images as a list beside the text, not as content parts like the
  // remote request.
  message["images"] = Json::array({std::move(payload)});
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({std::move(message)});
  body["stream"] = false;
  // Tells Ollama to answer in JSON; an answer that does not parse is still read as plain keywords.
  body["format"] = "json";
  body["options"] = Json{{"temperature", 0.1}, {"top_p", 0.8}};

  QY_TRY(client, capped_direct_client(kLocalVisionTimeoutSecs, kModelAnswerMaxBytes));
  auto response = client.send(net::HttpRequest::post_json(base_of(app) + "/api/chat", dump_json(body)));
  if (!response) {
    net::NetworkError error = std::move(response).error();
    // A failed read gets its own message, because the advice below to start Ollama and pull the
    // model fits only when no answer came.
    if (read_failure(error)) return fail(net::network_failure(error, fmt::format("读取 Ollama 响应失败：{}", net::client_error_text(error))));
    return fail(fmt::format("本地 Ollama 视觉模型不可用：{}。请确认 Ollama 已启动，并已执行 ollama pull {}",
                            net::client_error_text(error), model));
  }
  // Decoded before the status is judged, since the error message needs the text as much as the
  // parser does.
  const std::string text = net::decode_body_text(response->body, response->header("content-type"));
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Ollama 视觉模型请求失败 HTTP {}：{}", net::http_status_text(response->status), text));
  }
  auto doc = parse_json(text);
  if (!doc) return fail(fmt::format("解析 Ollama 响应失败：{}；原始返回：{}", doc.error(), text));
  const Json* content = nullptr;
  if (const Json* msg = json::find(*doc, "message"); msg && msg->is_object()) {
    if (const Json* c = json::find(*msg, "content"); c && c->is_string()) content = c;
  }
  // A top-level "response" string, the form of Ollama's generate call, is used only when
  // message.content is no string. An empty content string counts as found and then fails in
  // usable().
  if (!content) {
    if (const Json* r = json::find(*doc, "response"); r && r->is_string()) content = r;
  }
  if (!content) return fail(fmt::format("Ollama 响应缺少 message.content：{}", dump_json(*doc)));
  return usable(parse_ai_tags_json(content->get_ref<const std::string&>()), "本地 Ollama 视觉模型没有生成可用标签");
}

double next_pull_progress(double previous, uint64_t completed, uint64_t total, std::string_view status) {
  if (total > 0) {
    if (previous > 99) return previous;
    double computed = static_cast<double>(completed) * 100.0 / static_cast<double>(total);
    // Each layer of a pull counts from zero again, so the old value is a floor: 50 of 200 bytes
    // after 3 gives 25, and 10 of 100 after that still gives 25. The ceiling of 99 holds even when
    // all bytes are in, leaving 100 for the success line.
    return std::min(std::max(computed, previous), 99.0);
  }
  if (status.find("success") != std::string_view::npos) return 100;
  return std::min(previous + 0.4, 12.0);
}

// Works in three steps: check the model list, pull the model if it is not there, check the list
// again. Each progress event goes through emit(), so all carry the same model name. An error at
// any step ends the run with no "ready" event.
Result<Json> ensure_ollama_vision_model(const AppContext& app, std::optional<std::string_view> model_arg) {
  const std::string model = ai_gateway::default_local_vision_model(model_arg);
  const std::string downloading = fmt::format("正在下载本地大模型增量包：{}", model);
  auto emit = [&](const char* stage, std::string_view message, uint64_t loaded, uint64_t total, double progress) {
    ai_gateway::emit_local_vision_progress(app.shell, stage, message, model, loaded, total, progress);
  };
  auto ready_reply = [&] { return Json{{"ready", true}, {"model", model}}; };

  emit("checking", fmt::format("正在检查本地大模型：{}", model), 0, 100, 3);
  // An error means that the server did not answer even after a start, and ends the function here.
  // A plain false means that it runs without the model, so the pull follows.
  QY_TRY(installed, check_with_start(app, model, true));
  if (installed) {
    emit("ready", "本地大模型已就绪", 100, 100, 100);
    return ready_reply();
  }

  emit("downloading", downloading, 3, 100, 3);
  QY_TRY(client, capped_direct_client(kModelPullTimeoutSecs, kModelPullMaxBytes));
  Json pull = Json::object();
  pull["name"] = model;
  pull["stream"] = true;

  // Stays 0 until the response head arrives, which later tells a server that never answered from a
  // transfer that broke off.
  long status = 0;
  std::string error_body;
  std::optional<std::string> line_error;
  double progress = 3;
  std::string pending;  // the line not yet ended
  // Handles one line of the stream, a JSON object of its own. False means that line_error is set
  // and reading has to stop; a blank line is skipped and counts as fine.
  auto take_line = [&](std::string_view raw) -> bool {
    // A text that cleaning changes was not valid UTF-8. The test needs whole lines, because a
    // chunk may end in the middle of a character.
    if (sanitize_utf8(raw) != raw) {
      line_error = "读取本地大模型下载进度失败：stream did not contain valid UTF-8";
      return false;
    }
    std::string line(trim_unicode(raw));
    if (line.empty()) return true;
    auto doc = parse_json(line);
    if (!doc) {
      line_error = fmt::format("解析本地大模型下载进度失败：{}；内容：{}", doc.error(), line);
      return false;
    }
    // Ollama can report a failed pull inside a stream that began with status 200, so the HTTP
    // status alone does not show success.
    if (auto error = json::get_string(*doc, "error")) {
      line_error = fmt::format("本地大模型下载失败：{}", *error);
      return false;
    }
    const uint64_t completed = doc->is_object() ? unsigned_field(*doc, "completed") : 0;
    const uint64_t total = doc->is_object() ? unsigned_field(*doc, "total") : 0;
    const std::string state = json::get_string(*doc, "status").value_or("正在下载");
    progress = next_pull_progress(progress, completed, total, state);
    // Totals up to 100, including the 0 of an unknown size, are sent as 100, so the receiver gets
    // no zero to divide by.
    emit("downloading", downloading, completed, total > 100 ? total : 100, progress);
    return true;
  };
  auto line_too_long = [&] {
    line_error = fmt::format("读取本地大模型下载进度失败：progress line exceeds the limit of {} bytes",
                             kPullLineMaxBytes);
    // The message goes both into line_error, which is what the user sees, and into the failure
    // that ends the transfer.
    return std::unexpected(net::ChunkFailure{*line_error});
  };
  auto head = client.send_streaming(
      net::HttpRequest::post_json(base_of(app) + "/api/pull", dump_json(pull)),
      [&](const net::HttpResponseHead& h) {
        status = h.status;
        return true;
      },
      [&](std::string_view chunk) -> std::expected<void, net::ChunkFailure> {
        if (status < 200 || status > 299) {
          // Appends only what still fits; the inner min keeps the unsigned subtraction from
          // wrapping. With room for 10 bytes a chunk of 50 adds 10, and the next line stops the
          // reading.
          error_body.append(chunk.substr(0, kErrorBodyMaxBytes - std::min<size_t>(error_body.size(), kErrorBodyMaxBytes)));
          if (error_body.size() >= kErrorBodyMaxBytes) return net::stop_reading();
          return {};
        }
        // Only the new piece is searched for line ends, so a long line costs no more than its length.
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
          // Joins what earlier chunks left over with the start of this one: `{"status":` and then
          // `"x"}` with its line feed make one line.
          pending.append(chunk.substr(0, nl));
          if (pending.ends_with('\r')) pending.pop_back();
          if (pending.size() > kPullLineMaxBytes) return line_too_long();
          if (!take_line(pending)) return std::unexpected(net::ChunkFailure{*line_error});
          pending.clear();
        }
        pending.append(chunk);
        // Needed here as well as in the loop, or a stream without a line end would let pending
        // grow without limit.
        if (pending.size() > kPullLineMaxBytes) return line_too_long();
        return {};
      });
  // Comes before the transfer's own error, because the callback sets it just before breaking off
  // and it names the actual cause.
  if (line_error) return fail(*line_error);
  if (!head) {
    net::NetworkError error = std::move(head).error();
    // No head arrived, so nothing was answered at all and the advice to install or start Ollama
    // applies.
    if (status == 0 && !read_failure(error)) {
      return fail(net::network_failure(error, fmt::format("启动本地大模型下载失败：{}。{}", net::client_error_text(error), kServiceMissing)));
    }
    // An error answer is reported by its status and collected text even when its body was not read
    // to the end.
    if (status < 200 || status > 299) {
      return fail(fmt::format("本地大模型下载失败 HTTP {}：{}", net::http_status_text(status), sanitize_utf8(error_body)));
    }
    return fail(net::network_failure(error, fmt::format("读取本地大模型下载进度失败：{}", net::client_error_text(error))));
  }
  if (status < 200 || status > 299) {
    return fail(fmt::format("本地大模型下载失败 HTTP {}：{}", net::http_status_text(status), sanitize_utf8(error_body)));
  }
  // A last line without a line feed is still waiting here. Its length was tested when its final
  // piece came in.
  if (pending.ends_with('\r')) pending.pop_back();
  if (!pending.empty() && !take_line(pending)) return fail(*line_error);

  std::string first_error;
  // The end of the stream is not taken as proof; the model list decides. A restart is not
  // announced this time, since that event would put the progress back to 3.
  auto listed = check_with_start(app, model, false, &first_error);
  if (!listed) {
    // Shows both errors, because the first often says more about why the server was out of reach
    // than the one after the restart.
    return fail(listed.error().with_prefix(fmt::format("{} 首次连接失败：{}；重试失败：", kServiceMissing, first_error)));
  }
  if (!*listed) return fail(fmt::format("Ollama 下载结束，但没有在模型列表中找到 {}", model));
  emit("ready", "本地大模型已下载完成", 100, 100, 100);
  return ready_reply();
}

// Gets Ollama to answer by starting its server; no installer is run here. If the server cannot be
// started or stays silent after the wait, the reply is the fixed text that names the supported way
// to install.
Result<Json> install_ollama_silent(const AppContext& app) {
  auto emit = [&](const char* stage, std::string_view message, uint64_t loaded, double progress) {
    ai_gateway::emit_local_vision_progress(app.shell, stage, message, std::nullopt, loaded, 100, progress);
  };
  auto reply = [](bool already) { return Json{{"installed", true}, {"alreadyRunning", already}}; };
  emit("installing", "正在静默安装 Ollama", 0, 2);
  const std::string model = ai_gateway::kDefaultLocalVisionModel;
  // Tests only whether the check succeeded, not the bool inside it: a server that answers without
  // having the model also counts as running.
  if (ai_gateway::ollama_model_installed(base_of(app), model)) {
    emit("starting", "Ollama 已安装并正在运行", 100, 100);
    return reply(true);
  }
  if (!ai_gateway::start_ollama_serve()) return fail(std::string(kNoSilentInstall));
  pause_for_server();
  if (ai_gateway::ollama_model_installed(base_of(app), model)) {
    emit("starting", "Ollama 已安装并已启动", 100, 100);
    // false tells the caller that the server was not running before and was started by this call.
    return reply(false);
  }
  return fail(std::string(kNoSilentInstall));
}

}  // namespace quillory::intake
