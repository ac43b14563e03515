/*
 * Builds a JSON value from text under a nesting limit and a rule for repeated keys. The library's
 * parser sends events to TreeBuilder, which puts each value straight into its final place: the
 * root, the end of the innermost open array, or the slot that the last key prepared. A handler
 * that returns false stops the parse, and read_json_tree then hands out what was noted in
 * failure_.
 */
#include "support/json_reader.h"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillory {
namespace {

template <class J>
class TreeBuilder final : public nlohmann::json_sax<J> {
  using Base = nlohmann::json_sax<J>;
  // Repeats can only be kept, and keys only reordered, in a value that keeps member order.
  static constexpr bool kOrdered = std::is_same_v<J, Json>;

 public:
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  TreeBuilder(J& root, JsonReadLimits limits) : root_(root), limits_(limits) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // never sent for JSON text
  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    // Keys come only inside an object, so stack_ has an entry here.
    J& top = *stack_.back();
    switch (limits_.keys) {
      case JsonKeyRule::Refuse:
        if (top.contains(k)) {
          failure_.kind = JsonReadFailure::Kind::RepeatedKey;
          failure_.key = k;
          return false;
        }
        break;
      case JsonKeyRule::KeepAll:
      case JsonKeyRule::SortLastWins:
        // Appended directly, because top[k] would find an earlier member of the same name. A
        // SortedJson cannot hold repeats, so under these two rules it goes on to top[k], where the
        // later value wins.
        if constexpr (kOrdered) {
          auto& entries = members(top);
          entries.emplace_back(k, nullptr);
          slot_ = &entries.back().second;
          return true;
        }
        break;
      case JsonKeyRule::LastWins: break;
    }
    // For a repeated key this finds the earlier member, whose value is then overwritten; in an
    // ordered value it keeps its first position.
    slot_ = &top[k];
    return true;
  }
  bool end_object() override {
    if constexpr (kOrdered) {
      // Sorting moves the members, so it waits for the closing brace, when no pointer on stack_
      // leads into them any more.
      if (limits_.keys == JsonKeyRule::SortLastWins) sort_keys(members(*stack_.back()));
    }
    return close();
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const typename J::exception& ex) override {
    failure_.kind = JsonReadFailure::Kind::Syntax;
    failure_.position = position;
    failure_.message = ex.what();
    return false;
  }

  JsonReadFailure take_failure() { return std::move(failure_); }

 private:
  using Entries = typename Json::object_t::Container;

  static Entries& members(Json& object) { return object.get_ref<Json::object_t&>(); }

  // Stable by key, then the last of each run of equal keys.
  static void sort_keys(Entries& entries) {
    // Strictly ascending keys are both sorted and free of repeats, so nothing needs to be done.
    bool ascending = true;
    for (size_t i = 1; i < entries.size() && ascending; ++i) ascending = entries[i - 1].first < entries[i].first;
    if (ascending) return;
    // Keys are const inside the entries, so indexes are sorted instead. For b:1, a:2, b:3 the
    // order is 1, 0, 2; entry 0 is skipped because entry 2 has the same key, leaving a:2, b:3.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
    Entries out;
    out.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && entries[order[k]].first == entries[order[k + 1]].first) continue;
      out.emplace_back(entries[order[k]].first, std::move(entries[order[k]].second));
    }
    entries.swap(out);
  }

  // Pointers into parents stay valid: a container only grows while it is the innermost one.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.template get_ref<typename J::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(J&& value) {
    place(std::move(value));
    return true;
  }
  bool open(J&& container) {
    // stack_ holds the containers already open, so a limit of 127 refuses the 128th bracket.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) {
      failure_.kind = JsonReadFailure::Kind::TooDeep;
      return false;
    }
    // The container enters its parent while still empty and is filled there through this pointer.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  JsonReadLimits limits_;
  std::vector<J*> stack_;
  // Where the next member's value goes. Each key sets it anew, so what a nested object left here
  // is not used again.
  J* slot_ = nullptr;
  JsonReadFailure failure_;
};

}  // namespace

template <class J>
std::expected<J, JsonReadFailure> read_json_tree(std::string_view text, JsonReadLimits limits) {
  J root;
  TreeBuilder<J> builder(root, limits);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // What is thrown while building becomes a failure too, with only its message filled in.
    JsonReadFailure failure;
    failure.message = e.what();
    return std::unexpected(std::move(failure));
  }
  if (ok) return root;
  return std::unexpected(builder.take_failure());
}

// The template's body is visible only here, so a further value type needs its own line.
template std::expected<Json, JsonReadFailure> read_json_tree<Json>(std::string_view, JsonReadLimits);
template std::expected<SortedJson, JsonReadFailure> read_json_tree<SortedJson>(std::string_view, JsonReadLimits);

std::string parser_message_text(std::string_view what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without such a
  // prefix stays whole.
  if (what.starts_with('[')) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace quillory
