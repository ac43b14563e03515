// data: URLs: the header, the type and the always-base64 payload.
#include "support/data_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory {
namespace {

TEST(ParseDataUrl, HeadersAndPayloads) {
  struct Case {
    std::string input;
    std::string mime;
    std::string bytes;  // or the error after "!"
  };
  // The header ends at the first comma, so a second one is payload and fails as symbol 44. The
  // payload is base64 whether or not the header says so: "hello" fails for its length of 5.
  // Percent escapes are not decoded, and the type keeps its case and leading space. Rows that fail
  // leave the mime column empty because it is not compared.
  const std::vector<Case> cases = {
      {"data:image/png;base64,iVBORw0KGgo=", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"data:,QUJD", "", "ABC"},
      {",QUJD", "", "ABC"},
      {"data:data:image/png;base64,QUJD", "image/png", "ABC"},
      {"image/gif;charset=x,QUJD", "image/gif", "ABC"},
      {"data:image/png;base64,", "image/png", ""},
      {"data:text/plain,hello", "", "!Invalid input length: 5"},
      {"data:image/png;base64", "", "!invalid data url"},
      {"", "", "!invalid data url"},
      {"data:image/png;base64,QU JD", "", "!Invalid symbol 32, offset 2."},
      {"data:image/png;base64,QUJDRA", "", "!Invalid padding"},
      {"data:text/plain;charset=utf-8;base64,QUJD", "text/plain", "ABC"},
      {"data:IMAGE/PNG;base64,QUJD", "IMAGE/PNG", "ABC"},
      {"data: image/png;base64,QUJD", " image/png", "ABC"},
      {"data:image/png;base64,QUJD,QUJD", "", "!Invalid symbol 44, offset 4."},
      {"data:image/png;base64,%51UJD", "", "!Invalid symbol 37, offset 0."},
  };
  for (const auto& c : cases) {
    auto parsed = parse_data_url(c.input);
    if (c.bytes.starts_with('!')) {
      ASSERT_FALSE(parsed) << c.input;
      EXPECT_EQ(parsed.error().text(), c.bytes.substr(1)) << c.input;
    } else {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().text();
      EXPECT_EQ(parsed->mime, c.mime) << c.input;
      EXPECT_EQ(parsed->bytes, c.bytes) << c.input;
      // The type is the header up to its first semicolon. Without one, find gives npos and substr
      // takes the whole header.
      EXPECT_EQ(parsed->mime, parsed->header.substr(0, parsed->header.find(';'))) << c.input;
    }
  }
}

TEST(ParseDataUrl, HeaderKeptWithoutItsPrefixes) {
  // Both prefixes are stripped, and an empty type is valid.
  auto parsed = parse_data_url("data:data:;base64,");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->header, ";base64");
  EXPECT_EQ(parsed->mime, "");
  // The comma is the one part that is required; header and payload may both be empty.
  auto bare = parse_data_url("data:,");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->header, "");
}

}  // namespace
}  // namespace quillory
