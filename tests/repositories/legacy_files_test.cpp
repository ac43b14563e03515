// The legacy JSON data files: readers, the crash-safe writer, data-URL removal, folder order.
#include "repositories/legacy_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

Json J(const char* text) {
  return Json::parse(text);
}

std::string data_url_of_size(size_t total, std::string prefix = "data:image/png;base64,") {
  return prefix + std::string(total - prefix.size(), 'A');
}

size_t count_entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs `write` in a child process that dies the moment its temporary file is complete, before
// the file replaces the target: what a crash at that point leaves on disk.
void run_interrupted_before_replace(const std::function<void()>& write) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    legacy::set_before_replace_hook([](const fs::path&, const fs::path&) { ::_exit(0); });
    write();
    ::_exit(3);  // the replace step was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write never reached the replace step";
}

TEST(LegacyReaders, ItemsFileYieldsArrayElementsOnly) {
  TempDir dir;
  auto missing = legacy::read_items_file(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  write_text(dir / "mobrel_items.json", R"({"id":"a"})");
  auto object = legacy::read_items_file(dir.path());
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->empty());

  write_text(dir / "mobrel_items.json", R"([1,"x",{"id":"a","b":2}])");
  auto list = legacy::read_items_file(dir.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], 1);
  EXPECT_EQ((*list)[1], "x");
  EXPECT_EQ((*list)[2], J(R"({"b":2,"id":"a"})"));
}

TEST(LegacyTemporaries, LeftoversOfACrashAreRemovedAndNothingElse) {
  TempDir dir;
  const std::vector<std::string> leftovers = {
      "mobrel_folders.json.tmp.1700000000000",
      "mobrel_canvas.json.tmp.5",
      ".mobrel_items.json.4242.1700000000000000000.tmp",
      legacy::empty_confirmed_marker_path(dir.path()).filename().string() + ".tmp.17",
      "mobrel_folders.json.tmp.1700000000000.4242-0123456789abcdef",
      ".mobrel_items.json.4242-0123456789abcdef.tmp",
      "mobrel_canvas.empty-save-blocked.1700000000000.json.tmp.1700000000001.4242-0123456789abcdef",
  };
  const std::vector<std::string> kept = {
      "mobrel_items.json",
      "mobrel_folders.json",
      "notes.json.tmp.1",
      ".other.json.1.tmp",
      "mobrel_items.json.bak",
      "mobrel_canvas.empty-save-blocked.1700000000000.json",
      "mobrel_items.damaged.1700000000000.json",
  };
  for (const auto& name : leftovers) write_text(dir.path() / name, "partial");
  for (const auto& name : kept) write_text(dir.path() / name, "[]");
  fs::create_directory(dir.path() / "mobrel_canvas.json.tmp.9");  // not a file: left alone
  EXPECT_EQ(legacy::remove_leftover_temporaries(dir.path()), leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::exists(dir.path() / "mobrel_canvas.json.tmp.9"));
  EXPECT_EQ(legacy::remove_leftover_temporaries(dir.path() / "missing"), 0u);
}

TEST(LegacyReaders, ReadAndParseFailuresAreErrors) {
  TempDir dir;
  write_text(dir / "mobrel_items.json", "");
  auto empty = legacy::read_items_file(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");

  write_text(dir / "mobrel_folders.json", std::string("[{\"name\":\"a\xff\"}]"));
  auto bad_bytes = legacy::read_folders_file(dir.path());
  ASSERT_FALSE(bad_bytes);
  EXPECT_EQ(bad_bytes.error().text(), "stream did not contain valid UTF-8");

  fs::create_directory(dir / "mobrel_canvas.json");
  auto directory = legacy::read_canvas_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().text().find("os error"), std::string::npos) << directory.error().text();
}

// Same dump and the same kind of every value (1 and 1.0 print apart; signed and unsigned do not).
void expect_same_tree(const Json& a, const Json& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key()) << where;
      expect_same_tree(ia.value(), ib.value(), where + "." + ia.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i) expect_same_tree(a[i], b[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(dump_json(a), dump_json(b)) << where;
  }
}

TEST(LegacyReaders, ParsedDocumentIsTheSortedReadingInDeclarationOrder) {
  std::string deep_ok, deep_refused;
  for (int i = 0; i < kMaxJsonDepth - 1; ++i) deep_ok += i % 2 ? "[" : "{\"k\":";
  for (int i = kMaxJsonDepth - 2; i >= 0; --i) deep_ok += i % 2 ? "]" : "}";
  deep_refused = "[" + deep_ok + "]";
  const std::vector<std::string> docs = {
      R"({"b":1,"a":2,"c":{"z":[3,{"y":1,"x":2}],"m":null}})",
      R"({"a":1,"b":2,"a":3,"c":4,"b":5})",
      R"([{"id":"x","id":"y"},{"k":true},{},[],"s",-1,18446744073709551615,1.0,1e400,-0.0])",
      "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"\":4,\"a\\u0000b\":5,\"a\":6}",
      R"({"same":1,"same":{"inner":2,"inner":{"x":1}},"same":[1]})",
      deep_ok,
      "7",
      "",
      "[1,2",
      R"({"a":1,})",
      "[1] x",
      deep_refused,
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    auto expected = parse_sorted_json(docs[i]);
    auto parsed = legacy::parse_legacy_json(docs[i]);
    ASSERT_EQ(static_cast<bool>(parsed), static_cast<bool>(expected)) << "document " << i;
    if (!expected) {
      EXPECT_EQ(parsed.error().text(), expected.error().text()) << "document " << i;
      continue;
    }
    expect_same_tree(*parsed, sorted(*expected), "document " + std::to_string(i));
  }
}

TEST(LegacyReaders, CanvasFileMissingIsEmptyObjectAndAnyTypePasses) {
  TempDir dir;
  auto missing = legacy::read_canvas_file(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Json::object());
  write_text(dir / "mobrel_canvas.json", "[1,2]");
  auto list = legacy::read_canvas_file(dir.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, J("[1,2]"));
}

TEST(LegacyReaders, ThumbnailGateAppliesToItemsButFoldersAreNotCleaned) {
  TempDir dir;
  Json items = Json::array();
  items.push_back({{"id", "big"}, {"thumbnail", data_url_of_size(98'305)}});
  items.push_back({{"id", "edge"}, {"thumbnail", data_url_of_size(98'304)}});
  write_text(dir / "mobrel_items.json", items.dump());
  write_text(dir / "mobrel_folders.json", items.dump());

  auto read = legacy::read_items_file(dir.path());
  ASSERT_TRUE(read);
  EXPECT_FALSE((*read)[0].contains("thumbnail"));
  EXPECT_TRUE((*read)[1].contains("thumbnail"));

  auto folders = legacy::read_folders_file(dir.path());
  ASSERT_TRUE(folders);
  EXPECT_TRUE((*folders)[0].contains("thumbnail"));
}

TEST(LegacyDataUrls, SourceUrlRules) {
  struct Case {
    std::string value;
    bool removed;
  } cases[] = {
      {"  DATA:IMAGE/PNG;base64,AAAA", true},
      {"\u3000data:image/jpeg;base64,AA", true},
      {"data:image", false},
      {"data:text/plain;base64,AA", false},
      {"data:video/mp4;base64,AA", false},
      {"https://example.test/a.png", false},
  };
  for (const auto& c : cases) {
    Json item = {{"sourceUrl", c.value}, {"originalUrl", c.value}, {"cover", c.value}};
    legacy::strip_embedded_data_urls_in_item(item);
    EXPECT_EQ(!item.contains("sourceUrl"), c.removed) << c.value;
    EXPECT_EQ(!item.contains("originalUrl"), c.removed) << c.value;
    EXPECT_TRUE(item.contains("cover")) << "small covers stay: " << c.value;
  }
  Json not_text = {{"sourceUrl", 5}};
  legacy::strip_embedded_data_urls_in_item(not_text);
  EXPECT_TRUE(not_text.contains("sourceUrl"));
}

TEST(LegacyDataUrls, CanvasNodesFollowTheItemChainOnly) {
  Json state = J(R"({
    "items": [{"item": {"item": {"originalUrl": "data:image/png;base64,AA", "keep": 1}},
               "items": [{"sourceUrl": "data:image/png;base64,AA"}]}],
    "item": {"sourceUrl": "data:image/png;base64,AA"}
  })");
  legacy::strip_embedded_data_urls(state);
  EXPECT_EQ(state["items"][0]["item"]["item"], J(R"({"keep":1})"));
  EXPECT_TRUE(state["items"][0]["items"][0].contains("sourceUrl"));
  EXPECT_FALSE(state["item"].contains("sourceUrl"));
}

TEST(LegacyWriter, ReplacesTargetCompactSortedWithoutLeftovers) {
  TempDir dir;
  fs::path target = dir / "sub" / "mobrel_folders.json";
  ASSERT_TRUE(legacy::write_json_atomic(target, J(R"([{"z":1,"a":{"y":2,"b":3}}])")));
  ASSERT_TRUE(legacy::write_json_atomic(target, J(R"([{"name":"x","id":"f"}])")));
  EXPECT_EQ(read_text(target), R"([{"id":"f","name":"x"}])");
  EXPECT_EQ(count_entries(dir / "sub"), 1u);
}

TEST(LegacyWriter, FailedRenameLeavesTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "mobrel_folders.json";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced
  auto written = legacy::write_json_atomic(target, Json::array());
  ASSERT_FALSE(written);
  bool temp_found = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    temp_found |= e.path().filename().string().starts_with("mobrel_folders.json.tmp.");
  EXPECT_TRUE(temp_found);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
}

TEST(LegacyWriter, InterruptedBeforeReplaceLeavesOldFileWhole) {
  TempDir dir;
  fs::path target = dir / "mobrel_folders.json";
  const std::string old_content = R"([{"id":"f1","name":"Old"}])";
  write_text(target, old_content);
  run_interrupted_before_replace(
      [&] { (void)legacy::write_json_atomic(target, J(R"([{"id":"f2","name":"New"}])")); });
  EXPECT_EQ(read_text(target), old_content);
  // The complete new content waits in the temporary sibling.
  bool temp_whole = false;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("mobrel_folders.json.tmp."))
      temp_whole = read_text(e.path()) == R"([{"id":"f2","name":"New"}])";
  EXPECT_TRUE(temp_whole);
}

// Several processes saving one file at once, many times within one millisecond: every save
// succeeds, and a reader only ever finds one writer's whole document.
TEST(LegacyWriter, ProcessesSavingAtOnceNeverShareATemporary) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 250;
  TempDir dir;
  fs::path target = dir / "mobrel_folders.json";
  ASSERT_TRUE(legacy::write_json_atomic(target, Json::array()));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char start;
      (void)!::read(go[0], &start, 1);  // all start together once the pipe closes
      Json doc = Json::array();
      for (int k = 0; k < 2000; ++k) doc.push_back(w);
      int failed = 0;
      for (int n = 0; n < kSaves; ++n) failed += legacy::write_json_atomic(target, doc) ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);

  int torn = 0, reads = 0;
  size_t done = 0;
  std::vector<int> status(kWriters, -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done < writers.size() && std::chrono::steady_clock::now() < deadline) {
    auto text = read_file(target);
    ++reads;
    auto doc = text ? parse_json(*text) : Result<Json>(fail(text.error()));
    bool whole =
        doc && doc->is_array() &&
        (doc->empty() || (doc->size() == 2000 && std::all_of(doc->begin(), doc->end(),
                                                             [&](const Json& v) { return v == (*doc)[0]; })));
    if (!whole) ++torn;
    for (int w = 0; w < kWriters; ++w) {
      if (status[w] != -1) continue;
      int st = 0;
      if (::waitpid(writers[w], &st, WNOHANG) == writers[w]) {
        status[w] = st;
        ++done;
      }
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    if (status[w] != -1) continue;
    ::kill(writers[w], SIGKILL);
    ::waitpid(writers[w], &status[w], 0);
    ADD_FAILURE() << "writer " << w << " did not finish";
  }
  for (int w = 0; w < kWriters; ++w)
    EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0) << "writer " << w << " had failed saves";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(count_entries(dir.path()), 1u) << "no temporary is left behind";
}

TEST(LegacyWriter, TargetHoldsOldContentUntilTheRename) {
  TempDir dir;
  fs::path target = dir / "mobrel_folders.json";
  write_text(target, "[1]");
  std::string seen;
  legacy::set_before_replace_hook([&](const fs::path& temp, const fs::path& t) {
    EXPECT_EQ(t, target);
    EXPECT_EQ(read_text(temp), "[2]");
    seen = read_text(target);
  });
  ASSERT_TRUE(legacy::write_json_atomic(target, J("[2]")));
  legacy::set_before_replace_hook(nullptr);
  EXPECT_EQ(seen, "[1]");
  EXPECT_EQ(read_text(target), "[2]");
}

TEST(LegacyFolderOrder, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    bool a_first;
  } cases[] = {
      {R"({"sortOrder":2})", R"({"sortOrder":10})", true},
      {R"({"sortOrder":10})", R"({"sortOrder":2})", false},
      {R"({"sortOrder":999})", R"({"sortOrder":1.5})", true},
      {R"({"sortOrder":1,"name":"A"})", R"({"sortOrder":1,"name":"B"})", true},
      {R"({"sortOrder":1,"name":" B"})", R"({"sortOrder":1,"name":"C"})", true},
      {R"({"sortOrder":1})", R"({"sortOrder":1,"name":"A"})", true},
      {R"({"name":"A"})", R"({"sortOrder":5,"name":"Z"})", false},
      {R"({"sortOrder":1,"name":"ab"})", R"({"sortOrder":1,"name":"abc"})", true},
      {R"("not an object")", R"({"sortOrder":9223372036854775806})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(legacy::compare_folders_json_order(J(c.a), J(c.b)), c.a_first) << c.a << " vs " << c.b;
}

TEST(LegacyFiles, ModifiedMillis) {
  TempDir dir;
  EXPECT_EQ(legacy::file_modified_millis(dir / "missing"), 0);
  write_text(dir / "f", "x");
  fs::last_write_time(dir / "f",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                          std::chrono::milliseconds(1'700'000'000'123))));
  EXPECT_EQ(legacy::file_modified_millis(dir / "f"), 1'700'000'000'123);
}

TEST(LegacyText, TrimAndLowerAreUnicode) {
  EXPECT_EQ(legacy::trim_ws("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(legacy::trim_ws("\u2003"), "");
  EXPECT_EQ(legacy::lower_unicode("Black CAT Ärger ΣΑ"), "black cat ärger σα");
}

}  // namespace
}  // namespace quillory
