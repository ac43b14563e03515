/*
 * Runs the commands that send reference images to an AI provider or put them on a public image
 * host. An image edit reads its arguments, resolves settings and options, builds and sends one
 * request, and turns the answer into JSON or a failure text. If no answer arrives, the request is
 * rebuilt and sent once more without a proxy, unless the call named a proxy or asked for a single
 * attempt. The hosting commands just read arguments and hand over to upload functions. Most
 * handlers are registered inside a wrapper that turns a thrown exception into a failed reply.
 */
#include <chrono>

#include <fmt/format.h>

#include "ai_gateway/endpoint.h"
#include "generation/answer_reading.h"
#include "generation/provider_uploads.h"
#include "generation/reference_hosting.h"
#include "net/public_image_urls.h"
#include "shell/host_helpers.h"
#include "support/text.h"

namespace quillory::generation {
namespace {
using namespace ai_gateway;

// The settings the user typed, trimmed, with blank header pairs dropped.
AiProviderSettings user_settings(std::optional<std::string> provider, std::optional<GatewayKind> kind,
                                 std::string_view url, std::string_view key, std::string_view model,
                                 const std::optional<HeaderMap>& headers, const char* default_provider) {
  // Names are compared after trimming, so "X-Id" and " X-Id " end up as one header, and the pair
  // visited last gives the value.
  HeaderMap clean;
  if (headers) {
    for (const auto& [n, v] : *headers) {
      std::string_view tn = trim_unicode(n), tv = trim_unicode(v);
      if (!tn.empty() && !tv.empty()) clean[std::string(tn)] = std::string(tv);
    }
  }
  std::string base(trim_unicode(url));
  while (base.ends_with('/')) base.pop_back();
  // The default applies only when no provider was passed; a provider that is blank stays an empty
  // name.
  std::string name = provider ? std::string(trim_unicode(*provider)) : std::string(default_provider);
  // Classified from the headers as the user typed them.
  if (!kind) kind = classify_gateway_kind(name, url, headers.value_or(HeaderMap{}));
  return resolve_ai_provider_settings(std::move(name), kind, std::move(base), std::string(trim_unicode(key)),
                                      std::string(trim_unicode(model)), std::move(clean));
}

// A blank proxy counts as none, which matters to image_edit: only a call without an explicit proxy
// may retry directly. The returned view points into the argument, so that string must outlive it.
std::optional<std::string_view> proxy_arg(const std::optional<std::string>& proxy) {
  if (proxy && !trim_unicode(*proxy).empty()) return std::string_view(*proxy);
  return std::nullopt;
}

// All arguments are read before the first check or request, so a missing or mistyped one fails the
// call without any network traffic. The optional ones stay empty when absent, and it is left to
// the request builders to decide what that means.
CommandReply image_edit(CommandCall& call) {
  auto& a = call.args;
  QY_TRY(url, a.string("url"));
  QY_TRY(api_key, a.string("apiKey"));
  ImageEditFields f;
  QY_TRY(model, a.string("model"));
  QY_TRY(prompt, a.string("prompt"));
  QY_TRY(n, a.required_as<uint32_t>("n", json::to_u32));
  f.model = model;
  f.prompt = prompt;
  f.n = n;
  QY_TRY(size, a.optional_string("size"));
  QY_TRY(quality, a.optional_string("quality"));
  QY_TRY(response_format, a.optional_string("responseFormat"));
  QY_TRY(aspect, a.optional_string("aspectRatio"));
  QY_TRY(resolution, a.optional_string("outputResolution"));
  QY_TRY(image_size, a.optional_string("imageSize"));
  QY_TRY(output_format, a.optional_string("outputFormat"));
  QY_TRY(background, a.optional_string("background"));
  QY_TRY(images, a.required_as<std::vector<std::string>>("images", json::to_string_list));
  QY_TRY(async_task, a.optional_boolean("asyncTask"));
  QY_TRY(stream, a.optional_boolean("stream"));
  QY_TRY(repeat, a.optional_boolean("repeatImageField"));
  QY_TRY(proxy, a.optional_string("proxy"));
  QY_TRY(provider, a.optional_string("provider"));
  QY_TRY(kind, a.optional_as<GatewayKind>("gatewayKind", read_gateway_kind));
  QY_TRY(headers, a.optional_as<HeaderMap>("headers", read_header_map));
  AiRequestOptionInput input;
  input.model = model;
  QY_TRY(client_id, a.optional_string("clientRequestId"));
  QY_TRY(protocol, a.optional_string("endpointProtocol"));
  QY_TRY(reference_host, a.optional_string("referenceHost"));
  QY_TRY(ready, a.optional_as<uint64_t>("referenceReadyDurationMs", json::to_u64));
  QY_TRY(first, a.optional_boolean("isFirstRequest"));
  QY_TRY(single, a.optional_boolean("singleAttempt"));
  QY_TRY(timeout, a.optional_as<uint64_t>("timeoutSecs", json::to_u64));
  f.size = size;
  f.quality = quality;
  f.response_format = response_format;
  f.aspect_ratio = aspect;
  f.output_resolution = resolution;
  f.image_size = image_size;
  f.output_format = output_format;
  f.background = background;
  f.images = std::move(images);
  f.async_task = async_task;
  f.stream = stream;
  f.repeat_image_field = repeat;
  input.client_request_id = client_id;
  input.endpoint_protocol = protocol;
  input.reference_host = reference_host;
  input.reference_ready_duration_ms = ready;
  input.first_request = first;
  input.single_attempt = single;
  input.timeout_secs = timeout;

  const AiProviderSettings s = user_settings(provider, kind, url, api_key, model, headers, "canvas-ai");
  // Works from the URL as it was typed, with the resolved settings beside it, not from the trimmed
  // base that user_settings made.
  const std::string address = classify_ai_endpoint(url, s);
  const AiRequestOptions options = build_ai_request_options(input);

  // These two checks come before the client is built, so an incomplete form is reported at once.
  // The key was trimmed by user_settings, so one made only of spaces is caught too.
  if (s.api_key.empty()) return fail("请先填写 API Key");
  if (f.images.empty()) return fail("缺少参考图");
  const auto explicit_proxy = proxy_arg(proxy);
  QY_TRY(client, net::build_blocking_client(call.app.data_dir, explicit_proxy, options.timeout_secs));
  // Started before the body is built, so the logged duration covers preparing the images and,
  // after a retry, both attempts.
  const auto start = std::chrono::steady_clock::now();
  // Takes the client as a parameter because building the body uses it as well. The direct retry
  // must therefore build a new request with its own client instead of sending the first one again.
  auto build = [&](const net::HttpClient& on) -> Result<net::HttpRequest> {
    net::HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.header("Authorization", "Bearer " + s.api_key, true);
    QY_TRY(form, build_image_generation_body(on, f));
    request.header("Content-Type", form.content_type());
    request.body = form.body();
    add_client_request_id(request, options);
    QY_CHECK(apply_ai_headers(request, s.custom_headers));
    return request;
  };
  // A failure while building ends the command here; the direct retry below covers only the
  // sending.
  QY_TRY(request, build(client));
  // Only "no answer at all" earns the direct retry; an answer whose body breaks off ends here.
  auto sent = send_reading_answer(client, request, kAiFailedAnswerReadBytes);
  if (!sent) {
    // Kept as text now, because a retry overwrites sent and the final message has to name both
    // errors.
    const std::string first_error = net::client_error_text(sent.error());
    if (options.single_attempt) {
      // No answer means no status, request id or body size, so the log gets "transport_error", an
      // empty id and 0.
      log_ai_image_request(options, "transport_error", "", std::chrono::steady_clock::now() - start, 0, s.api_key,
                           s.custom_headers);
      return fail(fmt::format("AI 图片上传失败：{}", first_error));
    }
    // A proxy named in the call is binding: retrying without it would send the images and the key
    // by a route the user did not choose.
    if (explicit_proxy) return fail(fmt::format("AI 图片上传失败：{}", first_error));
    QY_TRY(direct, net::build_direct_client(options.timeout_secs));
    QY_TRY(again, build(direct));
    sent = send_reading_answer(direct, again, kAiFailedAnswerReadBytes);
    if (!sent) {
      return fail(fmt::format("AI 图片上传失败：{}；无代理直连重试也失败：{}", first_error,
                              net::client_error_text(sent.error())));
    }
  }
  // Checked before the status, so an answer that breaks off is reported as a network failure even
  // if its head said 200 or 500. It is not sent again, since the provider has already answered and
  // may have done the work.
  if (sent->body_error) return fail(net::network_failure(*sent->body_error, net::client_error_text(*sent->body_error)));
  const net::HttpResponseHead& head = sent->head;
  const std::string request_id = read_request_ids(head);
  const std::string& body = sent->body;
  // The size logged is that of the raw bytes received, before they are decoded to text.
  log_ai_image_request(options, std::to_string(head.status), request_id, std::chrono::steady_clock::now() - start,
                       body.size(), s.api_key, s.custom_headers);
  const std::string text = net::decode_body_text(body, head.header("content-type"));
  // Such a body was read only up to kAiFailedAnswerReadBytes. The cut flag goes along so that the
  // quoting knows whether the text is complete.
  if (head.status < 200 || head.status > 299) {
    return fail(fmt::format("AI 图片上传失败，HTTP {}：{}", net::http_status_text(head.status),
                            quoted_ai_answer(text, s.api_key, s.custom_headers, sent->cut)));
  }
  // Only a 2xx answer gets here, and its body was read without a limit, so a parse error is not
  // caused by cutting and no cut flag is passed.
  auto parsed = parse_json(text);
  if (!parsed) {
    return fail(fmt::format("AI 图片响应 JSON 解析失败：{}；原始返回：{}", parsed.error(),
                            quoted_ai_answer(text, s.api_key, s.custom_headers)));
  }
  return std::move(*parsed);
}

CommandReply zorv_upload(CommandCall& call) {
  auto& a = call.args;
  QY_TRY(endpoint, a.string("endpoint"));
  QY_TRY(api_key, a.string("apiKey"));
  QY_TRY(sources, a.required_as<std::vector<std::string>>("sources", json::to_string_list));
  QY_TRY(proxy, a.optional_string("proxy"));
  QY_TRY(provider, a.optional_string("provider"));
  QY_TRY(kind, a.optional_as<GatewayKind>("gatewayKind", read_gateway_kind));
  QY_TRY(model, a.optional_string("model"));
  QY_TRY(headers, a.optional_as<HeaderMap>("headers", read_header_map));
  // The model is optional for an upload; an absent one is resolved as an empty name.
  const AiProviderSettings s =
      user_settings(provider, kind, endpoint, api_key, model.value_or(""), headers, "zorv-chat");
  return upload_zorv_reference_images(call.app, s, std::move(sources), proxy);
}

// Gives the three image hosts the same reply: their failure text unchanged, or the URLs as JSON.
CommandReply public_urls_reply(Result<net::CloudflaredPublicImageUrls> r) {
  if (!r) return fail(r.error());
  return net::public_image_urls_json(*r);
}

// A fault inside the job becomes the command's failure text (bare, or framed).
CommandHandler guarded(const char* frame, CommandHandler handler) {
  // Only the pointer to the frame is captured, so it must be a string that lives as long as the
  // handler, such as a literal. It needs one {} for the message: "task failed: {}" with "timeout"
  // gives "task failed: timeout".
  return [frame, handler = std::move(handler)](CommandCall& call) -> CommandReply {
    auto framed = [&](const std::string& what) { return frame ? fmt::format(fmt::runtime(frame), what) : what; };
    try {
      // A failure the handler returns passes through as it is; the frame is added only to
      // exceptions.
      return handler(call);
    } catch (const std::exception& e) {
      return fail(framed(e.what()));
    } catch (...) {
      return fail(framed("unknown failure"));
    }
  };
}

}  // namespace

// Each signature text lists the arguments its handler reads, so a change to one belongs in the
// other too. A null frame passes an exception's message on bare.
void register_generation_commands(CommandTable& table) {
  table.add("post_ai_image_edit", CommandMode::Async, "{url: string, apiKey: string, model: string, prompt: string, n: integer, size?: string, quality?: string, responseFormat?: string, aspectRatio?: string, outputResolution?: string, imageSize?: string, outputFormat?: string, background?: string, images: string[], asyncTask?: boolean, stream?: boolean, repeatImageField?: boolean, proxy?: string, provider?: string, gatewayKind?: string, headers?: object, clientRequestId?: string, endpointProtocol?: string, referenceHost?: string, referenceReadyDurationMs?: integer, isFirstRequest?: boolean, singleAttempt?: boolean, timeoutSecs?: integer} -> any", guarded("AI 图片上传任务失败：{}", image_edit));
  table.add("upload_zorv_reference_images", CommandMode::Async, "{endpoint: string, sources: string[], apiKey: string, proxy?: string, provider?: string, gatewayKind?: string, model?: string, headers?: object} -> any",
            guarded("ZORV reference image upload task failed: {}", zorv_upload));
  table.add("create_r2_public_image_urls", CommandMode::Async, "{sources: string[]} -> any", guarded(nullptr, [](CommandCall& c) -> CommandReply {
              QY_TRY(sources, c.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
              return public_urls_reply(create_r2_public_image_urls(c.app, sources));
            }));
  table.add("delete_r2_public_image_urls", CommandMode::Async, "{shareId: string} -> null", guarded(nullptr, [](CommandCall& c) -> CommandReply {
              QY_TRY(share_id, c.args.string("shareId"));
              QY_CHECK(delete_r2_public_image_urls(c.app, share_id));
              return Json(nullptr);
            }));
  table.add("create_tmpfiles_public_image_urls", CommandMode::Async, "{sources: string[]} -> any",
            guarded(nullptr, [](CommandCall& c) -> CommandReply {
              QY_TRY(sources, c.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
              return public_urls_reply(create_tmpfiles_public_image_urls(c.app, sources));
            }));
  table.add("create_litterbox_public_image_urls", CommandMode::Async, "{sources: string[], time?: string} -> any",
            guarded(nullptr, [](CommandCall& c) -> CommandReply {
              QY_TRY(sources, c.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
              QY_TRY(time, c.args.optional_string("time"));
              return public_urls_reply(create_litterbox_public_image_urls(c.app, sources, time));
            }));
  table.add("check_newapi_reference_urls_ready", CommandMode::Async, "{urls: string[], maxWaitMs?: integer} -> any",
            guarded("Cloudflare 参考图就绪检查失败：{}", [](CommandCall& c) -> CommandReply {
              QY_TRY(urls, c.args.required_as<std::vector<std::string>>("urls", json::to_string_list));
              // An absent maxWaitMs is passed on as empty, which leaves the waiting time to the
              // check itself.
              QY_TRY(wait, c.args.optional_as<uint64_t>("maxWaitMs", json::to_u64));
              return check_reference_urls_ready(c.app, urls, wait);
            }));
  // The quick tunnel is not offered on this platform; the pages move on to their next host.
  table.add("create_cloudflared_public_image_urls", CommandMode::Async, "{sources: string[], dir?: string, maxUrlLength?: integer} -> any", [](CommandCall& c) -> CommandReply {
    // The arguments are read although nothing uses them, so a malformed call gets the usual
    // argument error and a well-formed one the unsupported-platform error.
    QY_TRY(sources, c.args.required_as<std::vector<std::string>>("sources", json::to_string_list));
    QY_TRY(dir, c.args.optional_string("dir"));
    QY_TRY(max_len, c.args.optional_as<uint64_t>("maxUrlLength", json::to_u64));
    (void)sources;
    (void)dir;
    (void)max_len;
    return fail(unsupported_platform_error("cloudflared_tunnel"));
  });
  table.add("stop_cloudflared_share", CommandMode::Async, "{shareId: string} -> null", [](CommandCall& c) -> CommandReply {
    QY_TRY(share_id, c.args.string("shareId"));
    (void)share_id;  // no tunnel share is ever made here, so there is nothing to stop
    // Replies with success, so a page that stops its share as part of cleaning up does not run
    // into an error.
    return Json(nullptr);
  });
}

}  // namespace quillory::generation
