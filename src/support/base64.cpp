/*
 * Encodes Base64 and decodes it in two ways. The strict decoder writes whole quads into a presized
 * buffer and leaves the last one to four symbols to a suffix stage, which checks padding, length
 * and leftover bits. The lenient one strips trailing '=' and feeds the symbols through a small bit
 * accumulator. Both return either all the bytes or an error, never a partial result.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quillory {

Result<std::string> decode_base64_strict(std::string_view input) {
  // Built once, on the first call. -1 marks bytes outside the alphabet, '=' among them, so padding
  // inside the body is refused as an invalid symbol.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  auto invalid_symbol = [](size_t offset, unsigned char byte) {
    return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
  };
  const size_t rem = input.size() % 4;
  // A stray trailing byte (a line break, say) is named before anything else.
  if (rem == 1) {
    auto last = static_cast<unsigned char>(input.back());
    if (last != '=' && table[last] < 0) return invalid_symbol(input.size() - 1, last);
  }
  size_t body = input.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;  // the last whole quad may carry padding

  // The whole quads straight into their place: images of many MiB come this way.
  std::string out;
  // The extra 3 bytes leave room for the suffix, so appending it does not reallocate.
  out.reserve(body / 4 * 3 + 3);
  out.resize(body / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  char* to = out.data();
  for (size_t i = 0; i < body; i += 4, to += 3) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // One -1 makes the whole OR negative, so good quads cost a single test; the loop then finds
    // the first offender.
    if ((a | b | c | d) < 0) {
      for (size_t k = 0; k < 4; ++k)
        if (table[in[i + k]] < 0) return invalid_symbol(i + k, in[i + k]);
    }
    // "TWFu" has the values 19, 22, 5, 46, which pack into 0x4D616E: "Man".
    const auto n = static_cast<uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    to[0] = static_cast<char>(n >> 16);
    to[1] = static_cast<char>((n >> 8) & 0xff);
    to[2] = static_cast<char>(n & 0xff);
  }

  // The suffix: up to four symbols, with padding only in its last two places.
  std::array<uint32_t, 4> morsels{};
  size_t count = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (size_t k = 0; body + k < input.size(); ++k) {
    auto b = static_cast<unsigned char>(input[body + k]);
    if (b == '=') {
      // One symbol carries only 6 bits, less than a byte, so padding cannot start before the third
      // place.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // In "AA=A" the error names the '=' at offset 2, not the symbol after it.
    if (padding > 0) return invalid_symbol(body + first_padding, '=');
    int v = table[b];
    if (v < 0) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[count++] = static_cast<uint32_t>(v);
  }
  if (!input.empty() && count < 2) {
    return fail(fmt::format("Invalid input length: {}", body + count));
  }
  // "QQ" without its "==" ends here: 2 symbols and no padding.
  if ((padding + count) % 4 != 0) return fail("Invalid padding");
  if (count == 0) return out;

  uint32_t bits = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  size_t bytes = count * 6 / 8;
  // Masks the bits below the last full byte. "QQ==" packs to 0x41000000, clear under the mask
  // 0x00FFFFFF, and gives "A"; "QR==" packs to 0x41100000 and is refused.
  uint32_t unused = ~uint32_t{0} >> (bytes * 8);
  if ((bits & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  }
  for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((bits >> (24 - 8 * k)) & 0xff);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two symbols and "==", two give three symbols and "=": "A" (0x41) becomes
  // "QQ==".
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decode_base64_lenient(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single symbol left over cannot fill a byte. Text that was empty or only '=' passes and
  // decodes to nothing.
  if (text.size() % 4 == 1) return fail("invalid base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return fail("invalid base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait between symbols, and older ones may shift out of `acc` unharmed. For
    // "QR", acc = 0x411 with 12 bits gives 0x41; the last 4 bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace quillory
