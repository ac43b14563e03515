/*
 * Prints a JSON value by walking it recursively into one string, with the same templates serving
 * both key orders. Strings and plain literals go through the library's own dump, while numbers,
 * key order and line layout are handled here. A number that is not finite stops the walk at
 * whatever depth it occurs, and the caller then gets an error in place of the partial text.
 */
#include "chat/files/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillory::chat_files {
namespace {

// Shortest digits and decimal exponent of a finite double: value = 0.DIGITS... laid out as
// digits d1..dn with 10^(kk-1) <= |value| < 10^kk.
std::string format_double(double d) {
  // Reached through json_number_text; write_value turns such numbers away before they get here.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+07"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first kk digits
  // The number of zeros to add after the digits; when negative, the decimal point falls inside or
  // before them.
  const int k = kk - length;
  if (0 <= k && kk <= 16) {
    // 1500 has the digits "15" with kk = 4 and k = 2, which gives "1500.0". From 1e16 on, kk is 17
    // or more and the exponent form is used.
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 12.5 has the digits "125" with kk = 2 and k = -1, so the point goes after the second digit.
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has the digits "12" with kk = -3, so three zeros follow the point. The smallest
    // exponent that still lands here is -5.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // 1.5e-7 has kk = -6 and prints as "1.5e-7"; a single digit gets no point, as in "1e21".
    // to_string adds no plus sign and no leading zeros to the exponent.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Non-ASCII characters stay unescaped. The replace handler puts U+FFFD where the bytes are not
// valid UTF-8; the default handler would throw.
std::string string_text(const std::string& s) { return SortedJson(s).dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

template <class J>
std::string number_text(const J& number) {
  // Unsigned is tested first because the library counts unsigned numbers as integers too, and a
  // value above the int64_t maximum would print as negative.
  if (number.is_number_unsigned()) return std::to_string(number.template get<uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.template get<int64_t>());
  return format_double(number.template get<double>());
}

// The members of an object in ascending key order (a sorted object already is).
template <class J>
std::vector<std::pair<const std::string*, const J*>> sorted_members(const J& v) {
  // The pairs point into `v`, so no member is copied and `v` must outlive them.
  std::vector<std::pair<const std::string*, const J*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  if constexpr (!std::is_same_v<J, SortedJson>)
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

// False for a number JSON cannot hold; the text is then unfinished.
template <class J>
bool write_value(std::string& out, const J& v, int indent, int depth) {
  // A negative indent selects the compact layout, where the newline helper does nothing and no
  // space follows a colon.
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case SortedJson::value_t::object: {
      // An empty object or array stays on one line in both layouts.
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : sorted_members(v)) {
        if (!first) out.push_back(',');
        first = false;
        // Members sit one level below the bracket: with an indent of 2 at depth 1 they start at
        // column 4, and the closing bracket at column 2.
        newline(depth + 1);
        out += string_text(*key);
        out += pretty ? ": " : ":";
        if (!write_value(out, *value, indent, depth + 1)) return false;
      }
      newline(depth);
      out.push_back('}');
      return true;
    }
    case SortedJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        if (!write_value(out, item, indent, depth + 1)) return false;
      }
      newline(depth);
      out.push_back(']');
      return true;
    }
    case SortedJson::value_t::string: out += string_text(v.template get_ref<const std::string&>()); return true;
    case SortedJson::value_t::number_float:
      // Checked before the shared number path, since format_double would print "null" and the
      // failure would go unnoticed.
      if (!std::isfinite(v.template get<double>())) return false;
      [[fallthrough]];
    case SortedJson::value_t::number_integer:
    case SortedJson::value_t::number_unsigned: out += number_text(v); return true;
    // null, true and false come here.
    default: out += v.dump(); return true;
  }
}

template <class J>
Result<std::string> json_text(const J& value, int indent) {
  std::string out;
  if (!write_value(out, value, indent, 0))
    return fail(Error::invalid_arguments("a number that is not finite cannot be written as JSON"));
  return out;
}

}  // namespace

std::string json_number_text(const SortedJson& number) { return number_text(number); }
std::string json_number_text(const Json& number) { return number_text(number); }

Result<std::string> compact_json_text(const SortedJson& value) { return json_text(value, -1); }
Result<std::string> compact_json_text(const Json& value) { return json_text(value, -1); }
Result<std::string> pretty_json_text(const SortedJson& value) { return json_text(value, 2); }

}  // namespace quillory::chat_files
