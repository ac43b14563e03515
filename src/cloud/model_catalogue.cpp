/*
 * Fetches the model list for the signed-in account and rebuilds it as a record holding only the
 * fields read here. `get_cloud_image_models` needs the token before it sends, then passes the body
 * to `read_cloud_image_models`. That parses a tree with repeated keys kept, and `read_catalogue`
 * walks it with one `Record` per object. A fault sticks in its `Record` until `result` turns it
 * into `Invalid`, which passes up through the enclosing readers, so one bad price refuses the
 * whole catalogue. Keys that are not looked up are ignored.
 */
#include "cloud/model_catalogue.h"

#include <algorithm>
#include <memory>

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/token_store.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace quillory::cloud {
namespace {

// Carries no detail, since the public reader answers every fault with the same text.
struct Invalid {};
using R = std::expected<Json, Invalid>;

// The value is read with every member of an object kept, repeated keys included, so the reader
// can tell a repeated listed key from a repeated map entry.
const Json* listed(const Json& obj, std::string_view key, bool& repeated) {
  // The scan does not stop at the first match, because only a full pass can find a second one.
  // {"id":"a","id":"b"} sets `repeated` and returns "b".
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() != key) continue;
    if (found) repeated = true;
    found = &it.value();
  }
  return found;
}

// The reader of one record: looks up listed keys and remembers any fault.
class Record {
 public:
  // A node that is not an object starts out faulty, so lookups give null and `result` refuses it.
  explicit Record(const Json& n) : node_(n), ok_(n.is_object()) {}
  bool ok() const { return ok_; }

  // After a fault each further lookup gives null. Callers can thus read on without checks and ask
  // once at the end through `result`.
  const Json* get(std::string_view key) {
    if (!ok_) return nullptr;
    bool repeated = false;
    const Json* v = listed(node_, key, repeated);
    if (repeated) ok_ = false;
    return v;
  }
  // A missing key and an explicit null count as the same thing here.
  bool is_null(const Json* v) const { return !v || v->is_null(); }

  // A required text: a missing key, a null or a number marks the record as faulty.
  Json text(std::string_view key) {
    const Json* v = get(key);
    if (!v || !v->is_string()) return bad();
    return *v;
  }
  // None as null (or, with `omit`, as a missing key in `out`).
  void optional_text(Json& out, std::string_view key, bool omit) {
    const Json* v = get(key);
    if (is_null(v)) {
      if (!omit) out[std::string(key)] = nullptr;
      return;
    }
    if (!v->is_string()) return void(bad());
    out[std::string(key)] = *v;
  }
  Json texts(const Json* v) {
    if (!v || !v->is_array()) return bad();
    Json list = Json::array();
    for (const Json& item : *v) {
      if (!item.is_string()) return bad();
      list.push_back(item);
    }
    return list;
  }
  Json required_texts(std::string_view key) { return texts(get(key)); }
  // Only a missing key gives the empty list. An explicit null reaches `texts` and is a fault,
  // unlike in the `optional_` readers.
  Json texts_or_empty(std::string_view key) {
    const Json* v = get(key);
    return v ? texts(v) : Json::array();
  }
  // A missing or null map adds no key to `out`; a single value that is not a string refuses the
  // record.
  void optional_map(Json& out, std::string_view key) {
    const Json* v = get(key);
    if (is_null(v)) return;
    if (!v->is_object()) return void(bad());
    Json map = Json::object();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return void(bad());
      map[it.key()] = it.value();  // a repeated entry: the last one wins
    }
    out[std::string(key)] = std::move(map);
  }
  // `read` turns one item into an `R`. The first item it refuses makes the whole list faulty;
  // items are not skipped.
  template <class F>
  Json list_or_empty(std::string_view key, F&& read) {
    const Json* v = get(key);
    if (!v) return Json::array();
    if (!v->is_array()) return bad();
    Json list = Json::array();
    for (const Json& item : *v) {
      auto r = read(item);
      if (!r) return bad();
      list.push_back(std::move(*r));
    }
    return list;
  }
  // The null is a filler the caller may store; it never leaves the reader, because `result` drops
  // the value once `ok_` is false.
  Json bad() {
    ok_ = false;
    return nullptr;
  }
  R result(Json value) const {
    if (!ok_) return std::unexpected(Invalid{});
    return value;
  }

 private:
  // Held by reference, so the parsed tree must outlive the `Record`.
  const Json& node_;
  bool ok_;
};

// `image` decides one rule: an image channel must have `models`, while a video channel without it
// gets an empty list. Channel lists keep their order and blanks; only the top-level list is
// tidied.
R read_channel(const Json& n, bool image) {
  Record r(n);
  Json out = Json::object();
  out["id"] = r.text("id");
  out["name"] = r.text("name");
  out["provider"] = r.text("provider");
  r.optional_text(out, "defaultModel", false);
  out["models"] = image ? r.required_texts("models") : r.texts_or_empty("models");
  out["capabilities"] = r.texts_or_empty("capabilities");
  r.optional_text(out, "error", false);
  return r.result(std::move(out));
}

// `credits1k` is left out of the reply when it is missing or null, while the 2k and 4k prices must
// be present as texts.
R read_image_price(const Json& n) {
  Record r(n);
  Json out = Json::object();
  out["model"] = r.text("model");
  r.optional_text(out, "credits1k", true);
  out["credits2k"] = r.text("credits2k");
  out["credits4k"] = r.text("credits4k");
  return r.result(std::move(out));
}

R read_video_price(const Json& n) {
  Record r(n);
  Json out = Json::object();
  out["model"] = r.text("model");
  out["credits"] = r.text("credits");
  r.optional_text(out, "creditsPerSecond", true);
  r.optional_text(out, "creditsPerVideo", true);
  r.optional_map(out, "creditsByDuration");
  r.optional_map(out, "creditsByResolution");
  r.optional_map(out, "creditsByCount");
  // The value must fit an unsigned 32-bit integer: 4294967295 passes, 4294967296 is refused, and a
  // negative or fractional number already fails the type test.
  if (const Json* v = r.get("includedReferenceImages"); !r.is_null(v)) {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > 4294967295ull) return std::unexpected(Invalid{});
    out["includedReferenceImages"] = v->get<uint64_t>();
  }
  r.optional_text(out, "creditsPerExtraReferenceImage", true);
  r.optional_text(out, "creditsPerReferenceVideoSecond", true);
  r.optional_map(out, "referenceVideoCreditsByResolution");
  return r.result(std::move(out));
}

R read_pricing(const Json& n) {
  Record r(n);
  Json out = Json::object();
  for (const char* key :
       {"agentRequestCredits", "glimraAnalysisCredits", "imageDefaultCredits", "videoDefaultCredits"})
    out[key] = r.text(key);
  out["imageModels"] = r.list_or_empty("imageModels", read_image_price);
  out["videoModels"] = r.list_or_empty("videoModels", read_video_price);
  r.optional_text(out, "updatedAt", false);
  return r.result(std::move(out));
}

// Trims, drops blanks, sorts and removes doubles: [" b","a","b",""] becomes ["a","b"]. The sort
// must come before `unique`, which only removes equal neighbours. Each item must already be a
// string, or `get` throws.
Json tidy_models(const Json& models) {
  std::vector<std::string> list;
  for (const Json& m : models) {
    std::string trimmed(trim_unicode(m.get<std::string>()));
    if (!trimmed.empty()) list.push_back(std::move(trimmed));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return Json(list);
}

R read_catalogue(const Json& n) {
  Record r(n);
  Json out = Json::object();
  out["provider"] = r.text("provider");
  r.optional_text(out, "defaultModel", false);
  Json models = r.required_texts("models");
  // After a fault `models` may be the null filler rather than a checked list, so tidying runs only
  // while the record is good.
  out["models"] = r.ok() ? tidy_models(models) : Json::array();
  out["channels"] = r.list_or_empty("channels", [](const Json& c) { return read_channel(c, true); });
  out["videoChannels"] =
      r.list_or_empty("videoChannels", [](const Json& c) { return read_channel(c, false); });
  const Json* pricing = r.get("pricing");
  if (r.is_null(pricing)) {
    out["pricing"] = nullptr;
  } else {
    auto p = read_pricing(*pricing);
    if (!p) return std::unexpected(Invalid{});
    out["pricing"] = std::move(*p);
  }
  return r.result(std::move(out));
}

}  // namespace

Result<Json> read_cloud_image_models(std::string_view body) {
  // `KeepAll` is what lets `listed` see a repeated key; a parser that merged repeats would hide
  // it.
  auto tree = read_json_tree<Json>(body, {.max_depth = kMaxJsonDepth - 1, .keys = JsonKeyRule::KeepAll});
  if (!tree) return fail(Error::wire(kCloudInvalidResponse, kCatalogueFormatError));
  auto out = read_catalogue(*tree);
  if (!out) return fail(Error::wire(kCloudInvalidResponse, kCatalogueFormatError));
  return std::move(*out);
}

// Without an account token the command ends before the request. Failures from sending return as
// they are; only the body of a successful call reaches the strict reader.
CommandReply get_cloud_image_models(AppContext& app) {
  CloudTokenStore store(app.credentials);
  QY_TRY(token, store.require_account_token());
  static const CloudTextSet texts{"cloud_unavailable: 无法连接生图模型服务：{}",
                                  "cloud_invalid_response: 无法读取生图模型：{}", kCatalogueFormatError};
  CloudRoute route{"GET", "/v1/ai/images/models", 30, texts, std::string("读取生图模型失败")};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, std::nullopt));
  return read_cloud_image_models(answer.body);
}

}  // namespace quillory::cloud
