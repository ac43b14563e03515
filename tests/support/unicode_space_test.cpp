// The Unicode White_Space property, which every trim of user text uses.
#include <gtest/gtest.h>

#include <set>

#include "support/text.h"

namespace quillory {
namespace {

TEST(UnicodeSpace, ExactlyTheWhiteSpaceProperty) {
  const std::set<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                     0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                     0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                     0x3000};
  for (char32_t c = 0; c < 0x3100; ++c) EXPECT_EQ(is_unicode_space(c), spaces.contains(c)) << std::hex << static_cast<uint32_t>(c);
  // Look-alikes that are not white space: zero-width space, Mongolian vowel separator, BOM.
  for (char32_t c : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{0x10FFFF}, char32_t{0xFFFFFFFF}})
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(UnicodeSpace, TrimsCutAtCharacterBoundaries) {
  EXPECT_EQ(trim_unicode("\u3000\u00a0 图 a\u2029\u205f"), "图 a");
  EXPECT_EQ(trim_unicode("\u200b x \u200b"), "\u200b x \u200b");
  // A space's bytes inside another character are not a space.
  EXPECT_EQ(trim_unicode("\xe3\x80"), "\xe3\x80");
  EXPECT_EQ(utf8_prefix("图片ab", 1), "图");
  EXPECT_EQ(utf8_prefix("图片ab", 3), "图片a");
  EXPECT_EQ(utf8_length("图片ab"), 4u);
}

}  // namespace
}  // namespace quillory
