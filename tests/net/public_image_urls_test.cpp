#include "net/public_image_urls.h"

#include <gtest/gtest.h>

namespace quillory::net {
namespace {

TEST(PublicImageUrls, SerialisedInOrderWithAnArrayAlways) {
  EXPECT_EQ(serialize_public_image_urls({"tmpfiles_1", {}}), R"({"shareId":"tmpfiles_1","urls":[]})");
  EXPECT_EQ(serialize_public_image_urls({"r2_\"q\\", {"https://a/1", "https://a/\"2\""}}),
            R"({"shareId":"r2_\"q\\","urls":["https://a/1","https://a/\"2\""]})");
}

TEST(PublicImageUrls, ReadingNeedsBothMembersOnce) {
  auto ok = parse_public_image_urls(R"({"urls":["u"],"shareId":"s","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->share_id, "s");
  EXPECT_EQ(ok->urls, std::vector<std::string>{"u"});
  EXPECT_EQ(parse_public_image_urls(R"({"urls":[]})").error().text(), "missing field `shareId`");
  EXPECT_EQ(parse_public_image_urls(R"({"shareId":"s"})").error().text(), "missing field `urls`");
  EXPECT_EQ(parse_public_image_urls(R"({"shareId":"s","shareId":"t","urls":[]})").error().text(),
            "duplicate field `shareId`");
  EXPECT_FALSE(parse_public_image_urls(R"({"shareId":1,"urls":[]})"));
  EXPECT_FALSE(parse_public_image_urls(R"({"shareId":"s","urls":null})"));
  EXPECT_FALSE(parse_public_image_urls("[1]"));
  EXPECT_FALSE(parse_public_image_urls("{"));
}

}  // namespace
}  // namespace quillory::net
