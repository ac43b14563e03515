/*
 * Implements the application's AI gateway commands and enters them in the command table. Most
 * handlers follow one path: decode_provider_args reads the shared keys and resolves them into
 * provider settings, a request is sent with those settings, and the answer becomes the JSON reply.
 * The post, get and image handlers also derive the final address from the raw url and refuse a
 * blank API key before sending. The model, connection test and balance handlers use a blocking
 * client built for the call. Each handler is registered inside guarded, so an exception comes back
 * as a failed reply.
 */
#include "ai_gateway/ai_commands.h"

#include <fmt/format.h>

#include "ai_gateway/ai_requests.h"
#include "ai_gateway/balance.h"
#include "ai_gateway/endpoint.h"
#include "ai_gateway/models.h"
#include "support/text.h"

namespace quillory {
namespace {

using namespace ai_gateway;

Result<uint64_t> decode_u64(const Json& v) {
  return json::to_u64(v);
}

// Holds the address and key as the caller gave them beside the settings resolved from them. The
// post, get and image handlers need both, because the final address is worked out from the raw url
// and the settings together.
struct ProviderArgs {
  std::string url;
  std::string api_key;
  std::optional<std::string> proxy;
  AiProviderSettings settings;
};

// The keys every AI request command shares; `url_key` names the address argument.
Result<ProviderArgs> decode_provider_args(CommandArgs& args, const char* url_key,
                                          std::optional<std::string> model) {
  ProviderArgs out;
  QY_TRY(url, args.string(url_key));
  QY_TRY(api_key, args.string("apiKey"));
  QY_TRY(proxy, args.optional_string("proxy"));
  QY_TRY(provider, args.optional_string("provider"));
  QY_TRY(kind, args.optional_as<GatewayKind>("gatewayKind", read_gateway_kind));
  QY_TRY(model_arg, args.optional_string("model"));
  QY_TRY(headers, args.optional_as<HeaderMap>("headers", read_header_map));
  // These copies must be taken before the settings are resolved, since that call moves url and
  // api_key away.
  out.url = url;
  out.api_key = api_key;
  out.proxy = std::move(proxy);
  // An explicit "model" argument wins over the model handed in by the caller, and with neither the
  // name is empty. With the argument "a" and a body naming "b", the settings get "a".
  out.settings =
      resolve_ai_provider_settings(std::move(provider), kind, std::move(url), std::move(api_key),
                                   model_arg ? *model_arg : model.value_or(""), std::move(headers));
  return out;
}

// A missing or blank proxy means none. The view points into the caller's string, which must
// outlive its use, and the text is passed on untrimmed.
std::optional<std::string_view> explicit_proxy(const std::optional<std::string>& proxy) {
  if (proxy && !trim_unicode(*proxy).empty()) return std::string_view(*proxy);
  return std::nullopt;
}

// The body may be any JSON, so a non-object simply names no model instead of failing the command.
std::optional<std::string> body_model(const Json& body) {
  if (body.is_object()) return json::get_string(body, "model");
  return std::nullopt;
}

// The flag decides two things: whether the optional request keys are read into the options, and
// whether the answer is parsed. In text mode the options keep their defaults and the answer is
// returned as one JSON string.
CommandReply post_ai(CommandCall& call, bool as_json) {
  QY_TRY(body, call.args.value("body"));
  // The body has to be read first, because its model is the fallback for the provider settings.
  QY_TRY(provider, decode_provider_args(call.args, "url", body_model(body)));
  AiRequestOptions options;
  if (as_json) {
    AiRequestOptionInput input;
    // The options get the resolved model, so they match the settings even when the argument
    // overrode the body's model.
    input.model = provider.settings.model;
    QY_TRY(single, call.args.optional_boolean("singleAttempt"));
    QY_TRY(timeout, call.args.optional_as<uint64_t>("timeoutSecs", decode_u64));
    QY_TRY(client_id, call.args.optional_string("clientRequestId"));
    QY_TRY(protocol, call.args.optional_string("endpointProtocol"));
    QY_TRY(reference_host, call.args.optional_string("referenceHost"));
    QY_TRY(ready, call.args.optional_as<uint64_t>("referenceReadyDurationMs", decode_u64));
    QY_TRY(first, call.args.optional_boolean("isFirstRequest"));
    input.single_attempt = single;
    input.timeout_secs = timeout;
    input.client_request_id = std::move(client_id);
    input.endpoint_protocol = std::move(protocol);
    input.reference_host = std::move(reference_host);
    input.reference_ready_duration_ms = ready;
    input.first_request = first;
    options = build_ai_request_options(input);
  }
  const AiProviderSettings& s = provider.settings;
  const std::string address = classify_ai_endpoint(provider.url, s);
  if (trim_unicode(s.api_key).empty()) return fail("请先填写 API Key");
  QY_TRY(text, send_ai_post(call.app.data_dir, address, s.api_key, body, explicit_proxy(provider.proxy),
                            s.custom_headers, options));
  if (!as_json) return Json(text);
  auto parsed = parse_json(text);
  if (!parsed) {
    return fail(fmt::format("AI 响应 JSON 解析失败：{}；原始返回：{}", parsed.error(),
                            quoted_ai_answer(text, s.api_key, s.custom_headers)));
  }
  return std::move(*parsed);
}

// There is no body to take a model from, so it can come only from the "model" argument. An answer
// that is not JSON fails the JSON form but is returned as it is by the text form.
CommandReply get_ai(CommandCall& call, bool as_json) {
  QY_TRY(provider, decode_provider_args(call.args, "url", std::nullopt));
  const AiProviderSettings& s = provider.settings;
  const std::string address = classify_ai_endpoint(provider.url, s);
  if (trim_unicode(s.api_key).empty()) return fail("Please enter API Key first.");
  QY_TRY(text, send_ai_get(call.app.data_dir, address, s.api_key, explicit_proxy(provider.proxy),
                           s.custom_headers));
  if (!as_json) return Json(text);
  auto parsed = parse_json(text);
  if (!parsed) {
    return fail(fmt::format("AI response JSON parse failed: {}; raw response: {}", parsed.error(),
                            quoted_ai_answer(text, s.api_key, s.custom_headers)));
  }
  return std::move(*parsed);
}

CommandReply image_content(CommandCall& call) {
  QY_TRY(provider, decode_provider_args(call.args, "url", std::nullopt));
  const AiProviderSettings& s = provider.settings;
  const std::string address = classify_ai_endpoint(provider.url, s);
  if (trim_unicode(s.api_key).empty()) return fail("Please enter API Key first.");
  QY_TRY(text, get_ai_image_content(call.app.data_dir, address, s.api_key, explicit_proxy(provider.proxy),
                                    s.custom_headers));
  return Json(text);
}

// Serves two commands that differ in the last step alone: the test replies with a serialised
// outcome, the other with the list of models. Here the address argument is called "endpoint", not
// "url".
CommandReply models(CommandCall& call, bool connection_test) {
  QY_TRY(provider, decode_provider_args(call.args, "endpoint", std::nullopt));
  QY_TRY(client, net::build_blocking_client(call.app.data_dir, std::nullopt, kModelListTimeoutSecs));
  if (connection_test) {
    QY_TRY(result, test_gateway_connection(client, provider.settings));
    return serialize_connection_test(result);
  }
  QY_TRY(list, list_gateway_models(client, provider.settings));
  return Json(list);
}

// Shares the argument names and the time limit of the model list.
CommandReply balance(CommandCall& call) {
  QY_TRY(provider, decode_provider_args(call.args, "endpoint", std::nullopt));
  QY_TRY(client, net::build_blocking_client(call.app.data_dir, std::nullopt, kModelListTimeoutSecs));
  QY_TRY(result, query_gateway_balance(client, provider.settings));
  return serialize_gateway_balance(result);
}

// Reads just an endpoint and a key, because the provider is fixed here. The full model list is
// fetched first and narrowed to vision models afterwards; the model name in the settings takes no
// part in that filter.
CommandReply vision_models(CommandCall& call) {
  QY_TRY(endpoint, call.args.string("endpoint"));
  QY_TRY(api_key, call.args.string("apiKey"));
  AiProviderSettings settings = resolve_ai_provider_settings(std::string("siliconflow"), std::nullopt,
                                                             endpoint, api_key, "vision-model", std::nullopt);
  QY_TRY(client, net::build_blocking_client(call.app.data_dir, std::nullopt, kModelListTimeoutSecs));
  QY_TRY(list, list_gateway_models(client, settings));
  return Json(filter_vision_models(list));
}

// A fault inside the job becomes the command's own failure text.
CommandHandler guarded(const char* failure, CommandHandler handler) {
  // The failure text is kept as a bare pointer, so it must outlive the handler, as the string
  // literals used at registration do. A failure that the handler returns passes through unchanged;
  // the text is applied to exceptions alone.
  return [failure, handler = std::move(handler)](CommandCall& call) -> CommandReply {
    try {
      return handler(call);
    } catch (const std::exception& e) {
      // The text is known only at run time, hence fmt::runtime, and no compile-time check covers
      // it. Each text needs one {} for the cause to appear.
      return fail(fmt::format(fmt::runtime(failure), e.what()));
    } catch (...) {
      return fail(fmt::format(fmt::runtime(failure), "unknown failure"));
    }
  };
}

// The shapes of the commands above: their own keys, then those of decode_provider_args.
std::string provider_shape(std::string_view own, std::string_view more, std::string_view reply) {
  // Doubled braces print as single ones. With "url: string", no extra keys and "any", the result
  // starts "{url: string, apiKey: string" and ends "headers?: object} -> any"; extra keys, when
  // present, are preceded by a comma.
  return fmt::format(
      "{{{}, apiKey: string, proxy?: string, provider?: string, gatewayKind?: string, "
      "model?: string, headers?: object{}{}}} -> {}",
      own, more.empty() ? "" : ", ", more, reply);
}
// These names repeat the keys that post_ai reads, so a key added or renamed there has to be
// changed here too.
constexpr std::string_view kRequestKeys =
    "singleAttempt?: boolean, timeoutSecs?: integer, clientRequestId?: string, endpointProtocol?: string, "
    "referenceHost?: string, referenceReadyDurationMs?: integer, isFirstRequest?: boolean";

}  // namespace

void register_ai_gateway_commands(CommandTable& table) {
  // Each waits on the network: asynchronous tasks, so calls (of one name too) run side by side.
  table.add("post_ai_json", CommandMode::Async, provider_shape("url: string, body: any", kRequestKeys, "any"),
            guarded("AI 请求任务失败：{}", [](CommandCall& c) { return post_ai(c, true); }));
  table.add("post_ai_text", CommandMode::Async, provider_shape("url: string, body: any", kRequestKeys, "string"),
            guarded("AI 请求任务失败：{}", [](CommandCall& c) { return post_ai(c, false); }));
  table.add("get_ai_json", CommandMode::Async, provider_shape("url: string", "", "any"),
            guarded("AI GET request task failed: {}", [](CommandCall& c) { return get_ai(c, true); }));
  table.add("get_ai_text", CommandMode::Async, provider_shape("url: string", "", "string"),
            guarded("AI GET request task failed: {}", [](CommandCall& c) { return get_ai(c, false); }));
  table.add("get_ai_image_content", CommandMode::Async, provider_shape("url: string", "", "string"),
            guarded("AI image content GET task failed: {}", image_content));
  table.add("get_openai_compatible_models", CommandMode::Async, provider_shape("endpoint: string", "", "any"),
            guarded("Refresh model list task failed: {}", [](CommandCall& c) { return models(c, false); }));
  table.add("test_canvas_api_connection", CommandMode::Async, provider_shape("endpoint: string", "", "object"),
            guarded("测试 Canvas API 连接任务失败：{}", [](CommandCall& c) { return models(c, true); }));
  // The shape is written out by hand because this handler does not go through decode_provider_args
  // and takes none of its optional keys.
  table.add("get_siliconflow_vision_models", CommandMode::Async, "{endpoint: string, apiKey: string} -> any",
            guarded("刷新模型列表任务失败：{}", vision_models));
  table.add("query_canvas_api_balance", CommandMode::Async, provider_shape("endpoint: string", "", "object"),
            guarded("查询 Canvas API 余额任务失败：{}", balance));
}

}  // namespace quillory
