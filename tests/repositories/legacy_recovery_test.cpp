// Recovery of folder lists and canvases from backup copies and from library.db.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repositories/legacy_files.h"
#include "repositories/library_db_fixtures.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using legacy::FolderListCandidate;
using testing::ids_of;
using testing::TempDir;
using testing::write_text;

// Checks how folder lists and canvases are rebuilt when the main files are unusable. On the folder
// side, files are read into candidates holding the live entries, a count and a file time;
// candidates are gathered from backup trees, ranked, then merged into one list. On the canvas
// side, a JSON backup with nodes is preferred and the live rows of library.db are the fallback.
// File times take part in the choice, so the tests set them explicitly after writing.
Json J(const char* text) {
  return Json::parse(text);
}

// The file clock may count from a different starting point than the system clock, so the Unix
// milliseconds are converted instead of being used directly.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  fs::last_write_time(path,
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

// Builds a candidate in memory, without a file, so ranking and merging can be tested with chosen
// times. The live count comes from the real counting function and therefore agrees with the list.
FolderListCandidate candidate(const char* list, int64_t time) {
  FolderListCandidate c;
  c.list = J(list).get<JsonList>();
  c.live_count = legacy::count_live_folder_entries(c.list);
  c.time = time;
  return c;
}

// An entry is live when it is an object with a non-blank text id and name and no deletion mark.
// Only a positive whole number marks deletion in these cases: 5.5, 0 and -1 leave the folder live.
// deleted_at is consulted when deletedAt is null, but a deletedAt of 0 settles the matter, even
// beside a deleted_at of 5.
TEST(LegacyFolderEntries, LiveEntryTable) {
  struct Case {
    const char* folder;
    bool live;
  } cases[] = {
      {R"({"id":"a","name":"A"})", true},
      {R"({"id":"a","name":"A","deletedAt":7})", false},
      {R"({"id":"a","name":"A","deletedAt":null})", true},
      {R"({"id":"a","name":"A","deletedAt":null,"deleted_at":5})", false},
      {R"({"id":"a","name":"A","deletedAt":0,"deleted_at":5})", true},
      {R"({"id":"a","name":"A","deletedAt":5.5})", true},
      {R"({"id":"a","name":"A","deletedAt":-1})", true},
      {R"({"id":"   ","name":"A"})", false},
      {R"({"id":"a"})", false},
      {R"({"id":"a","name":" "})", false},
      {R"({"id":1,"name":"A"})", false},
      {R"("a")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy::is_live_folder_entry(J(c.folder)), c.live) << c.folder;
  // A single folder object is not a list, so nothing is counted even though the folder itself is
  // live.
  EXPECT_EQ(legacy::count_live_folder_entries(J(R"({"id":"a","name":"A"})")), 0u);
}

TEST(LegacyFolderFiles, UnusableFilesGiveNoCandidateAndNoError) {
  TempDir dir;
  // An empty list, broken JSON, an object in place of a list and a list with only deleted folders
  // all mean "nothing to recover here", reported as success without a value.
  for (const char* content :
       {"[]", "not json", R"({"id":"a","name":"A"})", R"([{"id":"a","name":"A","deletedAt":3}])"}) {
    write_text(dir / "mobrel_folders.json", content);
    auto read = legacy::read_folder_list_file(dir / "mobrel_folders.json");
    ASSERT_TRUE(read) << content;
    EXPECT_FALSE(*read) << content;
  }
  auto missing = legacy::read_folder_list_file(dir / "nothing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The byte 0xff cannot occur in UTF-8. Such a file is a real read error, unlike the broken JSON
  // above.
  write_text(dir / "mobrel_folders.json", "[{\"id\":\"a\",\"name\":\"\xff\"}]");
  EXPECT_FALSE(legacy::read_folder_list_file(dir / "mobrel_folders.json"));
}

TEST(LegacyFolderFiles, CandidateHoldsLiveEntriesAndFileTime) {
  TempDir dir;
  fs::path file = dir / "mobrel_folders.json";
  // The deleted b and the bare number are dropped while reading, so the candidate holds just a and
  // c.
  write_text(file, R"([{"id":"a","name":"A"},{"id":"b","name":"B","deletedAt":1},5,{"id":"c","name":"C"}])");
  // Has to follow the write, which would otherwise set the time to now.
  set_mtime_ms(file, 1'600'000'000'000);
  auto read = legacy::read_folder_list_file(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(ids_of((*read)->list), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*read)->live_count, 2u);
  EXPECT_EQ((*read)->time, 1'600'000'000'000);
}

TEST(LegacyFolderBackups, UnreadableBackupIsSkippedNotFatal) {
  TempDir dir;
  // Invalid UTF-8 makes a direct read fail, as shown above, but during the walk it must not cost
  // the other backups.
  write_text(dir / "json_backups" / "migration_1" / "mobrel_folders.json",
             "[{\"id\":\"x\",\"name\":\"\xff\xfe\"}]");
  write_text(dir / "json_backups" / "migration_2" / "mobrel_folders.json", R"([{"id":"a","name":"A"}])");
  // Lies one folder deeper, to show that the walk goes below the run folders; other.json is passed
  // over because of its name.
  write_text(dir / "json_backups" / "migration_2" / "deeper" / "mobrel_folders.json",
             R"([{"id":"b","name":"B"}])");
  write_text(dir / "json_backups" / "migration_2" / "other.json", R"([{"id":"c","name":"C"}])");
  std::vector<FolderListCandidate> found;
  ASSERT_TRUE(legacy::collect_folder_backups(dir / "json_backups", found));
  std::vector<std::string> ids;
  for (const auto& c : found) ids.push_back(c.list[0]["id"]);
  // Directory order is unspecified, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(LegacyFolderBackups, MissingOrNonFolderRootIsNoError) {
  TempDir dir;
  std::vector<FolderListCandidate> found;
  EXPECT_TRUE(legacy::collect_folder_backups(dir / "json_backups", found));
  // The backup root now exists as a plain file, which the walk also treats as having no backups.
  write_text(dir / "json_backups", "a file, not a folder");
  EXPECT_TRUE(legacy::collect_folder_backups(dir / "json_backups", found));
  EXPECT_TRUE(found.empty());
}

TEST(LegacyFolderBackups, LinkCycleIsWalkedOnce) {
  TempDir dir;
  fs::path root = dir / "json_backups";
  write_text(root / "a" / "mobrel_folders.json", R"([{"id":"a","name":"A"}])");
  // This link leads from inside the tree back to its root, so following it blindly would never
  // end. The next one reaches folder a by a second path.
  fs::create_directory_symlink(root, root / "a" / "loop");
  fs::create_directory_symlink(root / "a", root / "again");
  std::vector<FolderListCandidate> found;
  ASSERT_TRUE(legacy::collect_folder_backups(root, found));
  // The one real file is counted once, whichever path reaches it first.
  EXPECT_EQ(found.size(), 1u);
}

TEST(LegacyFolderBackups, DepthIsBounded) {
  TempDir dir;
  fs::path root = dir / "canvas_schema_backups";
  fs::path shallow = root / "x" / "y";
  fs::path deep = root;
  // The loop runs once more than the limit, which puts the deep file one level beyond what the
  // walk may visit.
  for (int i = 0; i <= legacy::kMaxBackupWalkDepth; ++i) deep /= "d";
  write_text(shallow / "mobrel_folders.json", R"([{"id":"s","name":"S"}])");
  write_text(deep / "mobrel_folders.json", R"([{"id":"d","name":"D"}])");
  std::vector<FolderListCandidate> found;
  ASSERT_TRUE(legacy::collect_folder_backups(root, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].list[0]["id"], "s");
}

// The list starting with p ranks first despite having fewer entries than the five flat ones and
// the oldest time, because two of its folders have a parent present in the same list; " p "
// matches after trimming. Next comes the larger count, then the newer time, 95 before 90. n and m
// tie on everything and keep their insertion order.
TEST(LegacyFolderCandidates, RankByScoreThenCountThenTime) {
  std::vector<FolderListCandidate> list;
  list.push_back(candidate(R"([{"id":"1","name":"1"},{"id":"2","name":"2"},{"id":"3","name":"3"},
                                {"id":"4","name":"4"},{"id":"5","name":"5"}])",
                           50));
  list.push_back(candidate(R"([{"id":"p","name":"P"},{"id":"c1","name":"C1","parentId":"p"},
                                {"id":"c2","name":"C2","parentId":" p "}])",
                           10));
  list.push_back(candidate(R"([{"id":"o","name":"O"}])", 90));
  list.push_back(candidate(R"([{"id":"n","name":"N"}])", 95));
  list.push_back(candidate(R"([{"id":"m","name":"M"}])", 95));
  legacy::sort_folder_candidates(list);
  std::vector<std::string> first_ids;
  for (const auto& c : list) first_ids.push_back(c.list[0]["id"]);
  EXPECT_EQ(first_ids, (std::vector<std::string>{"p", "1", "n", "m", "o"}));
}

TEST(LegacyFolderCandidates, MergePrefersAnchoredParentsAndAppendsTheRest) {
  std::vector<FolderListCandidate> all;
  // In the preferred list B points to X, which is not there, while the second list gives B a
  // parent that exists.
  all.push_back(candidate(R"([{"id":"A","name":"A"},{"id":"B","name":"B","parentId":"X"}])", 2));
  all.push_back(candidate(R"([{"id":"A","name":"A2"},{"id":"B","name":"B2","parentId":"A"},
                               {"id":"C","name":"C"}])",
                          1));
  JsonList merged = legacy::merge_folder_candidates(all[0].list, all);
  ASSERT_EQ(ids_of(merged), (std::vector<std::string>{"A", "B", "C"}));
  // Both versions of A are equally good, so the preferred list keeps its own. B is taken from the
  // second list for its usable parent, and C, known only there, goes to the end.
  EXPECT_EQ(merged[0]["name"], "A");
  EXPECT_EQ(merged[1]["name"], "B2");

  // "A" and " A " are the same folder after trimming. The later entry wins because its parent B
  // exists, while "gone" does not, and the result still holds one entry per id.
  FolderListCandidate twice = candidate(R"([{"id":"A","name":"first","parentId":"gone"},
                                            {"id":" A ","name":"second","parentId":"B"},
                                            {"id":"B","name":"B"}])",
                                        0);
  JsonList once = legacy::merge_folder_candidates(twice.list, {twice});
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once[0]["name"], "second");
}

// ---- canvas ----

void write_backup_canvas(const fs::path& data_dir, const std::string& run, const std::string& state,
                         int64_t mtime_ms) {
  // Each run has its own folder below json_backups, as the search expects.
  fs::path file = data_dir / "json_backups" / run / "mobrel_canvas.json";
  write_text(file, state);
  set_mtime_ms(file, mtime_ms);
}

TEST(LegacyCanvasRecovery, NewestBackupWithNodesWins) {
  TempDir dir;
  // The newest run has no nodes, so it must be passed over for the older run with three.
  write_backup_canvas(dir.path(), "migration_2", R"({"items":[]})", 2'000'000);
  write_backup_canvas(dir.path(), "migration_1", R"({"items":[{"x":0},{"x":1},{"x":2}],"scale":0.5})",
                      1'000'000);
  // Lies directly in json_backups rather than in a run folder. It has a node and the most recent
  // file time, yet it must not be chosen.
  write_text(dir / "json_backups" / "mobrel_canvas.json", R"({"items":[{"x":9}]})");
  auto state = legacy::recover_json_backup(dir.path());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((**state)["items"].size(), 3u);
  // Other fields of the saved state survive the recovery, and the path of the chosen file is added
  // to them.
  EXPECT_EQ((**state)["scale"], 0.5);
  EXPECT_EQ((**state)["recoveredFrom"],
            (dir / "json_backups" / "migration_1" / "mobrel_canvas.json").string());
}

// The canvas must reach 800 beyond the farthest node edge and is never made smaller than its saved
// size. In the first case 5000 + 1000 + 800 = 6800 replaces the width 5000, while 2000 + 1000 +
// 800 = 3800 leaves the height at 5000. A missing or non-numeric side counts as 20000. The last
// case comes out in whole numbers, and its node without a height still takes up 1, giving 801.
TEST(LegacyCanvasRecovery, BackupSizeCoversNodes) {
  struct Case {
    const char* state;
    double width;
    double height;
  } cases[] = {
      {R"({"items":[{"x":5000,"y":2000,"width":1000,"height":1000}],"size":{"width":5000,"height":5000}})",
       6800, 5000},
      {R"({"items":[{"x":10,"y":10}]})", 20000, 20000},
      {R"({"items":[{"x":0,"y":0,"width":1000,"height":10}],"size":{"width":30000,"height":"big"}})", 30000,
       20000},
      {R"({"items":[{"x":0.2,"y":0,"width":0.5}],"size":{"width":1,"height":1}})", 802, 801},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_backup_canvas(dir.path(), "m", c.state, 1000);
    auto state = legacy::recover_json_backup(dir.path());
    ASSERT_TRUE(state && *state) << c.state;
    // Doubled braces are how fmt writes literal ones; only the two numbers are filled in.
    EXPECT_EQ((**state)["size"],
              J(fmt::format(R"({{"height":{:.1f},"width":{:.1f}}})", c.height, c.width).c_str()))
        << c.state;
  }
}

TEST(LegacyCanvasRecovery, NothingWithoutBackupsOrDatabase) {
  TempDir dir;
  auto none = legacy::recover_canvas_from_sqlite(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Looking for a database must not create one.
  EXPECT_FALSE(fs::exists(dir / "library.db"));
}

class CanvasDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening the library once creates the file and its tables; the connection is released when
    // SetUp ends, before the tests insert rows.
    auto conn = testing::open_library_or_die(dir_.path());
    (void)conn;
  }
  // Inserts a row directly, so a test can store metadata that is missing or not JSON. Without a
  // deletion time the node is live.
  void add_node(const std::string& id, std::optional<std::string> metadata, int64_t z,
                std::optional<int64_t> deleted_at = std::nullopt, const std::string& canvas = "default") {
    auto db = testing::raw_database(dir_ / "library.db");
    SQLite::Statement st(db,
                         "INSERT INTO canvas_nodes (id, canvas_id, z_index, created_at, deleted_at, "
                         "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, id);
    st.bind(2, canvas);
    st.bind(3, static_cast<int64_t>(z));
    // The z value also serves as creation time, so both columns put the rows in the same order.
    st.bind(4, static_cast<int64_t>(z));
    // Calling bind with only an index stores NULL, which is what marks the node as not deleted.
    if (deleted_at)
      st.bind(5, *deleted_at);
    else
      st.bind(5);
    if (metadata)
      st.bind(6, *metadata);
    else
      st.bind(6);
    st.exec();
  }
  TempDir dir_;
};

TEST_F(CanvasDatabase, RebuildsFromLiveNodesOnly) {
  // n2 is inserted before n1 but has the higher z value, so the result shows sorting and not
  // insertion order.
  add_node("n2", R"({"id":"n2","x":2000,"y":900})", 2);
  add_node("n1", R"({"id":"n1","x":1800,"y":100,"item":{"sourceUrl":"data:image/png;base64,AA"}})", 1);
  add_node("gone", R"({"id":"gone","x":0,"y":0})", 0, 12345);
  add_node("other", R"({"id":"other","x":0,"y":0})", 0, std::nullopt, "canvas-2");
  auto state = legacy::recover_canvas_from_sqlite(dir_.path());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(*state);
  const Json& s = **state;
  ASSERT_EQ(s["items"].size(), 2u);
  EXPECT_EQ(s["items"][0]["id"], "n1");
  // The embedded image data is removed from the recovered node, while the node itself is kept.
  EXPECT_FALSE(s["items"][0]["item"].contains("sourceUrl"));
  EXPECT_EQ(s["recoveredFrom"], "sqlite_canvas_nodes");
  EXPECT_EQ(s["scale"], 0.2);
  // With the leftmost node at x 1800 the view starts at 200; vertically, a topmost node at y 100
  // leaves it at 0.
  EXPECT_DOUBLE_EQ(s["scroll"]["left"].get<double>(), 200.0);
  EXPECT_DOUBLE_EQ(s["scroll"]["top"].get<double>(), 0.0);
  // Both nodes end far inside 20000, so the minimum size applies in each direction.
  EXPECT_EQ(s["size"], J(R"({"height":20000.0,"width":20000.0})"));

  auto live = legacy::count_live_default_canvas_nodes(dir_.path());
  ASSERT_TRUE(live);
  // The deleted node and the one on canvas-2 are left out of the count as well.
  EXPECT_EQ(*live, 2);
}

TEST_F(CanvasDatabase, SmallLeftScrollsToZero) {
  add_node("n", R"({"x":500,"y":0,"width":30000,"height":10})", 0);
  auto state = legacy::recover_canvas_from_sqlite(dir_.path());
  ASSERT_TRUE(state && *state);
  // A node this close to the left edge must not produce a negative scroll position.
  EXPECT_DOUBLE_EQ((**state)["scroll"]["left"].get<double>(), 0.0);
  // 500 + 30000 + 800 = 31300, which is above the minimum of 20000 and so becomes the width.
  EXPECT_EQ((**state)["size"]["width"], 31300.0);
}

TEST_F(CanvasDatabase, BadRowsAreSkipped) {
  // A row without metadata and a row with unreadable metadata are each passed over, so one bad row
  // does not fail the recovery of the rest.
  add_node("null", std::nullopt, 0);
  add_node("junk", "not json", 1);
  add_node("good", R"({"id":"good"})", 2);
  auto state = legacy::recover_canvas_from_sqlite(dir_.path());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(*state);
  ASSERT_EQ((**state)["items"].size(), 1u);
  EXPECT_EQ((**state)["items"][0]["id"], "good");
}

TEST_F(CanvasDatabase, OnlyDeletedNodesGiveNothing) {
  add_node("gone", R"({"id":"gone"})", 0, 99);
  auto state = legacy::recover_canvas_from_sqlite(dir_.path());
  ASSERT_TRUE(state);
  // Deleted rows alone give no state at all, rather than a canvas with an empty node list.
  EXPECT_FALSE(*state);
}

TEST_F(CanvasDatabase, BackupComesBeforeDatabase) {
  add_node("n", R"({"id":"db"})", 0);
  // Both sources hold a node here, and the backup wins even though its file time is only one
  // second after the Unix epoch.
  write_backup_canvas(dir_.path(), "m", R"({"items":[{"id":"backup"}]})", 1000);
  auto state = legacy::recover_canvas_from_sqlite(dir_.path());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((**state)["items"][0]["id"], "backup");
}

}  // namespace
}  // namespace quillory
