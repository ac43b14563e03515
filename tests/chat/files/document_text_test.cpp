/*
 * Pins down, with literal inputs and results, the text and number rules that generated documents
 * are built from. The tests call pure functions and touch no files, so each stands alone and may
 * run in any order. They go from XML escaping and time stamps through the splitting, classifying
 * and stripping of Markdown lines to JSON printing and the time fields of a ZIP entry. The JSON
 * test parses first and prints afterwards, so it covers the pair together.
 */
#include <gtest/gtest.h>

#include <limits>

#include "chat/files/document_text.h"
#include "chat/files/json_text.h"
#include "chat/files/zip_writer.h"

namespace quillory::chat_files {
namespace {

TEST(EscapeXml, DropsWhatXmlCannotCarryAndEscapesMarkup) {
  // The NUL case passes its length, as the constructor would otherwise stop at the zero byte. The
  // non-character case is split into several literals because "b" and "c" are hex digits and would
  // be drawn into the escape before them.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a & b", "a &amp; b"},
      {"<d>", "&lt;d&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
      {"tab\tline\nret\r", "tab\tline\nret\r"},
      {std::string("nul\0x", 5), "nulx"},
      {"form\ffeed\x1f\x01", "formfeed"},
      {"\x7f\xc2\x85", "\x7f\xc2\x85"},  // allowed in XML 1.0
      // The two non-characters make a part that office suites refuse to open.
      {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c", "abc"},
      {"\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"},  // U+FFFD and U+FFFC stay
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_xml(c.in), c.out) << c.in;
}

TEST(Rfc3339, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  // A whole second, so what each line adds is the fraction. The shortest group of three digits
  // that loses nothing is used: 120 ms prints .120, not .12, and a single nanosecond needs all
  // nine.
  const int64_t base = 1714550950LL * 1'000'000'000;  // 2024-05-01T08:09:10Z
  EXPECT_EQ(rfc3339_utc(base), "2024-05-01T08:09:10+00:00");
  EXPECT_EQ(rfc3339_utc(base + 123'000'000), "2024-05-01T08:09:10.123+00:00");
  EXPECT_EQ(rfc3339_utc(base + 120'000'000), "2024-05-01T08:09:10.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + 123'456'000), "2024-05-01T08:09:10.123456+00:00");
  EXPECT_EQ(rfc3339_utc(base + 1), "2024-05-01T08:09:10.000000001+00:00");
}

TEST(DocumentLines, SplitAndClassify) {
  EXPECT_TRUE(split_document_lines("").empty());
  // A final newline ends the last line and does not open an empty one. A carriage return is
  // dropped before a newline but kept where none follows, as in "b\r" below.
  EXPECT_EQ(split_document_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_document_lines("a\n\nb\r"), (std::vector<std::string_view>{"a", "", "b\r"}));

  // Blanks before a marker are skipped and exactly one space after it is consumed, so "##  two"
  // keeps a leading space. Without that space, or with four hashes, the line is body text, which
  // keeps its marker and its outer blanks.
  struct Case {
    std::string line;
    LineClass kind;
    std::string text;
  } cases[] = {
      {"", LineClass::Blank, ""},
      {" \t ", LineClass::Blank, ""},
      {"# A", LineClass::Heading1, "A"},
      {"  ## Sub", LineClass::Heading2, "Sub"},
      {"##  two", LineClass::Heading2, " two"},
      {"### c", LineClass::Heading3, "c"},
      {"#### four", LineClass::Body, "#### four"},
      {"#tag", LineClass::Body, "#tag"},
      {"- b", LineClass::Bullet, "\u2022 b"},
      {"* s", LineClass::Bullet, "\u2022 s"},
      {"-x", LineClass::Body, "-x"},
      {"  word  ", LineClass::Body, "  word  "},
  };
  for (const auto& c : cases) {
    const ClassifiedLine got = classify_line(c.line);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

TEST(DocumentLines, EmphasisMarkersGoInTheirOrder) {
  EXPECT_EQ(strip_markdown_emphasis("**c** __u__ `k` ~~s~~ *i* _j_"), "c u k s *i* _j_");
  // One pair goes from each end and the single star that remains is left alone.
  EXPECT_EQ(strip_markdown_emphasis("***x***"), "*x*");
  // Each pass works on what the one before left: "_**_" loses its "**", then the "__" left.
  EXPECT_EQ(strip_markdown_emphasis("_**_"), "");
}

TEST(JsonText, NumbersInTheirShortestRoundTripForm) {
  // The form follows the size: 1e15 is written out with ".0", while 1e16 switches to an exponent.
  // Integers stay integers up to the unsigned 64-bit maximum, which a double would round up by
  // one. "3.0" keeps its fraction and "-0.0" its sign.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"3", "3"},           {"-7", "-7"},        {"3.0", "3.0"},        {"2.5", "2.5"},
      {"0.1", "0.1"},       {"1e21", "1e21"},    {"1.5e-7", "1.5e-7"},  {"0.001234", "0.001234"},
      {"1e15", "1000000000000000.0"},            {"1e16", "1e16"},      {"123456.789", "123456.789"},
      {"18446744073709551615", "18446744073709551615"},                 {"-0.0", "-0.0"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    auto v = parse_sorted_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(json_number_text(*v), c.text) << c.json;
  }
  // Keys sort by byte value, so the capital "B" comes before "a". Empty containers stay on one
  // line even in the pretty form.
  auto doc = parse_sorted_json(R"({"b": {}, "a": [1, 2.0, "x\n", []], "B": null})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(pretty_json_text(*doc).value_or(""),
            "{\n  \"B\": null,\n  \"a\": [\n    1,\n    2.0,\n    \"x\\n\",\n    []\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(compact_json_text(*doc).value_or(""), R"({"B":null,"a":[1,2.0,"x\n",[]],"b":{}})");
  // A number that is not finite has no JSON text: the printing fails, wherever the number sits,
  // rather than writing another value.
  const double infinite = std::numeric_limits<double>::infinity();
  // The infinity sits three levels down, so the failure has to travel up through an object and an
  // array.
  const SortedJson deep = SortedJson::object({{"a", SortedJson::array({1, SortedJson::object({{"b", -infinite}})})}});
  EXPECT_FALSE(pretty_json_text(deep));
  EXPECT_FALSE(compact_json_text(deep));
  EXPECT_FALSE(compact_json_text(Json::array({std::numeric_limits<double>::quiet_NaN()})));
}

TEST(ZipTime, DosFormFromUtc) {
  // DOS time packs the hour, the minute and the second in units of two: 11 s is stored as 5, so
  // odd seconds are lost.
  const ZipTime z = zip_time_from_unix_ns(1714550951LL * 1'000'000'000);  // 2024-05-01T08:09:11Z
  EXPECT_EQ(z.time, (8 << 11) | (9 << 5) | 5);
  EXPECT_EQ(z.date, ((2024 - 1980) << 9) | (5 << 5) | 1);
  // The DOS date counts years from 1980 and cannot express 1970. The result is its earliest day, 1
  // January 1980, at midnight.
  const ZipTime early = zip_time_from_unix_ns(0);
  EXPECT_EQ(early.date, (1 << 5) | 1);
  EXPECT_EQ(early.time, 0);
}

}  // namespace
}  // namespace quillory::chat_files
