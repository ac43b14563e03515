// Shape texts of command registrations: what reads, its canonical form and JSON, what is refused.
#include "shell/command_shape.h"

#include <gtest/gtest.h>

#include "shell/dispatcher.h"

namespace quillory {
namespace {

// Each text is parsed and printed, then the printed form is parsed and printed again. The second
// pass must change nothing, so the canonical form is stable and can be compared as text. Spacing
// is normalised, but the parentheses in "(string | integer)[]" stay, since without them the
// brackets would apply to integer alone.
TEST(CommandShape, ReadsAndPrintsCanonically) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"{} -> null", "{} -> null"},
      {"{path:string}->string", "{path: string} -> string"},
      {"{ id: string , dir? : string } -> string | null", "{id: string, dir?: string} -> string | null"},
      {"{ids: string[]} -> object[][]", "{ids: string[]} -> object[][]"},
      {"{a: (string | integer)[]} -> any", "{a: (string | integer)[]} -> any"},
      {"{} -> null | {keptDamagedFile: string}", "{} -> null | {keptDamagedFile: string}"},
      {"{o: {x: number, y?: boolean}} -> {items: {id: string}[]}",
       "{o: {x: number, y?: boolean}} -> {items: {id: string}[]}"},
  };
  for (const Case& c : cases) {
    auto shape = parse_command_shape(c.text);
    ASSERT_TRUE(shape) << c.text << ": " << shape.error().text();
    EXPECT_EQ(shape_text(*shape), c.canonical);
    auto again = parse_command_shape(shape_text(*shape));
    ASSERT_TRUE(again);
    EXPECT_EQ(shape_text(*again), c.canonical);
  }
}

TEST(CommandShape, RefusesWhatDoesNotRead) {
  struct Case {
    const char* text;
    const char* expected;  // what the error says was expected
  };
  // Offsets count characters from 0. "{path: string}" is 14 long, so the missing arrow is reported
  // at 14, the end of the text, while in "{path: text}" the unknown type starts at 7. A repeated
  // key and a trailing comma are errors as well.
  const Case cases[] = {
      {"", "expected \"{\" at offset 0"},
      {"{path: string}", "expected \"->\" at offset 14"},
      {"{path: text} -> null", "expected a type at offset 7"},
      {"{path string} -> null", "expected \":\""},
      {"{a: string, a: number} -> null", "a key other than a"},
      {"{} -> string[", "expected \"]\""},
      {"{} -> null extra", "expected the end"},
      {"{} -> (string", "expected \")\""},
      {"{a: string,} -> null", "expected a name"},
  };
  for (const Case& c : cases) {
    auto shape = parse_command_shape(c.text);
    ASSERT_FALSE(shape) << c.text;
    // Compared as a substring, so the rows without an offset check just the wording.
    EXPECT_NE(shape.error().text().find(c.expected), std::string::npos) << c.text << ": " << shape.error().text();
  }
}

TEST(CommandShape, JsonFormNamesFieldsAndNestsTypes) {
  // The question mark and "| null" are separate facts: the first sets "optional", meaning that the
  // key may be absent, and the second adds null to the union of allowed values.
  auto shape = parse_command_shape("{ids: string[], dir?: string | null} -> {count: integer}[]");
  ASSERT_TRUE(shape);
  // The whole text is compared, so the order of the keys within each object is part of what is
  // checked.
  EXPECT_EQ(dump_json(fields_json(shape->args)),
            R"([{"name":"ids","type":{"array":"string"},"optional":false},)"
            R"({"name":"dir","type":{"union":["string","null"]},"optional":true}])");
  EXPECT_EQ(dump_json(type_json(shape->reply)),
            R"({"array":{"fields":[{"name":"count","type":"integer","optional":false}]}})");
}

TEST(CommandShape, DescribeListsRowsByNameWithModeLaneAndShapes) {
  CommandTable table;
  auto nothing = [](CommandCall&) -> CommandReply { return Json(); };
  // Added in the order zeta, alpha, mid and expected back as alpha, mid, zeta, so the description
  // does not depend on the order of registration.
  table.add("zeta_command", CommandMode::Async, "{} -> null", nothing);
  table.add("alpha_command", CommandMode::SyncOffMain, "{id: string} -> boolean", nothing, "shared-lane");
  table.add("mid_command", CommandMode::Sync, "{n?: integer} -> number", nothing);
  Json described = describe_command_table(table);
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(
      dump_json(described[0]),
      R"({"name":"alpha_command","mode":"sync_off_main","lane":"shared-lane","shape":"{id: string} -> boolean",)"
      R"("args":[{"name":"id","type":"string","optional":false}],"reply":"boolean"})");
  EXPECT_EQ(described[1]["name"], "mid_command");
  EXPECT_EQ(described[1]["mode"], "sync");
  // A command registered without a lane has no "lane" key at all, instead of an empty one.
  EXPECT_FALSE(described[1].contains("lane"));
  EXPECT_EQ(described[2]["name"], "zeta_command");
  EXPECT_EQ(described[2]["mode"], "async");
}

TEST(CommandShapeDeathTest, AShapeThatDoesNotReadStopsTheRegistration) {
  CommandTable table;
  // "strin" is no type name, and a broken shape ends the process at registration instead of
  // surfacing at the first call. The statement runs in a child process, so the test itself
  // survives, and the empty pattern accepts whatever is printed.
  EXPECT_DEATH(table.add("broken_shape", CommandMode::Sync, "{path: strin} -> null",
                         [](CommandCall&) -> CommandReply { return Json(); }),
               "");
}

}  // namespace
}  // namespace quillory
