/*
 * Text helpers that work on raw bytes and read UTF-8 by hand. utf8_seq is the strict check behind
 * most of them: it measures one valid sequence or returns 0, and decode_at turns that into a value
 * or a marker. The counting, prefix and sanitising functions step one byte past a bad byte, so
 * they get through malformed input. trim_unicode uses its own lenient decoder instead. The views
 * the trim functions return point into the caller's text.
 */
#include "support/text.h"

#include <cctype>

namespace quillory {

namespace {
// Decodes the scalar value at s[i] (0xFFFFFFFF when invalid) and its length.
uint32_t decode_at(std::string_view s, size_t i, size_t& len);
}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Malformed bytes decode to 0xFFFFFFFF, which is not a space, so trimming stops at them from
// either side.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t len = 1;
    uint32_t c = decode_at(s.substr(0, e), b, len);
    if (!is_unicode_space(c)) break;
    b += len;
  }
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t len = 1;
    uint32_t c = decode_at(s.substr(0, e), start, len);
    // The sequence found must end exactly at e, otherwise the tail is malformed and stays. For "a"
    // followed by C2 A0, start steps back from 2 to 1, the pair decodes to U+00A0 with length 2, 1
    // + 2 equals 3, and e becomes 1.
    if (start + len != e || !is_unicode_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {
// The sequence at s[i] by its lead byte and continuation bytes alone; 0 bytes when malformed.
size_t decode_lenient_at(std::string_view s, size_t i, uint32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 110 for 2, 1110 for 3, 11110 for 4; a lone
  // continuation byte gives 0. C0 A0 passes here and reads as 0x20, a space, where utf8_seq
  // refuses it as overlong.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3f);
  }
  out = c;
  return n;
}
}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t c = 0;
    size_t n = decode_lenient_at(text, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    uint32_t c = 0;
    size_t n = decode_lenient_at(text, start, c);
    if (n == 0 || start + n != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8_seq(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // A value must need the length it was written in: C0 AF carries 0x2F, which fits one byte, so it
  // is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  len = utf8_seq(s, i);
  if (len == 0) {
    len = 1;
    // The marker lies above U+10FFFF, so it cannot be a real value, and a len of 1 lets a caller
    // step over the bad byte.
    return 0xFFFFFFFFu;
  }
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}
}  // namespace

size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  size_t len = 0;
  uint32_t c = decode_at(s, i, len);
  if (c == 0xFFFFFFFFu) return 0;
  cp = c;
  return len;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      // One replacement per bad byte: a cut-off E2 82 becomes two U+FFFD, so the result can be up
      // to three times as long as the input.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = utf8_seq(s, i);
    i += n ? n : 1;
  }
  return count;
}

std::string utf8_prefix(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < chars; ++count) {
    size_t n = utf8_seq(s, i);
    i += n ? n : 1;
  }
  return std::string(s.substr(0, i));
}

std::string utf8_prefix_bytes(std::string_view s, size_t max_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_seq(s, i);
    if (n == 0) n = 1;
    // A character that would cross the limit is left out whole: "aé" with a limit of 2 gives "a",
    // because é would end at 3.
    if (i + n > max_bytes) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running i up to s.size() closes the last piece, so n separators give n + 1 pieces: "" gives
  // one empty piece, and "a." split at '.' gives "a" and an empty one.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" stays as it is. Decoded output is not
    // scanned again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]);
      int l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the shift gives an index from 0 to 15 for bytes above 0x7F too.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The ranges pick the shortest form. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and
// 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quillory
