/*
 * Checks the support layer from the outside: JSON parsing and decoding, error values, whole-file
 * writes, text and path handling, and the task runtime. Most tests run a table of inputs through
 * one function and compare exact texts, so a changed error wording or column breaks them. The file
 * tests work on the real file system, in folders of their own, and use the `before_rename` hook to
 * look at a temporary between its writing and its renaming. Process-wide or folder-wide settings,
 * such as the umask and permissions, are put back before assertions that could leave the test
 * early.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/task_runtime.h"
#include "support/text.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;

TEST(JsonParse, ErrorTextsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1 and restart on each line. When the text ends too soon, the column
  // is that of the last byte read, so "{" gives 1 and the empty text gives 0. An unexpected byte
  // is reported at its own place: in "[1 2]" the 2 is byte 4. A number out of range is reported at
  // its last digit, and a bad surrogate pair where the second escape fails to fit.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      // Refused by the parser while the syntax is fine: still at their own place.
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,\n -1e400]", "number out of range at line 2 column 7"},
      {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 9"},
      {"[\"\\ud800\\n\"]", "unexpected end of hex escape at line 1 column 10"},
      {"[\"\\ud800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 14"},
      {"[\n\"\\udc00\"]", "lone leading surrogate in hex escape at line 2 column 7"},
      {"[\"caf\xe9\"]", "invalid unicode code point at line 1 column 6"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // What the parser takes stays taken.
  for (const char* fine :
       {"1e-400", "[\"\\ud83d\\ude00\"]", "\"caf\xc3\xa9\"", "123456789012345678901234567890"})
    EXPECT_TRUE(parse_json(fine)) << fine;
}

TEST(JsonParse, NestingIsBoundedWithoutRecursingPastTheBound) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t k = 0; k < n; ++k) out += unit;
    return out;
  };
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The column is that of the byte opening level 128. Each `{"a":` takes 5 bytes, so 127 of them
  // put the next brace at 127 * 5 + 1 = 636. Each `{"k":[` opens two levels in 6 bytes: the 64th
  // starts at 63 * 6 + 1 = 379, and its bracket, level 128, stands at 384. Unclosed input gives
  // the same error, since the bound is met before the end of the text.
  const std::vector<Case> cases = {
      {repeat("[", 127) + repeat("]", 127), ""},
      {repeat("[", 128) + repeat("]", 128), "recursion limit exceeded at line 1 column 128"},
      {repeat("{\"a\":", 127) + "1" + repeat("}", 127), ""},
      {repeat("{\"a\":", 128) + "1" + repeat("}", 128), "recursion limit exceeded at line 1 column 636"},
      {"\n" + repeat("[", 200000), "recursion limit exceeded at line 2 column 128"},
      {repeat("[", 100000) + repeat("]", 100000), "recursion limit exceeded at line 1 column 128"},
      {repeat("{\"k\":[", 50000) + repeat("]}", 50000), "recursion limit exceeded at line 1 column 384"},
      // A syntax error before the bound is the one reported.
      {"[1 " + repeat("[", 200000), "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    auto s = parse_sorted_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(s) << s.error().text();
      Json copy = *r;  // copies and dumps of the deepest accepted value stay sound
      // The inputs hold no white space, so a correct dump equals the input byte for byte.
      EXPECT_EQ(dump_json(copy), c.text);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().text(), c.error);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(JsonParse, KeepsDeclarationOrderAndSortsFreeValues) {
  auto r = parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_json(*r), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  // The members are given out of order on purpose, and the 0.0 must keep its decimal point in the
  // dump rather than turn into 0.
  SortedJson free = {{"ready", true}, {"model", "x"}, {"progress", 0.0}};
  EXPECT_EQ(dump_json(sorted(free)), R"({"model":"x","progress":0.0,"ready":true})");
}

// Decoding does not convert between types: 5.0 is no integer although its value is whole, and the
// text "true" is no boolean. The one widening shown is from an integer to a double. A wrong type
// is called "invalid type", while a value of the right type outside the range, such as -1 for u32,
// is called "invalid value".
TEST(JsonDecode, StrictTypes) {
  EXPECT_EQ(json::to_i64(Json(5)).value(), 5);
  EXPECT_EQ(json::to_i64(Json(5.0)).error().text(), "invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(json::to_u32(Json(-1)).error().text(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::to_bool(Json("true")).error().text(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(json::to_string(Json(true)).error().text(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(json::to_string(Json::object()).error().text(), "invalid type: map, expected a string");
  EXPECT_DOUBLE_EQ(json::to_f64(Json(3)).value(), 3.0);
  EXPECT_EQ(json::field<std::string>(Json::object(), "folderId", json::to_string).error().text(), "missing field `folderId`");
}

TEST(Errors, AFileThatIsNotThereIsAnIoErrorWithItsErrno) {
  auto missing = read_file("/nonexistent-quillory-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Io);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code_name(), "io");
  // Words in front keep the kind.
  const Error wrapped = missing.error().with_prefix("读取失败：");
  // The prefix goes in front of the text alone; the errno stays readable, so callers can still
  // branch on it after wrapping.
  EXPECT_EQ(wrapped.text(), "读取失败：No such file or directory (os error 2)");
  EXPECT_EQ(wrapped.os_errno(), ENOENT);
  EXPECT_EQ(fmt::format("[{}]", wrapped), "[读取失败：No such file or directory (os error 2)]");
}

TEST(Errors, KindsAndTheirNames) {
  // Names come from the kind, with two exceptions to know: SQLite codes 5 and 6 share the name
  // "busy" with Error::busy, and a wire error carries the name it was built with. A plain failure
  // has an empty name.
  const std::pair<Error, std::string> cases[] = {
      {Error::failed("x"), ""},
      {Error::invalid_arguments("x"), "invalid_arguments"},
      {Error::not_found("x"), "not_found"},
      {Error::busy("x"), "busy"},
      {Error::sqlite(5, "database is locked"), "busy"},  // SQLITE_BUSY
      {Error::sqlite(6, "database table is locked"), "busy"},  // SQLITE_LOCKED
      {Error::sqlite(11, "database disk image is malformed"), "sqlite"},
      {Error::network("refused"), "network"},
      {Error::unsupported("x"), "unsupported"},
      {Error::cancelled("x"), "cancelled"},
      {Error::wire("insufficient_credits", "insufficient_credits: 余额不足"), "insufficient_credits"},
  };
  for (const auto& [error, name] : cases) EXPECT_EQ(error.code_name(), name) << error;
  // Being named "busy" does not lose the number: the SQLite code can still be read.
  EXPECT_EQ(Error::sqlite(6, "x").sqlite_code(), 6);
  EXPECT_TRUE(Error::network("x", true).timed_out());
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  fs::path dir = fs::temp_directory_path() / ("qy-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "data.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer content"));
  EXPECT_EQ(read_file(target).value(), "second, longer content");
  int entries = 0;
  // The cast to void keeps the compiler from warning about the unused entry; just the count
  // matters.
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that refuses writes: the old file stays whole and the error is the system's text.
  if (::geteuid() != 0) {
    // Read and execute still let the old file be opened by name, while creating the temporary
    // beside it is refused.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto st = write_file_atomic(target, "third");
    // Restored before the assertions, because a failed ASSERT returns at once and would leave a
    // folder that cannot be emptied.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("Permission denied"), std::string::npos);
    EXPECT_EQ(read_file(target).value(), "second, longer content");
  }
  // Missing parent folders are not created; the write fails instead.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x.json", "x"));
  EXPECT_NE(read_file(dir / "nope").error().text().find("No such file or directory (os error 2)"), std::string::npos);
  fs::remove_all(dir);
}

// Written piece by piece into the temporary's descriptor: the target stays the old file until
// the whole new one replaces it, and a writer's failure comes back as it is, its temporary gone.
TEST(Files, AtomicWriteOfPiecesReplacesOnlyWhenTheWriterSucceeds) {
  testing::TempDir dir;
  const fs::path target = dir / "package.zip";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  std::vector<std::string> seen;
  // The writer gets the temporary's descriptor, not its path, and its Status decides whether the
  // rename takes place.
  auto pieces = [&](int fd) -> Status {
    for (const char* piece : {"one ", "two ", "three"}) {
      QY_CHECK(write_all(fd, piece));
      seen.push_back(read_file(target).value());  // the old file, all the while
    }
    return {};
  };
  ASSERT_TRUE(write_file_atomic(target, AtomicWrite{}, pieces));
  EXPECT_EQ(read_file(target).value(), "one two three");
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "old", "old"}));

  // Some bytes are already written when this writer fails, so the checks below cover a half-filled
  // temporary and not just an empty one.
  auto broken = write_file_atomic(target, AtomicWrite{}, [](int fd) -> Status {
    QY_CHECK(write_all(fd, "half"));
    return fail(Error::invalid_arguments("the writer's own text"));
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "the writer's own text");
  EXPECT_EQ(broken.error().code(), ErrorCode::InvalidArguments);
  EXPECT_EQ(read_file(target).value(), "one two three");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, OwnerOnlyWriteIsPrivateFromTheFirstByteWhateverTheUmask) {
  fs::path dir = fs::temp_directory_path() / ("qy-files-secret-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "agent_config.json";
  ASSERT_TRUE(write_file_atomic(target, "public"));
  // The file being replaced is readable by everyone (mode 0744), so the 0600 expected later cannot
  // have been taken over from it.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // With the umask at 0 nothing is masked out, so a mode of 0600 must come from the write itself.
  // A umask of 077 would hide a temporary created as 0666. The setting belongs to the whole
  // process, hence the quick restore after the write.
  const mode_t before = ::umask(0);
  std::vector<mode_t> temp_modes;
  AtomicWrite how = owner_only_write();
  // Runs when the content is in the temporary but the target is still the old file, the last
  // moment to see the temporary's mode.
  how.before_rename = [&](const fs::path& temp) {
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    temp_modes.push_back(st.st_mode & 0777);
  };
  auto written = write_file_atomic(target, "secret", how);
  ::umask(before);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Comparing the whole list also proves that the hook ran exactly once.
  EXPECT_EQ(temp_modes, std::vector<mode_t>{0600u});
  EXPECT_EQ(read_file(target).value(), "secret");
  fs::remove_all(dir);
}

TEST(Files, AtomicWriteTemporariesAreTheWritersOwn) {
  fs::path dir = fs::temp_directory_path() / ("qy-files-own-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path target = dir / "shortcuts.json";
  std::vector<std::string> temps;
  AtomicWrite how;
  how.before_rename = [&](const fs::path& temp) { temps.push_back(temp.filename().string()); };
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(write_file_atomic(target, "x", how));
  // The default name is the target's name, ".tmp-", the process id and 16 hex digits. The cleanup
  // of stale temporaries reads the id back out of this form, so the two must change together.
  const std::regex own("shortcuts\\.json\\.tmp-" + std::to_string(::getpid()) + "-[0-9a-f]{16}");
  ASSERT_EQ(temps.size(), 3u);
  for (const auto& name : temps) EXPECT_TRUE(std::regex_match(name, own)) << name;
  EXPECT_NE(temps[0], temps[1]);
  EXPECT_NE(temps[1], temps[2]);

  // A custom prefix replaces the target's name and ".tmp-" as a whole; the process id still
  // follows it directly.
  how.temp_prefix = ".shortcuts.json.";
  how.temp_suffix = ".tmp";
  temps.clear();
  ASSERT_TRUE(write_file_atomic(target, "y", how));
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(temps[0].starts_with(".shortcuts.json." + std::to_string(::getpid()) + "-") &&
              temps[0].ends_with(".tmp"))
      << temps[0];

  // A failed rename removes the temporary unless asked to keep it.
  fs::path occupied = dir / "occupied";
  // A file cannot be renamed over a folder, so the write gets as far as the rename and fails
  // there.
  fs::create_directories(occupied / "inside");
  // The order matters: the run that keeps its temporary comes last, or its leftover would be
  // counted in the other run.
  for (bool keep : {false, true}) {
    AtomicWrite rename_fails;
    rename_fails.keep_temp_on_failed_rename = keep;
    EXPECT_FALSE(write_file_atomic(occupied, "z", rename_fails));
    size_t left = 0;
    for (auto& e : fs::directory_iterator(dir))
      left += e.path().filename().string().starts_with("occupied.tmp-");
    EXPECT_EQ(left, keep ? 1u : 0u);
  }
  fs::remove_all(dir);
}

TEST(Files, StaleTemporariesOfDeadWritersAreRemoved) {
  fs::path dir = fs::temp_directory_path() / ("qy-files-stale-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, so the child
  // cannot print or clean up anything twice.
  if (gone == 0) ::_exit(0);
  // Until it is waited for, a dead child still holds its process id and would look alive.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);  // its id names no running process now
  // The parent process is surely another one and is running, which makes it the live writer whose
  // temporary must survive.
  pid_t alive = ::getppid();
  const std::string dead = std::to_string(gone);
  // The last name carries this process's own id and is removed too, although the process is
  // running. Ids are reused, so a leftover of an earlier process can bear the same number.
  const std::vector<std::string> stale = {
      "shortcuts.json.tmp-" + dead + "-0123456789abcdef",
      "network_proxy.txt.tmp-" + dead + "-7",  // the counter form of older builds
      "ai_analysis_config.json.tmp-" + std::to_string(::getpid()) + "-00000000000000aa",
  };
  // Each name misses one part of the pattern: no ".tmp-" at all, a live writer, an id that is not
  // a number, a last part that is not hex, nothing before ".tmp-", or nothing after the last dash.
  const std::vector<std::string> kept = {
      "shortcuts.json",
      "shortcuts.json.lock",
      "shortcuts.json.tmp-" + std::to_string(alive) + "-0123456789abcdef",
      "notes.tmp-x-1",
      "a.tmp-" + dead + "-zz",
      ".tmp-" + dead + "-1",
      "b.tmp-" + dead + "-",
  };
  for (const auto& name : stale) std::ofstream(dir / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir / name) << "{}";
  fs::create_directory(dir / ("folder.tmp-" + dead + "-1"));  // not a file: left alone
  EXPECT_EQ(remove_stale_atomic_temporaries(dir), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp-" + dead + "-1")));
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_stale_atomic_temporaries(dir / "missing"), 0u);
  fs::remove_all(dir);
}

TEST(Text, TrimUtf8AndPercentDecoding) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(trim("\xE2\x80\xA8y\xE2\x81\x9F"), "y");
  EXPECT_EQ(trim("\xEF\xBB\xBFz"), "\xEF\xBB\xBFz");  // a byte-order mark is not white space
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one number.
  EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_length("中文ab"), 4u);
  EXPECT_EQ(utf8_prefix("中文ab", 1), "中");
  // An escape without two hex digits is left as written, as "%zz" and the cut "%4" show.
  EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
}

TEST(Files, TemporarySiblingsOfLongNamesFitTheNameLimit) {
  const std::string long_cjk = [] {
    std::string s;
    for (int i = 0; i < 84; ++i) s += "长";  // 252 bytes
    return s;
  }();
  struct Case {
    std::string name, prefix, suffix, expected;
  };
  // The limit of 255 bytes covers prefix, name and suffix together. With the 9 bytes of
  // ".tmp-12-3", 246 remain, exactly 82 characters of 3 bytes. The "." prefix leaves 245, which is
  // no multiple of 3, so the name drops to 81 characters or 243 bytes. The extension gets no
  // special care and is cut first.
  const Case cases[] = {
      {"data.json", "", ".tmp-1-2", "data.json.tmp-1-2"},
      {"a.png", ".", ".tmp-1-2", "a.png.tmp-1-2"},
      // 252 + 4 bytes: the name loses whole characters until the sibling fits.
      {long_cjk + ".txt", "", ".tmp-12-3", long_cjk.substr(0, 246) + ".tmp-12-3"},
      {long_cjk + ".txt", ".", ".tmp-12-3", long_cjk.substr(0, 243) + ".tmp-12-3"},
      {std::string(255, 'a'), "", ".tmp-1-2", std::string(247, 'a') + ".tmp-1-2"},
  };
  for (const auto& c : cases) {
    fs::path sibling = temp_sibling_path(fs::path("/d") / c.name, c.prefix, c.suffix);
    EXPECT_EQ(sibling, fs::path("/d") / (c.prefix + c.expected)) << c.name;
    EXPECT_LE(sibling.filename().native().size(), kMaxFileNameBytes) << c.name;
    // Sanitizing changes nothing, so no character was cut in the middle.
    EXPECT_EQ(sanitize_utf8(sibling.filename().native()), sibling.filename().native()) << c.name;
  }

  // A whole write to a name of 255 bytes.
  fs::path dir = fs::temp_directory_path() / ("qy-long-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 252 + 3 bytes fill the limit, so adding any suffix without shortening would make the
  // temporary's creation fail.
  fs::path target = dir / (long_cjk + "x.a");
  ASSERT_EQ(target.filename().native().size(), 255u);
  ASSERT_TRUE(write_file_atomic(target, "whole")) << "long name";
  EXPECT_EQ(read_file(target).value(), "whole");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Paths, PathsForPagesStayPlainUnlessTheyAreNotUtf8) {
  // Valid UTF-8 goes through untouched, even "%", "?" and "#". One bad byte turns the whole path
  // into a file URL, in which those signs and whole non-ASCII characters are escaped as well,
  // while "/", ";", ",", "~" and "@" stay.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/a b.png", "/home/u/a b.png"},
      {"/home/u/图/%41?#.png", "/home/u/图/%41?#.png"},
      {"", ""},
      {"/d\xE9p\xF4t/caf\xE9.png", "file:///d%E9p%F4t/caf%E9.png"},
      {"/\xFF/a b%?#\\;,~@.png", "file:///%FF/a%20b%25%3F%23%5C;,~@.png"},
      {"/\xE5\x9B/\xE5\x9B\xBE.jpg", "file:///%E5%9B/%E5%9B%BE.jpg"},  // a cut character, a whole one
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(path_for_pages(path), text) << path;
}

TEST(Text, TrimUnicodeReadsOverlongFormsByValue) {
  EXPECT_EQ(trim_unicode("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  // An overlong space is white space here, but not to `trim`.
  EXPECT_EQ(trim_unicode("\xC0\xA0y"), "y");
  // C0 A0 carries the bits of 0x20 in two bytes, a form UTF-8 forbids. `trim` does not accept it
  // as a character and so keeps it.
  EXPECT_EQ(trim("\xC0\xA0y"), "\xC0\xA0y");
}

TEST(Text, DecodeUtf8RejectsIllFormedSequences) {
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xE4\xB8\xAD", 0, cp), 3u);
  EXPECT_EQ(cp, U'\u4E2D');
  // Zero means no valid character. The four inputs are an overlong space, the surrogate U+D800,
  // the value 0x110000 just past the last code point, and a character cut after two of its three
  // bytes.
  EXPECT_EQ(decode_utf8("\xC0\xA0", 0, cp), 0u);
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", 0, cp), 0u);
  EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80", 0, cp), 0u);
  EXPECT_EQ(decode_utf8("\xE4\xB8", 0, cp), 0u);
}

TEST(TaskRuntime, BlockingPoolGrowsPastWorkerCount) {
  TaskRuntime runtime(2, 64);
  // Eight jobs that each wait for all the others: only a pool that grows can finish them.
  constexpr int kJobs = 8;
  std::atomic<int> arrived{0};
  std::vector<std::future<Result<int>>> futures;
  for (int i = 0; i < kJobs; ++i) {
    futures.push_back(runtime.blocking<int>([&arrived, i]() -> Result<int> {
      ++arrived;
      // The wait ends after about 5 seconds (500 * 10 ms), so a pool that does not grow fails the
      // test instead of hanging it.
      for (int k = 0; k < 500 && arrived < kJobs; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (arrived < kJobs) return fail("pool did not grow");
      return i;
    }));
  }
  // Each future must give its own job's number, whatever order the jobs finished in.
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(futures[i].get().value(), i);
  // An exception thrown by a job does not escape through the future; it arrives as a failed Result
  // with the exception's text.
  auto thrown = runtime.blocking<int>([]() -> Result<int> { throw std::runtime_error("kaputt"); });
  EXPECT_EQ(thrown.get().error().text(), "kaputt");
}

TEST(TaskRuntime, TimersFire) {
  TaskRuntime runtime(1);
  std::promise<void> fired;
  runtime.after(std::chrono::milliseconds(20), [&] { fired.set_value(); });
  // The 5 seconds are just an upper limit for a 20 ms timer on a loaded machine; a timer that
  // fires at once would pass too.
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace quillory
