/*
 * Turns JSON text into values and back, and reads typed values out of them with error texts meant
 * for users. A parse goes to read_json_tree first; only when that refuses does SyntaxProbe walk
 * the same text again from its start to find the words, line and column of the failure. The to_*
 * readers answer a wrong type or range with an error, while find and the get_* readers give
 * nothing instead. The calls share no state except one numeric locale, made on first use.
 */
#include "support/json.h"

#include "support/json_reader.h"

#include <fmt/format.h>
#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace quillory {
namespace {

// A strict syntax walk used only to word a parse failure the way users of the application have
// always seen it: "{message} at line {L} column {C}".
class SyntaxProbe {
 public:
  // Keeps only a view, so the text must outlive the probe.
  explicit SyntaxProbe(std::string_view text) : s_(text) {}

  // Empty means that the probe found nothing wrong. The functions that read a piece of syntax work
  // the same way: they return an empty string with i_ just past what they read, or a finished
  // message that their callers pass up unchanged. One probe serves one call, since i_ and depth_
  // are not reset.
  std::string error() {
    skip_ws();
    if (auto e = value(); !e.empty()) return e;
    skip_ws();
    if (i_ < s_.size()) return at("trailing characters", i_ + 1);
    return {};
  }

  // "{message} at line {L} column {C}" for the text up to `index`.
  std::string at(std::string_view message, size_t index) const {
    size_t line = 1, col = 0;
    for (size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, col);
  }

 private:
  // Text that runs out is reported at its very end, wherever the unfinished value began.
  std::string eof(std::string_view what) const { return at(fmt::format("EOF while parsing {}", what), s_.size()); }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // Blanks must be skipped already. The first byte picks the reader and is left for that reader to
  // take.
  std::string value() {
    if (i_ >= s_.size()) return eof("a value");
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return list();
    if (c == '"') return string();
    if (c == 't') return ident("true");
    if (c == 'f') return ident("false");
    if (c == 'n') return ident("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return at("expected value", i_ + 1);
  }
  std::string ident(std::string_view word) {
    for (char w : word) {
      // "tru" runs out of text here, while "trux" gives "expected ident" at column 4. "truex"
      // passes, and the caller then refuses the x.
      if (i_ >= s_.size()) return eof("a value");
      if (s_[i_] != w) return at("expected ident", i_ + 1);
      ++i_;
    }
    return {};
  }
  std::string number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return eof("a value");
    // A leading zero stands alone: 01 ends after the 0, and the 1 is left to the caller, which at
    // top level reports trailing characters at column 2.
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      return at("invalid number", i_ + 1);
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return eof("a value");
      if (!std::isdigit(static_cast<unsigned char>(s_[i_]))) return at("invalid number", i_ + 1);
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof("a value");
      if (!std::isdigit(static_cast<unsigned char>(s_[i_]))) return at("invalid number", i_ + 1);
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // A number beyond the range of a double (1e400) is refused, as the parser refuses it.
    static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminated string, hence the copy. The fixed "C" locale keeps the point as
    // decimal sign whatever locale the process uses. A number too small for a double, such as
    // 1e-400, comes out finite and passes. If the locale could not be made, the range goes
    // unchecked.
    std::string digits(s_.substr(start, i_ - start));
    if (c_numbers && !std::isfinite(strtod_l(digits.c_str(), nullptr, c_numbers)))
      return at("number out of range", i_);
    return {};
  }
  // Four hex digits after "\\u"; the code unit, or an error text.
  std::string hex_escape(unsigned& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return eof("a string");
      unsigned char h = static_cast<unsigned char>(s_[i_++]);
      if (!std::isxdigit(h)) return at("invalid escape", i_);
      unit = unit * 16 + static_cast<unsigned>(std::isdigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
    }
    return {};
  }
  // UTF-16 surrogates come in pairs: a trailing one alone, or a leading one without its
  // partner, is refused where it stands.
  std::string unicode_escape() {
    unsigned unit = 0;
    if (auto e = hex_escape(unit); !e.empty()) return e;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return at("lone leading surrogate in hex escape", i_);
    if (unit < 0xD800 || unit > 0xDBFF) return {};
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return eof("a string");
      if (s_[i_++] != expected) return at("unexpected end of hex escape", i_);
    }
    if (auto e = hex_escape(unit); !e.empty()) return e;
    if (unit < 0xDC00 || unit > 0xDFFF) return at("lone leading surrogate in hex escape", i_);
    return {};
  }
  // The bytes of one UTF-8 sequence led by `lead` (already taken).
  std::string utf8_sequence(unsigned char lead) {
    // This is only the length the lead asks for. decode_utf8_at gives 0 for a byte that can start
    // nothing, such as 0x80 or 0xF5, and 0 never equals len. The error then points at the lead,
    // the last byte taken.
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = 0;
    size_t from = i_ - 1;
    if (decode_utf8_at(from, cp) != len) return at("invalid unicode code point", i_);
    i_ = from + len;
    return {};
  }
  // Decodes one well-formed UTF-8 sequence at `k`: its length, 0 when it is not one.
  size_t decode_utf8_at(size_t k, char32_t& cp) const {
    auto byte = [&](size_t n) { return static_cast<unsigned char>(s_[n]); };
    unsigned char b0 = byte(k);
    // C0 and C1 are left out because they could only spell ASCII in two bytes, and F5 upwards
    // because it would go beyond 10FFFF.
    size_t len = b0 >= 0xC2 && b0 <= 0xDF   ? 2
                 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                 : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                            : 0;
    if (len == 0 || k + len > s_.size()) return 0;
    // The lead gives its low 5, 4 or 3 bits and each following byte 6 more: C3 A9 gives 3, then 3
    // * 64 + 41 = 233.
    cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t n = 1; n < len; ++n) {
      if ((byte(k + n) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(k + n) & 0x3F);
    }
    // Forms longer than needed and surrogates fit the bit pattern but are not valid: E0 80 80
    // would decode to 0, and ED A0 80 to D800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    return len;
  }
  // Reads object keys as well as values. i_ must be on the opening quote; after it each byte is
  // taken before it is judged, so the errors pass i_ and not i_ + 1.
  std::string string() {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return eof("a string");
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return {};
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c >= 0x80) {
        if (auto e = utf8_sequence(c); !e.empty()) return e;
        continue;
      }
      if (c == '\\') {
        if (i_ >= s_.size()) return eof("a string");
        // The escaped byte is taken together with its backslash, so an escaped quote does not end
        // the string.
        char e = s_[i_++];
        if (e == 'u') {
          if (auto err = unicode_escape(); !err.empty()) return err;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return at("invalid escape", i_);
        }
      }
    }
  }
  // Nesting is bounded like the parse itself, so the probe never recurses past the bound.
  std::string enter() {
    // depth_ counts the open brackets with this one included: 127 pass and the 128th is refused. A
    // failure leaves the count raised, which no longer matters because the walk ends there.
    if (++depth_ >= kMaxJsonDepth) return at("recursion limit exceeded", i_ + 1);
    return {};
  }
  std::string object() {
    if (auto e = enter(); !e.empty()) return e;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return eof("an object");
    // The empty object is settled before the loop, so a closing brace met at the top of the loop
    // can only follow a comma.
    if (s_[i_] == '}') {
      ++i_;
      --depth_;
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] == '}') return at("trailing comma", i_ + 1);
      if (s_[i_] != '"') return at("key must be a string", i_ + 1);
      if (auto e = string(); !e.empty()) return e;
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] != ':') return at("expected `:`", i_ + 1);
      ++i_;
      skip_ws();
      if (auto e = value(); !e.empty()) return e;
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] == '}') {
        ++i_;
        --depth_;
        return {};
      }
      if (s_[i_] != ',') return at("expected `,` or `}`", i_ + 1);
      ++i_;
    }
  }
  std::string list() {
    if (auto e = enter(); !e.empty()) return e;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return eof("a list");
    if (s_[i_] == ']') {
      ++i_;
      --depth_;
      return {};
    }
    while (true) {
      skip_ws();
      // Running out of text is left to value() here, so "[1," reads "EOF while parsing a value"
      // while "[1" reads "EOF while parsing a list".
      if (i_ < s_.size() && s_[i_] == ']') return at("trailing comma", i_ + 1);
      if (auto e = value(); !e.empty()) return e;
      skip_ws();
      if (i_ >= s_.size()) return eof("a list");
      if (s_[i_] == ']') {
        ++i_;
        --depth_;
        return {};
      }
      if (s_[i_] != ',') return at("expected `,` or `]`", i_ + 1);
      ++i_;
    }
  }

  std::string_view s_;
  // Index of the next unread byte; equal to s_.size() once the text is used up.
  size_t i_ = 0;
  int depth_ = 0;
};

template <class J>
Result<J> parse_bounded(std::string_view text) {
  // The reader's limit is the number of brackets allowed, the probe's bound is the first one
  // refused; the "- 1" makes both stop at the same bracket.
  auto tree = read_json_tree<J>(text, {.max_depth = kMaxJsonDepth - 1});
  if (tree) return std::move(*tree);
  // The parser's own message is dropped; users see the probe's words.
  SyntaxProbe probe(text);
  std::string message = probe.error();
  // Refused by the parser only: its own position still names the line and column.
  const bool syntax = tree.error().kind == JsonReadFailure::Kind::Syntax;
  // Only a syntax failure has a position from the parser; for the other kinds the end of the text
  // is named.
  if (message.empty()) message = probe.at("invalid JSON", syntax ? tree.error().position : text.size());
  return fail(std::move(message));
}

// Keeps a whole float from reading like an integer: 5 gives "5.0". From 1e16 on the shortest form
// is used, "1e+16" instead of seventeen digits.
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

// The conversion walks the sorted map in order and the ordered value keeps members as they arrive,
// nested objects included.
Json sorted(const SortedJson& value) { return Json(value); }

Result<Json> parse_json(std::string_view text) { return parse_bounded<Json>(text); }

Result<SortedJson> parse_sorted_json(std::string_view text) {
  return parse_bounded<SortedJson>(text);
}

std::string dump_json(const Json& value) {
  // -1 puts everything on one line, and false leaves characters beyond ASCII as UTF-8 instead of
  // escaping them.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace json {

std::string unexpected_description(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // The parser stores a negative number as signed and one without a minus sign as unsigned, so
    // both kinds must read alike.
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    // dump_json adds the quotes and escapes, so a line break inside the value cannot split the
    // message.
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 5 where text is wanted: "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_description(v), expected);
}

Result<std::string> to_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> to_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> to_integer(const Json& v, std::string_view expected) {
  // The unsigned test must come first: is_number_integer is true for unsigned numbers too, and
  // reading a large one as int64_t would wrap it to a negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For uint32_t the maximum is 4294967295, so 4294967296 is an invalid value, not an invalid
    // type.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast below, which would turn -1 into 18446744073709551615
      // and let it pass as a uint64_t.
      if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    }
    return static_cast<T>(i);
  }
  // Floats end here even when whole, so 5.0 reads "invalid type: floating point `5.0`, expected
  // u32".
  return fail(invalid_type(v, expected));
}
}  // namespace

Result<int64_t> to_i64(const Json& v) { return to_integer<int64_t>(v, "i64"); }
Result<int32_t> to_i32(const Json& v) { return to_integer<int32_t>(v, "i32"); }
Result<uint32_t> to_u32(const Json& v) { return to_integer<uint32_t>(v, "u32"); }
Result<uint64_t> to_u64(const Json& v) { return to_integer<uint64_t>(v, "u64"); }
// Read exactly like a u64; only the word in the error differs.
Result<uint64_t> to_usize(const Json& v) { return to_integer<uint64_t>(v, "usize"); }

// Integers are converted, and beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> to_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

// Checks the type and hands back a reference to v itself, so v must outlive the result; to_object
// does the same.
Result<std::reference_wrapper<const Json>> to_array(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  return std::cref(v);
}

Result<std::reference_wrapper<const Json>> to_object(const Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  return std::cref(v);
}

// All or nothing: one wrong element fails the whole list, and the error does not tell its index.
// An empty array gives an empty list.
Result<std::vector<std::string>> to_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    QY_TRY(s, to_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

// Anything but an object counts as having no members, so the get_* readers need no check of their
// own. The pointer leads into obj and lasts only while that member stays in place. A member set to
// null is found, not absent.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// Integers count as well, so 5 gives 5.0.
std::optional<double> get_f64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// No conversion is tried: 0, 1 and "true" all give nullopt.
std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace json
}  // namespace quillory
