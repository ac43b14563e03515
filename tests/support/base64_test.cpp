// Base64: the strict decoder for received data, the lenient one for plugin payloads, the encoder.
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory {
namespace {

// A leading "!" in the expected column marks an error text, so no row may expect decoded bytes
// that begin with that character.
TEST(Base64Strict, DecodesAndNamesEachFault) {
  struct Case {
    std::string input;
    std::string expected;  // decoded bytes, or the error text after "!"
  };
  // Length 1 modulo 4 can never be base64 and is a length fault, as for "Q" and "QUJDR"; other
  // short lengths are padding faults. In "QR==" the R is 17, binary 010001, and its low four bits
  // fall outside the one decoded byte. They must be zero, so R is named as the last symbol.
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"QQ==", "A"},
      {"QUJDRA", "!Invalid padding"},
      {"QQ", "!Invalid padding"},
      {"QU JD", "!Invalid symbol 32, offset 2."},
      {"Q", "!Invalid input length: 1"},
      {"QUJDR", "!Invalid input length: 5"},
      {"QR==", "!Invalid last symbol 82, offset 1."},
      {"QQ=A", "!Invalid symbol 61, offset 2."},
      {"Q===", "!Invalid symbol 61, offset 1."},
      {"QUJD\n", "!Invalid symbol 10, offset 4."},
      {"QU-D", "!Invalid symbol 45, offset 2."},
      {"aGVsbG8", "!Invalid padding"},
      {"aGVsbG8=", "hello"},
      {" QUJD", "!Invalid symbol 32, offset 0."},
      {"QUJD\r\n", "!Invalid symbol 13, offset 4."},
      {"Pz8_", "!Invalid symbol 95, offset 3."},
      {"Pz8/", "???"},
      {"QUJD====", "!Invalid symbol 61, offset 4."},
      {"QQ==QUJD", "!Invalid symbol 61, offset 2."},
      // A fault in a later whole quad is named at its own place in the quad.
      {"QUJDQ-JDQUJD", "!Invalid symbol 45, offset 5."},
      {"QUJDQUJ.QUJD", "!Invalid symbol 46, offset 7."},
      {"QUJDQUJDQUJD\x80UJDQUJD", "!Invalid symbol 128, offset 12."},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64_strict(c.input);
    if (!c.expected.empty() && c.expected[0] == '!') {
      ASSERT_FALSE(decoded) << c.input;
      // Symbol numbers are decimal byte values, so "=" is 61 and the byte 0x80 is 128, not a
      // negative char.
      EXPECT_EQ(decoded.error().text(), c.expected.substr(1)) << c.input;
    } else {
      ASSERT_TRUE(decoded) << c.input << ": " << decoded.error().text();
      EXPECT_EQ(*decoded, c.expected) << c.input;
    }
  }
}

TEST(Base64Lenient, PaddingOptionalOtherBytesRefused) {
  struct Case {
    std::string input;
    std::string expected;  // decoded bytes, or the error text after "!"
  };
  // Missing or surplus "=" at the end is accepted, but "=" before more data is not. One symbol
  // left over, as in "QUJDR", holds only 6 bits and cannot make a byte, so it still fails.
  const Case cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QQ==", "A"},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"QQ=====", "A"},
      {"QR", "A"},  // trailing bits are ignored
      {"Q", "!invalid base64 data"},
      {"QUJDR", "!invalid base64 data"},
      {"QU JD", "!invalid base64 data"},
      {"QUJD\n", "!invalid base64 data"},
      {"Pz8_", "!invalid base64 data"},
      {"QQ=A", "!invalid base64 data"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64_lenient(c.input);
    if (!c.expected.empty() && c.expected[0] == '!') {
      ASSERT_FALSE(decoded) << c.input;
      EXPECT_EQ(decoded.error().text(), c.expected.substr(1)) << c.input;
    } else {
      ASSERT_TRUE(decoded) << c.input << ": " << decoded.error().text();
      EXPECT_EQ(*decoded, c.expected) << c.input;
    }
  }
}

TEST(Base64Encode, PadsAndRoundTripsEveryByte) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("A"), "QQ==");
  EXPECT_EQ(encode_base64("AB"), "QUI=");
  EXPECT_EQ(encode_base64("ABC"), "QUJD");
  EXPECT_EQ(encode_base64("???"), "Pz8/");
  // The bits 11111011 11111111 split into 62, 63 and 60, which shows both symbols that differ from
  // the URL-safe alphabet.
  EXPECT_EQ(encode_base64(std::string("\xfb\xff", 2)), "+/8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    // Prefixes of 0, 37, up to 222 bytes get the last n % 3 bytes added, so the lengths meet all
    // three padding cases: 0 needs none, 37 becomes 38 and needs one "=", 74 becomes 76 and needs
    // two. For n = 0 the second substr starts at the end and is empty, which is allowed.
    const std::string bytes = all.substr(0, n) + all.substr(256 - n % 3);
    // The strict decoder accepting the result also proves that the padding and the unused bits are
    // exact.
    auto strict = decode_base64_strict(encode_base64(bytes));
    ASSERT_TRUE(strict) << n;
    EXPECT_EQ(*strict, bytes) << n;
    auto lenient = decode_base64_lenient(encode_base64(bytes));
    ASSERT_TRUE(lenient) << n;
    EXPECT_EQ(*lenient, bytes) << n;
  }
}

}  // namespace
}  // namespace quillory
