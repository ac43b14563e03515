/*
 * Checks how a model's free-form answer about a picture is turned into subject, style, tags and
 * query. One table feeds parse_ai_tags_json with bare objects, fenced or prose-wrapped JSON,
 * labelled lines and plain text, and compares the four resulting fields. Two smaller tests cover
 * the length limits and the key order of the serialised form. The tests share no state, so their
 * order does not matter.
 */
#include "intake/search_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory::intake {
namespace {

using Tags = std::vector<std::string>;

TEST(ParseAiTagsJson, TheRules) {
  const std::string object = R"({"subject":"椅子","style":"北欧","tags":["椅子","木质"],"query":"北欧 木质 椅子"})";
  // An answer without a query falls back to its own text, with a line break and the blank after it
  // folded into one blank. A query that is empty once its quote marks are gone is built from the
  // tags instead: 桌 and 极简 give "桌 极简".
  struct Case {
    const char* what;
    std::string answer;
    std::string subject, style;
    Tags tags;
    std::string query;
  } cases[] = {
      {"a bare object; the repeated tag kept once", object, "椅子", "北欧", {"椅子", "北欧", "木质"}, "北欧 木质 椅子"},
      {"a json fence inside prose", "看这里：\n```json\n" + object + "\n```\n就这样", "椅子", "北欧",
       {"椅子", "北欧", "木质"}, "北欧 木质 椅子"},
      {"an upper-case fence falls back to the braces", "```JSON\n" + object + "\n```", "椅子", "北欧",
       {"椅子", "北欧", "木质"}, "北欧 木质 椅子"},
      {"prose around an unfenced object", "结果是 " + object + " 完毕", "椅子", "北欧", {"椅子", "北欧", "木质"},
       "北欧 木质 椅子"},
      {"no query: the answer text itself", "{\"subject\":\"灯\",\n \"tags\":[\"灯\"]}", "灯", "", {"灯"},
       "{\"subject\":\"灯\", \"tags\":[\"灯\"]}"},
      {"a label with the full-width colon", "关键词：北欧 木质 椅子", "", "", {"北欧", "木质", "椅子"}, "北欧 木质 椅子"},
      {"only the first label goes", "搜索词：关键词：椅子", "", "", {"关键词：椅子"}, "关键词：椅子"},
      {"a query of quote marks only", "{\"subject\":\"桌\",\"style\":\"极简\",\"query\":\"\u201C\u201D\"}", "桌", "极简",
       {"桌", "极简"}, "桌 极简"},
      {"tag values: text, nested arrays, numbers and objects", R"({"tags":"单个","keywords":[["a","b"],"c",5,{"x":1}],"query":"q"})",
       "", "", {"单个", "a", "b", "c"}, "q"},
      {"at most eight tags, subject and style first",
       R"({"subject":"s","style":"t","tags":["1","2","3","4","5","6","7","8","9","10"],"query":"q"})", "s", "t",
       {"s", "t", "1", "2", "3", "4", "5", "6"}, "q"},
      {"tag normalisation", R"({"tags":["《木椅》","木质，椅子","  a\tb  "],"query":"q"})", "", "",
       {"木椅", "木质 椅子", "a b"}, "q"},
      {"an empty answer", "", "", "", {}, ""},
      {"quotes, breaks and tabs around a plain query", "`\"北欧\r\n椅子\"`", "", "", {"北欧", "椅子"}, "北欧 椅子"},
      {"trailing text after the object is not JSON", "{\"query\":\"x\"} y }", "", "", {"{\"query\":\"x\"}", "y", "}"},
       "{\"query\":\"x\"} y }"},
      {"a JSON array is no object", "[1,2]", "", "", {"[1", "2]"}, "[1,2]"},
  };
  for (const auto& c : cases) {
    VisionSearchTags got = parse_ai_tags_json(c.answer);
    EXPECT_EQ(got.subject, c.subject) << c.what;
    EXPECT_EQ(got.style, c.style) << c.what;
    EXPECT_EQ(got.tags, c.tags) << c.what;
    EXPECT_EQ(got.query, c.query) << c.what;
  }
}

TEST(ParseAiTagsJson, LengthsCountCharactersNotBytes) {
  std::string long_tag;
  for (int i = 0; i < 30; ++i) long_tag += "木";
  std::string expected_tag;
  for (int i = 0; i < 24; ++i) expected_tag += "木";
  // Each 木 takes three bytes in UTF-8, so 30 of them are 90 bytes and the 24 kept are 72. A limit
  // applied to bytes would leave 8.
  EXPECT_EQ(normalize_search_tag(long_tag), expected_tag);

  std::string long_query;
  for (int i = 0; i < 100; ++i) long_query += "椅";
  VisionSearchTags got = parse_ai_tags_json(long_query);
  // 96 characters of three bytes are 288 of the 300 bytes.
  EXPECT_EQ(got.query, long_query.substr(0, 96 * 3));
}

TEST(ParseAiTagsJson, JsonFormKeepsTheKeyOrder) {
  VisionSearchTags tags{"a", "b", {"a", "b"}, "a b"};
  // The dumped text is compared, so a changed key order fails here too.
  EXPECT_EQ(dump_json(to_json(tags)), R"({"subject":"a","style":"b","tags":["a","b"],"query":"a b"})");
}

}  // namespace
}  // namespace quillory::intake
