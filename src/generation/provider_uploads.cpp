/*
 * Sends reference images to the AI provider in two ways: as parts of a multipart image edit form,
 * or through the ZORV attachment exchange. For ZORV, one thread per image asks the gateway for an
 * upload target, PUTs the bytes there, then polls a registration address until it answers with an
 * image URL. What comes back is the list of attachment names, in the order of the sources. The
 * threads share only the replaceable sleeper, which a mutex guards.
 */
#include "generation/provider_uploads.h"

#include "generation/answer_reading.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "media/media_types.h"
#include "media/reference_images.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::generation {
using namespace ai_gateway;

// Loads the images one after another while building the form; the first that cannot be read or
// added ends the build with its error, so a partial form is never returned.
Result<MultipartForm> build_image_generation_body(const net::HttpClient& client, const ImageEditFields& f) {
  MultipartForm form;
  form.add_text("model", f.model);
  form.add_text("prompt", f.prompt);
  form.add_text("n", std::to_string(f.n));
  const std::pair<const char*, const std::optional<std::string>*> optional[] = {
      {"size", &f.size},
      {"quality", &f.quality},
      {"response_format", &f.response_format},
      {"aspect_ratio", &f.aspect_ratio},
      {"output_resolution", &f.output_resolution},
      {"image_size", &f.image_size},
      {"output_format", &f.output_format},
      {"background", &f.background},
  };
  for (const auto& [name, value] : optional) {
    // Blank values are left out entirely, but a value that is kept goes out untrimmed.
    if (*value && !trim_unicode(**value).empty()) form.add_text(name, **value);
  }
  // Unlike a missing flag, an explicit false is sent, as the text "false".
  if (f.async_task) form.add_text("async", *f.async_task ? "true" : "false");
  if (f.stream) form.add_text("stream", *f.stream ? "true" : "false");
  const media::ReferenceFetcher fetch = media::reference_fetcher(client);
  for (size_t i = 0; i < f.images.size(); ++i) {
    QY_TRY(image, media::load_reference_image(fetch, f.images[i]));
    // Only `repeat_image_field` set to false changes the names: three images then go out as
    // "image", "image[]", "image[]". Unset or true, each one is "image".
    const std::string name = i == 0 || f.repeat_image_field.value_or(true) ? "image" : "image[]";
    const std::string file_name = fmt::format("input-{}.{}", i + 1, media::image_ext_for_mime(image.mime));
    auto added = form.add_file(name, file_name, image.mime, image.bytes);
    if (!added) return fail(added.error().with_prefix("参考图 MIME 设置失败："));
  }
  return form;
}

// ---- ZORV ----

namespace {
std::mutex sleeper_mutex;
Sleeper test_sleeper;

// The sleeper is copied under the lock and run outside it, so upload threads pause side by side
// instead of queuing for the mutex.
void pause(std::chrono::milliseconds ms) {
  Sleeper s;
  {
    std::lock_guard lock(sleeper_mutex);
    s = test_sleeper;
  }
  if (s) s(ms);
  else std::this_thread::sleep_for(ms);
}

// The order of `keys` is their priority. With {"url": null, "uploadUrl": "U"} the result is empty,
// because "url" is present and ends the search.
std::string first_string(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    // The first key present decides, even when it is not a string.
    return it->is_string() ? std::string(trim_unicode(it->get_ref<const std::string&>())) : std::string();
  }
  return "";
}

std::string compact_snippet(std::string text, const AiProviderSettings& settings) {
  // Redaction comes before the cut; otherwise a secret lying across the limit could be left in
  // part and no longer be recognised.
  text = redact_gateway_secrets(std::move(text), settings);
  std::string flat;
  for (char c : text) flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  std::string_view t = trim(flat);
  if (utf8_length(t) > 300) return utf8_prefix(t, 300) + "…";
  return std::string(t);
}

// A blank proxy counts as none. The view points into the caller's string, which must outlive it.
std::optional<std::string_view> proxy_arg(const std::optional<std::string>& proxy) {
  if (proxy && !trim_unicode(*proxy).empty()) return std::string_view(*proxy);
  return std::nullopt;
}

}  // namespace

void set_zorv_sleeper_for_tests(Sleeper sleeper) {
  std::lock_guard lock(sleeper_mutex);
  test_sleeper = std::move(sleeper);
}

// Searches depth first for one object that holds both a URL and a name; halves from different
// levels are not combined. {"data": {"url": "U", "key": "K"}} gives (U, K), while {"url": "U",
// "data": {"key": "K"}} gives nothing. In an array the first element with a match wins.
std::optional<std::pair<std::string, std::string>> find_zorv_upload_target(const Json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto t = find_zorv_upload_target(element)) return t;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  std::string url = first_string(value, {"url", "uploadUrl", "upload_url"});
  std::string name = first_string(value, {"name", "att", "attachment", "key"});
  if (!url.empty() && !name.empty()) return std::make_pair(url, name);
  for (const char* member : {"data", "result", "upload", "attachment"}) {
    auto it = value.find(member);
    if (it == value.end()) continue;
    if (auto t = find_zorv_upload_target(*it)) return t;
  }
  return std::nullopt;
}

bool contains_image_url(const Json& value) {
  if (value.is_string()) {
    std::string_view t = trim_unicode(value.get_ref<const std::string&>());
    return t.starts_with("http://") || t.starts_with("https://");
  }
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (contains_image_url(element)) return true;
    }
  }
  return false;
}

// Returns the trimmed attachment name once registration has resolved to a URL. Each step depends
// on the one before: the image type sets the extension asked for, the gateway's answer gives the
// PUT address and the name, and the name forms the registration address.
Result<std::string> run_zorv_reference_upload(const AppContext& app, const std::string& source,
                                              const AiProviderSettings& settings,
                                              const std::optional<std::string>& proxy) {
  const auto explicit_proxy = proxy_arg(proxy);
  QY_TRY(client, net::build_blocking_client(app.data_dir, explicit_proxy, 300));
  auto image = media::load_reference_image(media::reference_fetcher(client), source);
  if (!image) {
    // An explicitly chosen proxy is never bypassed: the direct retry, here and for the PUT,
    // happens only when none was given.
    if (explicit_proxy) return fail(image.error());
    QY_TRY(direct, net::build_direct_client(300));
    auto again = media::load_reference_image(media::reference_fetcher(direct), source);
    if (!again) {
      return fail(fmt::format("ZORV reference image read failed: {}; direct retry also failed: {}", image.error(),
                              again.error()));
    }
    image = std::move(again);
  }
  QY_TRY(joined, join_gateway_url(settings.base_url, "/zorv/fileAttachmentUploadUrl"));
  auto parsed = parse_url(joined);
  if (!parsed) return fail(parsed.error().with_prefix("ZORV 上传地址无效："));
  // The base address may already carry a query, so "ext" is joined with "&" in that case and with
  // "?" otherwise.
  const std::string address = fmt::format("{}{}ext={}", joined, parsed->query ? "&" : "?",
                                          form_urlencode(media::image_ext_for_mime(image->mime)));
  QY_TRY(answer, send_ai_get(app.data_dir, address, settings.api_key, explicit_proxy, settings.custom_headers));
  auto target_json = parse_json(answer);
  if (!target_json) {
    return fail(fmt::format("ZORV reference upload URL JSON parse failed: {}; raw: {}", target_json.error(),
                            compact_snippet(answer, settings)));
  }
  auto target = find_zorv_upload_target(*target_json);
  if (!target) {
    return fail(fmt::format("ZORV reference upload URL response missing url/name: {}", compact_snippet(answer, settings)));
  }
  // The PUT goes to whatever address the gateway's answer named, so neither the API key nor the
  // custom headers are put on it.
  net::HttpRequest put;
  put.method = "PUT";
  put.url = target->first;
  put.header("Content-Type", "application/octet-stream");
  put.body = image->bytes;
  // Only a PUT that got no answer at all is sent again; a body that breaks off reads as empty.
  auto sent = send_reading_answer(client, put);
  if (!sent) {
    const std::string first = net::client_error_text(sent.error());
    if (explicit_proxy) return fail(fmt::format("ZORV reference image upload failed: {}", first));
    QY_TRY(direct, net::build_direct_client(300));
    sent = send_reading_answer(direct, put);
    if (!sent) {
      return fail(fmt::format("ZORV reference image upload failed: {}; direct retry also failed: {}", first,
                              net::client_error_text(sent.error())));
    }
  }
  // An HTTP error status is an answer, so it fails here at once, without the direct retry.
  if (sent->head.status < 200 || sent->head.status > 299) {
    const std::string text =
        sent->body_error ? std::string() : net::decode_body_text(sent->body, sent->head.header("content-type"));
    return fail(fmt::format("ZORV reference image upload failed: HTTP {}; {}", net::http_status_text(sent->head.status),
                            compact_snippet(text, settings)));
  }
  QY_TRY(registration, build_zorv_attachment_url(settings.base_url, target->second));
  static constexpr std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(600),
                                                         std::chrono::milliseconds(1200),
                                                         std::chrono::milliseconds(1800)};
  // Holds the latest attempt's failure; after the fourth, that is the one reported.
  Error error = Error::failed("");
  // At most four GETs, with pauses of 600, 1200 and 1800 ms between them, 3.6 seconds in all.
  // Request errors, unparsable answers and answers without a URL are all retried alike.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto got = send_ai_get(app.data_dir, registration, settings.api_key, explicit_proxy, settings.custom_headers);
    if (!got) {
      error = got.error();
    } else {
      std::string_view t = trim_unicode(*got);
      // The answer may be a bare URL as plain text, which is not valid JSON, so this test has to
      // come before parsing.
      if (t.starts_with("http://") || t.starts_with("https://")) return std::string(trim_unicode(target->second));
      auto json = parse_json(*got);
      if (!json) {
        error = json.error().with_prefix("invalid registration response: ");
      } else if (contains_image_url(*json)) {
        return std::string(trim_unicode(target->second));
      } else {
        error = Error::failed("registration response did not resolve an image URL");
      }
    }
    if (attempt < 3) pause(pauses[attempt]);
  }
  return fail(std::move(error).with_prefix("ZORV reference attachment registration failed: "));
}

// All or nothing: one failed image fails the whole call, even when others were uploaded. No usable
// source gives an empty array, though a blank API key is refused before that is looked at.
Result<Json> upload_zorv_reference_images(const AppContext& app, const AiProviderSettings& settings,
                                          std::vector<std::string> sources, const std::optional<std::string>& proxy) {
  if (trim_unicode(settings.api_key).empty()) return fail("Please enter ZORV API Key first.");
  std::vector<std::string> kept;
  for (const auto& s : sources) {
    std::string_view t = trim_unicode(s);
    // Blank sources do not count towards the limit of eight; further ones are dropped without an
    // error.
    if (!t.empty() && kept.size() < 8) kept.emplace_back(t);
  }
  Json names = Json::array();
  if (kept.empty()) return names;
  // Sized before the threads start, so each writes its own slot without a lock and the vector
  // never moves under them.
  std::vector<std::optional<Result<std::string>>> results(kept.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kept.size(); ++i) {
    workers.emplace_back([&, i] {
      try {
        results[i] = run_zorv_reference_upload(app, kept[i], settings, proxy);
      } catch (...) {
        // An exception leaving a thread function would end the process; an empty slot stands for
        // it instead.
        results[i] = std::nullopt;
      }
    });
  }
  // The threads hold references to this call's locals and arguments, so all must finish before any
  // return below.
  for (auto& w : workers) w.join();
  // Slots are read in source order, so the error reported is that of the earliest failed image,
  // not of the first to fail in time.
  for (auto& r : results) {
    if (!r) return fail("ZORV reference image upload worker panicked");
    if (!*r) return fail(r->error());
    names.push_back(**r);
  }
  return names;
}

}  // namespace quillory::generation
