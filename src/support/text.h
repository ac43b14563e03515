#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

std::string_view trim(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends, reading any lead byte with the right continuation
// bytes as its value (overlong forms included), unlike `trim`.
std::string_view trim_unicode(std::string_view text);
std::string to_lower_ascii(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view s);
// The well-formed UTF-8 sequence at s[i]: its scalar value in `cp` and its length; 0 (`cp`
// unset) when malformed, overlong, a surrogate or above U+10FFFF.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of `cp` (at most U+10FFFF; surrogates are not checked).
void append_utf8(std::string& out, char32_t cp);
// Number of Unicode scalar values (invalid bytes count as one each).
size_t utf8_length(std::string_view s);
// The first `n` Unicode scalar values.
std::string utf8_prefix(std::string_view s, size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary (an invalid
// byte counts as one character).
std::string utf8_prefix_bytes(std::string_view s, size_t max_bytes);
std::vector<std::string> split(std::string_view s, char sep);
// Percent-decodes %XX sequences; '+' is left alone.
std::string percent_decode(std::string_view s);
std::string hex_encode(std::string_view bytes);

}  // namespace quillory
