#include "cloud/model_catalogue.h"

#include <algorithm>
#include <memory>

#include "cloud/cloud_client.h"
#include "cloud/token_store.h"
#include "support/text.h"

namespace quillory::cloud {
namespace {

// A JSON value that keeps every member of an object, repeated keys included, so the reader can
// tell a repeated listed key from a repeated map entry.
struct Node {
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Object, Array } type = Type::Null;
  std::string text;
  uint64_t unsigned_value = 0;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;

  Node() = default;
  explicit Node(Type t) : type(t) {}
};

class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  Node root;

  bool null() override { return add(Node{}); }
  bool boolean(bool) override { return add(Node{Node::Type::Bool}); }
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    return add(Node{Node::Type::Integer});
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Type::Unsigned};
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override { return add(Node{Node::Type::Float}); }
  bool string(string_t& v) override {
    Node n{Node::Type::String};
    n.text = v;
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  bool key(string_t& v) override {
    pending_key_ = v;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Object) {
      parent->members.emplace_back(std::move(pending_key_), std::move(n));
      return &parent->members.back().second;
    }
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }
  bool add(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Type type) {
    if (stack_.size() + 1 >= static_cast<size_t>(kMaxJsonDepth)) return false;
    stack_.push_back(place(Node{type}));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Pointers into parents stay valid: a container only grows while it is the innermost one.
  std::vector<Node*> stack_;
  std::string pending_key_;
};

struct Invalid {};
using R = std::expected<Json, Invalid>;

const Node* listed(const Node& obj, std::string_view key, bool& repeated) {
  const Node* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k != key) continue;
    if (found) repeated = true;
    found = &v;
  }
  return found;
}

// The reader of one record: looks up listed keys and remembers any fault.
class Record {
 public:
  explicit Record(const Node& n) : node_(n), ok_(n.type == Node::Type::Object) {}
  bool ok() const { return ok_; }

  const Node* get(std::string_view key) {
    if (!ok_) return nullptr;
    bool repeated = false;
    const Node* v = listed(node_, key, repeated);
    if (repeated) ok_ = false;
    return v;
  }
  bool is_null(const Node* v) const { return !v || v->type == Node::Type::Null; }

  Json text(std::string_view key) {
    const Node* v = get(key);
    if (!v || v->type != Node::Type::String) return bad();
    return v->text;
  }
  // None as null (or, with `omit`, as a missing key in `out`).
  void optional_text(Json& out, std::string_view key, bool omit) {
    const Node* v = get(key);
    if (is_null(v)) {
      if (!omit) out[std::string(key)] = nullptr;
      return;
    }
    if (v->type != Node::Type::String) return void(bad());
    out[std::string(key)] = v->text;
  }
  Json texts(const Node* v) {
    if (!v || v->type != Node::Type::Array) return bad();
    Json list = Json::array();
    for (const Node& item : v->items) {
      if (item.type != Node::Type::String) return bad();
      list.push_back(item.text);
    }
    return list;
  }
  Json required_texts(std::string_view key) { return texts(get(key)); }
  Json texts_or_empty(std::string_view key) {
    const Node* v = get(key);
    return v ? texts(v) : Json::array();
  }
  void optional_map(Json& out, std::string_view key) {
    const Node* v = get(key);
    if (is_null(v)) return;
    if (v->type != Node::Type::Object) return void(bad());
    Json map = Json::object();
    for (const auto& [k, value] : v->members) {
      if (value.type != Node::Type::String) return void(bad());
      map[k] = value.text;  // a repeated entry: the last one wins
    }
    out[std::string(key)] = std::move(map);
  }
  template <class F>
  Json list_or_empty(std::string_view key, F&& read) {
    const Node* v = get(key);
    if (!v) return Json::array();
    if (v->type != Node::Type::Array) return bad();
    Json list = Json::array();
    for (const Node& item : v->items) {
      auto r = read(item);
      if (!r) return bad();
      list.push_back(std::move(*r));
    }
    return list;
  }
  Json bad() {
    ok_ = false;
    return nullptr;
  }
  R result(Json value) const {
    if (!ok_) return std::unexpected(Invalid{});
    return value;
  }

 private:
  const Node& node_;
  bool ok_;
};

R read_channel(const Node& n, bool image) {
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

R read_image_price(const Node& n) {
  Record r(n);
  Json out = Json::object();
  out["model"] = r.text("model");
  r.optional_text(out, "credits1k", true);
  out["credits2k"] = r.text("credits2k");
  out["credits4k"] = r.text("credits4k");
  return r.result(std::move(out));
}

R read_video_price(const Node& n) {
  Record r(n);
  Json out = Json::object();
  out["model"] = r.text("model");
  out["credits"] = r.text("credits");
  r.optional_text(out, "creditsPerSecond", true);
  r.optional_text(out, "creditsPerVideo", true);
  r.optional_map(out, "creditsByDuration");
  r.optional_map(out, "creditsByResolution");
  r.optional_map(out, "creditsByCount");
  if (const Node* v = r.get("includedReferenceImages"); !r.is_null(v)) {
    if (v->type != Node::Type::Unsigned || v->unsigned_value > 4294967295ull)
      return std::unexpected(Invalid{});
    out["includedReferenceImages"] = v->unsigned_value;
  }
  r.optional_text(out, "creditsPerExtraReferenceImage", true);
  r.optional_text(out, "creditsPerReferenceVideoSecond", true);
  r.optional_map(out, "referenceVideoCreditsByResolution");
  return r.result(std::move(out));
}

R read_pricing(const Node& n) {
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

R read_catalogue(const Node& n) {
  Record r(n);
  Json out = Json::object();
  out["provider"] = r.text("provider");
  r.optional_text(out, "defaultModel", false);
  Json models = r.required_texts("models");
  out["models"] = r.ok() ? tidy_models(models) : Json::array();
  out["channels"] = r.list_or_empty("channels", [](const Node& c) { return read_channel(c, true); });
  out["videoChannels"] =
      r.list_or_empty("videoChannels", [](const Node& c) { return read_channel(c, false); });
  const Node* pricing = r.get("pricing");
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
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(body, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return fail(Error::wire(kCloudInvalidResponse, kCatalogueFormatError));
  auto out = read_catalogue(builder.root);
  if (!out) return fail(Error::wire(kCloudInvalidResponse, kCatalogueFormatError));
  return std::move(*out);
}

CommandReply get_cloud_image_models(AppContext& app) {
  CloudTokenStore store(app.credentials);
  QY_TRY(token, store.require_account_token());
  static const CloudTextSet texts{"cloud_unavailable: 无法连接生图模型服务：{}",
                                  "cloud_invalid_response: 无法读取生图模型：{}", kCatalogueFormatError};
  CloudRoute route{"GET", "/v1/ai/images/models", 30, texts, std::string("读取生图模型失败")};
  QY_TRY(answer, send_cloud_request(app.cloud_api_base_url, route, token, std::nullopt));
  return read_cloud_image_models(answer.body);
}

}  // namespace quillory::cloud
