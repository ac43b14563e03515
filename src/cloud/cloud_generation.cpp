/*
 * Checks generation requests, sends them to the cloud API and reduces the answers to the members
 * the caller is given. A new request passes two stages: a decode function copies the known members
 * into a fresh object and settles their types, then a generate function checks lengths and counts,
 * reading required members without testing that they exist, so it must be given decoded input.
 * References are resolved after those checks and the account token is read just before sending, so
 * a request the checks refuse costs neither. The lookups take plain strings and check them on the
 * spot.
 */
#include "cloud/cloud_generation.h"

#include <fmt/format.h>

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/reference_inputs.h"
#include "cloud/token_store.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::cloud {
namespace {

// Seconds for a whole route: 900 is 15 minutes and 1500 is 25. The video status query uses the
// video value, not the lookup value.
constexpr uint64_t kImageTimeoutSecs = 900;
constexpr uint64_t kLookupTimeoutSecs = 30;
constexpr uint64_t kVideoTimeoutSecs = 1500;
// Counts bytes of the resolved text that goes into the request body, not of the picture: base64
// text of 12,000,000 characters carries about 9,000,000 bytes of data.
constexpr size_t kMaxResolvedImageBytes = 12000000;

const CloudTextSet kVideoStatusTexts{"cloud_unavailable: 无法连接额度服务器：{}",
                                     "cloud_invalid_response: 无法读取视频状态：{}",
                                     "cloud_invalid_response: 视频状态格式无效"};

// Gives the length in UTF-8 bytes after trimming; the text in the request itself keeps its white
// space. Both at and get_ref throw on a missing or non-string member, so the key must be one the
// decoder requires.
size_t trimmed_bytes(const Json& request, const char* key) {
  return trim_unicode(request.at(key).get_ref<const std::string&>()).size();
}

Result<uint8_t> to_u8(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Negative numbers are refused before the unsigned read below, where -1 would turn into
    // 18446744073709551615.
    if (v.is_number_integer() && v.get<int64_t>() < 0)
      return fail(fmt::format("invalid value: integer `{}`, expected u8", v.get<int64_t>()));
    uint64_t u = v.get<uint64_t>();
    // Without this test the cast would keep only the low eight bits, and 257 would become 1, a
    // valid count.
    if (u > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", u));
    return static_cast<uint8_t>(u);
  }
  // Floating-point numbers end here too, so 2.0 is refused although its value is whole.
  return fail(json::invalid_type(v, "u8"));
}

// Checks each element and returns the list unchanged, which lets resolve_inputs read the elements
// as strings without a test. An empty list passes.
Result<Json> to_text_list(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  for (const Json& e : v) QY_CHECK(json::to_string(e));
  return v;
}

// Copies one member of a record into `out`: required ones must be there, optional ones that are
// absent or null are left out. `decode` checks the type.
template <class F>
Status copy_member(const Json& in, Json& out, const char* key, bool required, F&& decode) {
  const Json* v = json::find(in, key);
  // An optional member that is absent or null leaves no key in the output, so a later find that
  // returns nothing means "not given". A null in a required member is not caught here but goes to
  // decode, whose type check decides.
  if (!v || (!required && v->is_null())) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return {};
  }
  auto decoded = decode(*v);
  if (!decoded) return fail(std::move(decoded).error());
  out[key] = Json(*decoded);
  return {};
}

Result<Json> text_of(const Json& v) {
  QY_TRY(s, json::to_string(v));
  return Json(std::move(s));
}
// Stores the checked byte as a 64-bit unsigned number, the type the generate functions read back.
Result<Json> count_of(const Json& v) {
  QY_TRY(n, to_u8(v));
  return Json(static_cast<uint64_t>(n));
}
Result<Json> f64_of(const Json& v) {
  QY_TRY(d, json::to_f64(v));
  return Json(d);
}

// Resolves the whole list in one call, so a failure is the failure of the request and no partial
// list comes back.
Result<Json> resolve_inputs(const Json& list) {
  std::vector<std::string> sources;
  for (const Json& e : list) sources.push_back(e.get<std::string>());
  QY_TRY(resolved, resolve_reference_image(sources));
  return Json(resolved);
}

// Builds a token store for each call, so no token is kept here from one command to the next.
Result<std::string> account_token(AppContext& app) {
  return CloudTokenStore(app.credentials).require_account_token();
}

// Absent and null both read as null. The error text does not reach the user: the caller replaces
// it with the malformed text of its route.
Result<Json> text_or_null(const Json& obj, const char* key) {
  const Json* v = json::find(obj, key);
  if (!v || v->is_null()) return Json(nullptr);
  if (!v->is_string()) return fail("wrong type");
  return *v;
}

// Takes the pointer as json::find returns it, so an absent member is simply not a list. An empty
// list counts as one.
bool is_text_list(const Json* v) {
  if (!v || !v->is_array()) return false;
  for (const Json& e : *v)
    if (!e.is_string()) return false;
  return true;
}

}  // namespace

// Members not named here are dropped and never reach the cloud. Decoding stops at the first bad
// member, in the order of the calls below.
Result<Json> decode_image_generation_request(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CloudImageGenerationRequest"));
  Json out = Json::object();
  QY_CHECK(copy_member(value, out, "clientRequestId", true, text_of));
  QY_CHECK(copy_member(value, out, "provider", false, text_of));
  QY_CHECK(copy_member(value, out, "providerChannelId", false, text_of));
  QY_CHECK(copy_member(value, out, "model", true, text_of));
  QY_CHECK(copy_member(value, out, "prompt", true, text_of));
  QY_CHECK(copy_member(value, out, "negativePrompt", false, text_of));
  // Unlike the optional members around it, an absent flag is written out as false, so the cloud
  // receives the key either way. A null is not taken as absent; it goes to to_bool.
  if (const Json* keep = json::find(value, "preserveReferenceIdentity")) {
    QY_TRY(flag, json::to_bool(*keep));
    out["preserveReferenceIdentity"] = flag;
  } else {
    out["preserveReferenceIdentity"] = false;
  }
  QY_CHECK(copy_member(value, out, "inputImages", true, to_text_list));
  QY_CHECK(copy_member(value, out, "aspectRatio", true, text_of));
  QY_CHECK(copy_member(value, out, "resolution", false, text_of));
  QY_CHECK(copy_member(value, out, "outputFormat", true, text_of));
  QY_CHECK(copy_member(value, out, "background", false, text_of));
  // Only the range of a byte is settled here. A count of 5 decodes and is refused later by
  // generate_cloud_images, while 300 already fails at this point.
  QY_CHECK(copy_member(value, out, "count", true, count_of));
  return out;
}

Result<Json> decode_video_generation_request(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CloudVideoGenerationRequest"));
  Json out = Json::object();
  QY_CHECK(copy_member(value, out, "clientRequestId", true, text_of));
  QY_CHECK(copy_member(value, out, "provider", false, text_of));
  QY_CHECK(copy_member(value, out, "providerChannelId", false, text_of));
  QY_CHECK(copy_member(value, out, "model", true, text_of));
  QY_CHECK(copy_member(value, out, "prompt", true, text_of));
  QY_CHECK(copy_member(value, out, "inputImages", true, to_text_list));
  // Lists that may be absent, but not null.
  for (const char* key : {"inputVideos", "inputAudios"}) {
    if (const Json* v = json::find(value, key)) {
      QY_TRY(list, to_text_list(*v));
      out[key] = std::move(list);
    } else {
      // Written even when absent, because generate_cloud_videos takes the size of both lists
      // without looking for them; empty ones are left out again before sending.
      out[key] = Json::array();
    }
  }
  QY_CHECK(copy_member(value, out, "aspectRatio", true, text_of));
  QY_CHECK(copy_member(value, out, "resolution", false, text_of));
  QY_CHECK(copy_member(value, out, "duration", false, f64_of));
  QY_CHECK(copy_member(value, out, "inputMode", false, text_of));
  QY_CHECK(copy_member(value, out, "count", true, count_of));
  return out;
}

// Reduces a model name to a form for comparison only, so spellings that differ in case or
// separators meet: " Ab-1.5 X " becomes "ab15x". The request keeps the name as it was given.
std::string normalize_video_model_id(std::string_view model) {
  std::string out;
  for (char c : to_lower_ascii(trim_unicode(model)))
    if (c != ' ' && c != '-' && c != '.' && c != '_') out += c;
  return out;
}

bool is_limited_video_model(std::string_view model) {
  static const char* const limited[] = {"seedance2",   "seedance20",      "seedance2fast", "seedance20fast",
                                        "sourcemix20", "sourcemix20fast", "minimaxh3"};
  const std::string id = normalize_video_model_id(model);
  // The whole normalised name must match, so an added suffix makes it a different model. Dropping
  // the dot turns "2.0" into "20", which is why the list holds both "2" and "20" forms.
  for (const char* l : limited)
    if (id == l) return true;
  return false;
}

CommandReply generate_cloud_images(AppContext& app, Json request) {
  const size_t id_bytes = trimmed_bytes(request, "clientRequestId");
  if (id_bytes < 8 || id_bytes > 128) return fail(cloud_error("invalid_request", "生图请求 ID 无效"));
  const size_t model_bytes = trimmed_bytes(request, "model");
  if (model_bytes == 0) return fail(cloud_error("invalid_request", "生图模型为空"));
  if (model_bytes > 200) return fail(cloud_error("invalid_request", "生图模型名称过长"));
  const size_t prompt_bytes = trimmed_bytes(request, "prompt");
  if (prompt_bytes == 0) return fail(cloud_error("invalid_request", "生图提示词为空"));
  // The limit is in bytes: 16,666 three-byte characters make 49,998 and pass, 16,667 make 50,001
  // and fail.
  if (prompt_bytes > 50000)
    return fail(cloud_error("invalid_request", fmt::format("生图提示词过长（UTF-8 {} / 50000 字节）", prompt_bytes)));
  const uint64_t count = request["count"].get<uint64_t>();
  if (count < 1 || count > 4) return fail(cloud_error("invalid_request", "生图数量或参考图数量无效"));
  const Json* provider = json::find(request, "provider");
  // The comparison is exact, letter case included. Without a provider the pointer is null and the
  // limit of nine applies.
  const size_t limit = provider && *provider == "zorv-chat" ? 8 : 9;
  if (request["inputImages"].size() > limit) return fail(cloud_error("invalid_request", "生图数量或参考图数量无效"));

  QY_TRY(resolved, resolve_inputs(request["inputImages"]));
  // This has to follow the resolving, since the limit is on the resolved text and not on the
  // source the caller named.
  for (const Json& entry : resolved)
    if (entry.get_ref<const std::string&>().size() > kMaxResolvedImageBytes)
      return fail(cloud_error("invalid_request", "单张参考图数据过大"));
  request["inputImages"] = std::move(resolved);

  QY_TRY(token, account_token(app));
  CloudRoute route{"POST", "/v1/ai/images/generations", kImageTimeoutSecs, kCreditTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, request));
  auto body = parse_json(answer.body);
  if (!body || !body->is_object()) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  const Json* images = json::find(*body, "images");
  const Json* served_by = json::find(*body, "provider");
  const Json* model = json::find(*body, "model");
  const Json* charged = json::find(*body, "chargedCredits");
  // The four members are checked together before any is copied, so an incomplete answer becomes an
  // error and not a reply with gaps. The charge must be a text; a JSON number is refused.
  if (!is_text_list(images) || !served_by || !served_by->is_string() || !model || !model->is_string() ||
      !charged || !charged->is_string())
    return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  Json out = Json::object();
  out["images"] = *images;
  out["provider"] = *served_by;
  out["model"] = *model;
  out["chargedCredits"] = *charged;
  return out;
}

CommandReply get_cloud_image_generation_by_request(AppContext& app, const std::string& client_request_id) {
  const std::string id(trim_unicode(client_request_id));
  if (id.size() < 8 || id.size() > 128) return fail(cloud_error("invalid_request", "生图请求 ID 无效"));
  QY_TRY(token, account_token(app));
  // The check above looks only at the length, so the ID is escaped: a "/" in it becomes "%2F" and
  // stays within one path segment.
  CloudRoute route{"GET", "/v1/ai/images/generations/by-request/" + form_urlencode(id), kLookupTimeoutSecs,
                   kCreditTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, std::nullopt));
  auto body = parse_json(answer.body);
  if (!body || !body->is_object()) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  const Json* status = json::find(*body, "status");
  if (!status || !status->is_string()) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));

  Json out = Json::object();
  out["status"] = *status;
  // The time must fit a signed 64-bit integer. The parser gives non-negative integers the unsigned
  // kind, so ordinary values take the comparison with INT64_MAX: 9223372036854775807 passes, one
  // more is malformed, and so is a fraction or a text.
  const Json* completed = json::find(*body, "completedAt");
  if (!completed || completed->is_null()) {
    out["completedAt"] = nullptr;
  } else if (completed->is_number_integer() && !completed->is_number_unsigned()) {
    out["completedAt"] = *completed;
  } else if (completed->is_number_unsigned() &&
             completed->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out["completedAt"] = *completed;
  } else {
    return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  }
  const Json* images = json::find(*body, "images");
  // An absent list reads as empty, but a null one is malformed, unlike the text members below,
  // where null is accepted.
  if (!images) {
    out["images"] = Json::array();
  } else if (is_text_list(images)) {
    out["images"] = *images;
  } else {
    return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  }
  // These keys are in every successful reply, with null for what the cloud did not name, so the
  // caller need not tell absent from null.
  for (const char* key :
       {"provider", "providerChannelId", "providerChannelName", "model", "chargedCredits"}) {
    auto v = text_or_null(*body, key);
    if (!v) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
    out[key] = std::move(*v);
  }
  return out;
}

CommandReply generate_cloud_videos(AppContext& app, Json request) {
  const size_t id_bytes = trimmed_bytes(request, "clientRequestId");
  if (id_bytes < 8 || id_bytes > 128) return fail(cloud_error("invalid_request", "视频请求 ID 无效"));
  const size_t model_bytes = trimmed_bytes(request, "model");
  const size_t prompt_bytes = trimmed_bytes(request, "prompt");
  if (model_bytes == 0 || model_bytes > 200 || prompt_bytes == 0 || prompt_bytes > 50000)
    return fail(cloud_error("invalid_request", "视频模型或提示词无效"));
  const bool limited = is_limited_video_model(request["model"].get_ref<const std::string&>());
  const Json* mode = json::find(request, "inputMode");
  // Letter case does not matter but white space does: "Flf" selects this mode, "FLF " does not.
  const bool flf = mode && mode->get_ref<const std::string&>().size() == 3 &&
                   to_lower_ascii(mode->get_ref<const std::string&>()) == "flf";
  // The mode outranks the model: a limited model takes two images in this mode and nine otherwise,
  // and other models take thirteen.
  const size_t limit = flf ? 2 : limited ? 9 : 13;
  const uint64_t count = request["count"].get<uint64_t>();
  if (count < 1 || count > 4 || request["inputImages"].size() > limit || request["inputVideos"].size() > 3 ||
      request["inputAudios"].size() > 3)
    return fail(cloud_error("invalid_request", "视频数量或参考素材数量无效"));
  // More than two images were already refused above with the general text, so this catches none or
  // one.
  if (flf && request["inputImages"].size() != 2)
    return fail(cloud_error("invalid_request", "FLF requires exactly two reference images"));
  if (flf) {
    // Videos and audios are dropped without an error in this mode, though they were counted above,
    // so four videos still fail. Both keys exist since decoding, so the assignment replaces values
    // in place and the mode pointer into the request stays valid.
    request["inputVideos"] = Json::array();
    request["inputAudios"] = Json::array();
  }
  // Only images are resolved; videos and audios go out as the caller gave them.
  QY_TRY(resolved, resolve_inputs(request["inputImages"]));

  // The body in its field order: empty lists and absent values left out.
  Json body = Json::object();
  for (auto& [key, value] : request.items()) {
    if (key == "inputImages") {
      body[key] = resolved;
    } else if ((key == "inputVideos" || key == "inputAudios") && value.empty()) {
      continue;
    } else if (key == "inputMode") {
      continue;  // placed below, before count
    } else if (key == "count") {
      // The decoder requires count, so this branch is reached once per request. A limited model
      // gets "FLF" or "REF" whatever the caller wrote, and "REF" when no mode was given. Another
      // model keeps the caller's own text, so "flf" stays "flf", or gets no inputMode.
      if (limited)
        body["inputMode"] = flf ? "FLF" : "REF";
      else if (mode)
        body["inputMode"] = *mode;
      body[key] = value;
    } else {
      body[key] = value;
    }
  }

  QY_TRY(token, account_token(app));
  CloudRoute route{"POST", "/v1/ai/videos", kVideoTimeoutSecs, kCreditTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, body));
  auto parsed = parse_json(answer.body);
  if (!parsed || !parsed->is_object()) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  const Json* results = json::find(*parsed, "results");
  const Json* provider = json::find(*parsed, "provider");
  const Json* model = json::find(*parsed, "model");
  const Json* charged = json::find(*parsed, "chargedCredits");
  // Only the list itself is checked; its entries are passed on as the cloud sent them.
  if (!results || !results->is_array() || !provider || !provider->is_string() || !model ||
      !model->is_string() || !charged || !charged->is_string())
    return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  Json out = Json::object();
  out["results"] = *results;
  out["provider"] = *provider;
  out["model"] = *model;
  out["chargedCredits"] = *charged;
  return out;
}

CommandReply get_cloud_video_status(AppContext& app, const std::string& task_id,
                                    const std::optional<std::string>& provider,
                                    const std::optional<std::string>& client_request_id,
                                    const std::optional<std::string>& provider_channel_id) {
  const std::string id(trim_unicode(task_id));
  bool ok = !id.empty() && id.size() <= 256 && id != "." && id != "..";
  // The ID is put into the path unescaped, so the permitted characters exclude "/", "?", "#" and
  // "%", which would change the path or start a query. One bad character fails the whole ID.
  for (char c : id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == ':' || c == '_');
  // "." and ".." would name another route of the API, with the token.
  if (!ok) return fail(cloud_error("invalid_request", "视频任务 ID 无效"));
  QY_TRY(token, account_token(app));

  std::string query;
  for (const auto& [key, value] :
       {std::pair{"provider", &provider}, std::pair{"clientRequestId", &client_request_id},
        std::pair{"providerChannelId", &provider_channel_id}}) {
    // Here *value is the optional and **value its text. Trimming only decides whether the text is
    // blank; a kept value is sent with its white space.
    if (!*value || trim_unicode(**value).empty()) continue;
    // The first kept value opens the query, whichever it is: provider "x", a blank request ID and
    // channel "7" give "?provider=x&providerChannelId=7".
    query += query.empty() ? '?' : '&';
    query += form_urlencode(key) + "=" + form_urlencode(**value);
  }
  CloudRoute route{"GET", "/v1/ai/videos/" + id + query, kVideoTimeoutSecs, kVideoStatusTexts,
                   std::string("视频状态查询失败")};
  // A failure status names no HTTP status here: the body's code and message, or the fallbacks.
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, std::nullopt));
  // Any valid JSON is accepted and passed on whole, with no member checked, unlike the answers of
  // the other commands here.
  auto value = parse_sorted_json(answer.body);
  if (!value) return fail(Error::wire(kCloudInvalidResponse, kVideoStatusTexts.malformed));
  return sorted(*value);
}

}  // namespace quillory::cloud
