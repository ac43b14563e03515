#pragma once
// Two key orders: `Json` keeps declaration order (records, replies, stored metadata);
// `SortedJson` sorts keys (free values the application builds itself).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillory {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// A free value with its keys in sorted order, as a `Json` (order is kept from here on).
Json sorted(const SortedJson& value);

// Values nest at most this deep less one: the bracket that would open level 128 is refused
// with "recursion limit exceeded at line {L} column {C}".
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text; the error reads "{message} at line {L} column {C}".
Result<Json> parse_json(std::string_view text);
// The same, keys sorted (a key given twice keeps its later value).
Result<SortedJson> parse_sorted_json(std::string_view text);

// Compact text; invalid UTF-8 is replaced rather than thrown on.
std::string dump_json(const Json& value);
// Pretty text with two-space indentation.
std::string dump_json_pretty(const Json& value);

namespace json {

// How a value reads inside "invalid type: {}, expected {}": "integer `5`", "string \"a\"", "map" ...
std::string unexpected_description(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// Strict typed reads. `expected` texts: "a string", "a boolean", "i64", "u32", "u64", "usize",
// "f64", "a sequence", "a map". Integers refuse 5.0; f64 takes any number.
Result<std::string> to_string(const Json& v);
Result<bool> to_bool(const Json& v);
Result<int64_t> to_i64(const Json& v);
Result<int32_t> to_i32(const Json& v);
Result<uint32_t> to_u32(const Json& v);
Result<uint64_t> to_u64(const Json& v);
Result<uint64_t> to_usize(const Json& v);
Result<double> to_f64(const Json& v);
Result<std::reference_wrapper<const Json>> to_array(const Json& v);
Result<std::reference_wrapper<const Json>> to_object(const Json& v);
// An array of strings: "a sequence" for anything else, the first element's to_string error.
Result<std::vector<std::string>> to_string_list(const Json& v);

// Lenient reads used when a record is looked at rather than decoded: nullopt when absent
// or of another type.
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<int64_t> get_i64(const Json& obj, std::string_view key);
std::optional<double> get_f64(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
const Json* find(const Json& obj, std::string_view key);

// Record field decoding: a missing (or, for optional fields, null) key is handled; other
// errors carry the decoder's text. Missing required fields read "missing field `{key}`".
template <class T, class F>
Result<T> field(const Json& obj, std::string_view key, F&& decode) {
  const Json* v = find(obj, key);
  if (!v) return fail("missing field `" + std::string(key) + "`");
  return decode(*v);
}

template <class T, class F>
Result<std::optional<T>> optional_field(const Json& obj, std::string_view key, F&& decode) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = decode(*v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

}  // namespace json
}  // namespace quillory
