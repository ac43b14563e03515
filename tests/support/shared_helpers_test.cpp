// The small helpers several subsystems share: the bounded JSON tree reader, string lists, data
// URL splits, path helpers, clamping and the UTF-8 encoder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/data_url.h"
#include "support/files.h"
#include "support/json.h"
#include "support/json_reader.h"
#include "support/numbers.h"
#include "support/paths.h"
#include "support/text.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;

// Gives arrays nested exactly `levels` deep with nothing inside: 2 gives "[[]]", and 0 gives the
// empty text.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ReadJsonTree, StopsOneLevelPastTheBoundBeforeBuildingIt) {
  struct Case {
    std::string text;
    int max_depth;
    bool read;
  };
  // Depth counts the containers open at once, not their total. "[[],[],{}]" holds four containers
  // but is 2 deep, so a bound of 2 reads it. The objects and the array around the 1 are 3 deep, so
  // the same bound refuses them. A bare number has depth 0 and passes even a bound of 0, which
  // "[]" does not.
  const std::vector<Case> cases = {
      {nested(3), 3, true},    {nested(4), 3, false},  {"[[],[],{}]", 2, true},
      {"{\"a\":{\"b\":[1]}}", 2, false}, {"5", 0, true}, {"[]", 0, false},
      {nested(1000), 1000, true}, {nested(1001), 1000, false},
  };
  for (const auto& c : cases) {
    auto tree = read_json_tree<Json>(c.text, {.max_depth = c.max_depth});
    EXPECT_EQ(tree.has_value(), c.read) << c.text.substr(0, 20) << " " << c.max_depth;
    if (!tree) {
      EXPECT_EQ(tree.error().kind, JsonReadFailure::Kind::TooDeep);
    }
    auto sorted = read_json_tree<SortedJson>(c.text, {.max_depth = c.max_depth});
    EXPECT_EQ(sorted.has_value(), c.read);
  }
  // The general bound of parse_json: 127 levels read, 128 do not.
  EXPECT_TRUE(parse_json(nested(127)));
  // The column is that of the bracket that opens level 128, the first one past the bound.
  auto deep = parse_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
}

// The key "b" stands on both sides of "a", so the dump shows which value won and also where it was
// put. LastWins gives the later value 4 the earlier place, before "a". SortLastWins orders the
// inner object too, turning y, x into x, y.
TEST(ReadJsonTree, TheRulesForAKeyGivenTwice) {
  const std::string text = R"({"b":1,"a":{"y":2,"x":3},"b":4})";
  struct Case {
    JsonKeyRule rule;
    std::string dump;  // "" when refused
  };
  const std::vector<Case> cases = {
      {JsonKeyRule::LastWins, R"({"b":4,"a":{"y":2,"x":3}})"},
      {JsonKeyRule::KeepAll, R"({"b":1,"a":{"y":2,"x":3},"b":4})"},
      {JsonKeyRule::SortLastWins, R"({"a":{"x":3,"y":2},"b":4})"},
      {JsonKeyRule::Refuse, ""},
  };
  for (const auto& c : cases) {
    auto tree = read_json_tree<Json>(text, {.keys = c.rule});
    if (c.dump.empty()) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().kind, JsonReadFailure::Kind::RepeatedKey);
      EXPECT_EQ(tree.error().key, "b");
      continue;
    }
    ASSERT_TRUE(tree) << static_cast<int>(c.rule);
    EXPECT_EQ(tree->dump(), c.dump) << static_cast<int>(c.rule);
  }
  // A sorted value keeps one member a key, the later one.
  auto sorted = read_json_tree<SortedJson>(text, {.keys = JsonKeyRule::KeepAll});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"a":{"x":3,"y":2},"b":4})");
}

TEST(ReadJsonTree, SyntaxFailuresCarryTheParsersPositionAndText) {
  auto broken = read_json_tree<Json>("[1, 2,, 3]");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, JsonReadFailure::Kind::Syntax);
  // Positions count from 1: in "[1, 2,, 3]" the second comma, where a value was due, is the
  // seventh byte.
  EXPECT_EQ(broken.error().position, 7u);
  EXPECT_TRUE(broken.error().message.starts_with("[json.exception.parse_error.101]")) << broken.error().message;
  // The library's bracketed exception id is gone from the text meant for display, while the raw
  // message above still has it.
  EXPECT_TRUE(parser_message_text(broken.error().message).starts_with("parse error at line 1, column 7"))
      << parser_message_text(broken.error().message);
  auto trailing = read_json_tree<Json>("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, JsonReadFailure::Kind::Syntax);
  auto value = read_json_tree<Json>(R"({"n":-1,"u":18446744073709551615,"f":1.5,"s":"é","z":null})");
  ASSERT_TRUE(value);
  // The library's is_number_integer() is also true for unsigned values, so -1 needs the second
  // check to prove it was stored as signed. The "u" value is 2^64 - 1, which no signed 64-bit
  // integer can hold.
  EXPECT_TRUE((*value)["n"].is_number_integer() && !(*value)["n"].is_number_unsigned());
  EXPECT_TRUE((*value)["u"].is_number_unsigned());
  EXPECT_EQ((*value)["s"], "é");
}

TEST(FileExtension, OneRuleForNamesAndPaths) {
  // The extension is what follows the last dot of the last real path component, so trailing
  // slashes and a final "/." are passed over. A single leading dot starts a hidden name and not an
  // extension, yet "..x" gives "x". Lowering touches ASCII letters alone: "Ü" stays as it is. A
  // backslash is an ordinary character, which is why "a.b\c" gives "b\c".
  const std::pair<const char*, const char*> cases[] = {
      {"photo.PNG", "png"},          {"archive.tar.Gz", "gz"},      {"/a/b/clip.mov", "mov"},
      {".profile", ""},              {".hidden.JPG", "jpg"},        {"..x", "x"},
      {"notes", ""},                 {"photo.", ""},                {"dir.d/notes", ""},
      {"dir/photo.png/", "png"},     {"dir/photo.png/.", "png"},    {"a//b.webp//", "webp"},
      {"dir/..", ""},                {"..", ""},                    {".", ""},
      {"/", ""},                     {"", ""},                      {"dir/f.Ü", "Ü"},
      {"C:\\pics\\cat.JPEG", "jpeg"}, {"a.b\\c", "b\\c"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(file_extension(path), ext) << path;
}

TEST(StringList, DecodesArraysOfTextsOnly) {
  struct Case {
    std::string json;
    std::string expected;  // joined by "|", or the error after "!"
  };
  // Empty texts are kept as elements, hence the two bars in "a||b". One element of the wrong type
  // fails the whole list.
  const std::vector<Case> cases = {
      {R"(["a","","b"])", "a||b"},
      {"[]", ""},
      {R"("a")", "!invalid type: string \"a\", expected a sequence"},
      {R"(["a",5])", "!invalid type: integer `5`, expected a string"},
      {"null", "!invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto list = json::to_string_list(Json::parse(c.json));
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(list) << c.json;
      EXPECT_EQ(list.error().text(), c.expected.substr(1));
      continue;
    }
    ASSERT_TRUE(list) << c.json;
    std::string joined;
    for (size_t i = 0; i < list->size(); ++i) joined += (i ? "|" : "") + (*list)[i];
    EXPECT_EQ(joined, c.expected);
  }
}

TEST(SplitDataUrl, CutsAtTheFirstComma) {
  struct Case {
    std::string text;
    bool split;
    std::string header, payload;
  };
  // Neither half is decoded or checked: the header keeps its "data:" and the payload its base64
  // text. Later commas belong to the payload, and a lone "," splits into two empty halves. Without
  // a comma there is no result at all.
  const std::vector<Case> cases = {
      {"data:image/png;base64,QUJD", true, "data:image/png;base64", "QUJD"},
      {"data:text/plain,a,b", true, "data:text/plain", "a,b"},
      {",", true, "", ""},
      {"data:image/png;base64", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parts = split_data_url(c.text);
    ASSERT_EQ(parts.has_value(), c.split) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->header, c.header);
    EXPECT_EQ(parts->payload, c.payload);
  }
}

TEST(PathHelpers, CanonicalOrSelfAndRegularFilesFollowed) {
  testing::TempDir dir;
  testing::write_text(dir / "file", "x");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "none", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The temporary folder may itself be reached through a symbolic link, so expected paths must
  // start from its resolved form.
  const fs::path root = fs::canonical(dir.path());
  EXPECT_EQ(canonical_or_self(dir / "sub" / ".." / "link"), root / "file");
  // A path that cannot be resolved comes back unchanged, not partly resolved, so it starts with
  // the folder as given and not with `root`.
  EXPECT_EQ(canonical_or_self(dir / "missing" / "x"), dir / "missing" / "x");
  const std::vector<std::pair<std::string, bool>> kinds = {
      {"file", true}, {"link", true}, {"sub", false}, {"dangling", false}, {"pipe", false}, {"missing", false}};
  for (const auto& [name, regular] : kinds) EXPECT_EQ(is_regular_file_followed(dir / name), regular) << name;
}

TEST(ClampBetween, RaisesThenLowers) {
  EXPECT_EQ(clamp_between(5, 0, 10), 5);
  EXPECT_EQ(clamp_between(-1, 0, 10), 0);
  EXPECT_EQ(clamp_between(11, 0, 10), 10);
  // The lower bound is applied first: 5 is raised to 8, then the upper bound brings it down to 6.
  // Swapping the two steps would give 8.
  EXPECT_EQ(clamp_between(5, 8, 6), 6) << "a range with lo above hi gives hi";
}

TEST(AppendUtf8, EncodesEachLength) {
  // The values sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, up to the last code point 0x10FFFF.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'A', "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {U'é', "é"}, {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {U'长', "长"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {U'😀', "😀"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    // The leading "<" proves that the encoder appends and does not overwrite, and it makes the
    // decoder below start at offset 1.
    std::string out = "<";
    append_utf8(out, cp);
    EXPECT_EQ(out, "<" + bytes) << static_cast<uint32_t>(cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(out, 1, back), bytes.size());
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace quillory
