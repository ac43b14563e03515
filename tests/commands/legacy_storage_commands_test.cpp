// The item, folder and canvas commands over the legacy JSON files, run as the pages run them.
#include "commands/legacy_storage_commands.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/library_commands.h"
#include "repositories/asset_repository.h"
#include "repositories/legacy_files.h"
#include "repositories/library_database.h"
#include "testing/test_app.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TestApp;
using testing::write_text;

// Throws on text that isn't JSON, so a slip in a test's own literal ends that test.
Json J(const char* text) {
  return Json::parse(text);
}

// Built once, on first use, and shared by the tests. The lambda fills a local table, so that the
// shared one can be const.
const CommandTable& legacy_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_legacy_storage_commands(t);
    return t;
  }();
  return table;
}

// Holds both sets of commands, for the test in which library commands work on the legacy files.
const CommandTable& legacy_and_library_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_legacy_storage_commands(t);
    register_library_commands(t);
    return t;
  }();
  return table;
}

// Takes milliseconds since the Unix epoch. The file clock may count from another epoch, so the
// time is converted with from_sys instead of being passed as a bare number.
void set_mtime_ms(const fs::path& path, int64_t ms) {
  fs::last_write_time(path,
                      fs::file_time_type::clock::from_sys(
                          std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

// Looks at the directory itself and not below it. The order of directory_iterator is unspecified,
// so the tests take kept[0] after they have checked that there is exactly one match.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// Records every replace of a legacy file, with what the target held at that moment.
struct ReplaceLog {
  struct Entry {
    std::string target;
    std::string target_before;  // "<missing>" when absent
  };
  std::vector<Entry> entries;
  // The hook keeps a pointer to this object, so the log must stay where it was made until the
  // destructor takes the hook away. ReplaceLog and FailWritesTo share the one hook, and either
  // destructor clears it, so a test should have just one of them alive.
  ReplaceLog() {
    legacy::set_before_replace_hook([this](const fs::path&, const fs::path& target) {
      // With an error code, exists() reports a failure as false instead of throwing out of the
      // hook in the middle of a save.
      std::error_code ec;
      entries.push_back({target.filename().string(),
                         fs::exists(target, ec) ? read_text(target) : std::string("<missing>")});
    });
  }
  ~ReplaceLog() { legacy::set_before_replace_hook(nullptr); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.target);
    return out;
  }
};

// Makes every write to a file whose name starts with `prefix` fail at the rename.
struct FailWritesTo {
  explicit FailWritesTo(std::string prefix) {
    legacy::set_before_replace_hook([prefix](const fs::path& temp, const fs::path& target) {
      // The hook runs when the temporary file is written and the rename is still to come. Without
      // its source the rename fails, and the target keeps its old content.
      if (target.filename().string().starts_with(prefix)) fs::remove(temp);
    });
  }
  ~FailWritesTo() { legacy::set_before_replace_hook(nullptr); }
};

// gtest makes a new fixture for each test, so each one starts with an app of its own and leaves no
// files for the next.
class LegacyCommands : public ::testing::Test {
 protected:
  LegacyCommands() : app_(legacy_table()) {}
  fs::path at(const std::string& name) const { return app_.data_dir() / name; }
  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    return app_.call(name, args);
  }
  // Once library.db exists, the folder commands answer from the database, so tests of the JSON
  // mode must not call this.
  void make_database() { ASSERT_TRUE(open_library_database(app_.data_dir())); }
  // Writes the row directly, past the commands. Needs make_database() first, as the file is opened
  // without the flag that would create it. No deletion time means a live node.
  void add_canvas_node(const std::string& id, std::optional<int64_t> deleted_at) {
    SQLite::Database db(at("library.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db,
                         "INSERT INTO canvas_nodes (id, canvas_id, z_index, created_at, deleted_at, "
                         "metadata_json) VALUES (?1, 'default', 0, 0, ?2, ?3)");
    st.bind(1, id);
    // Binding the index without a value stores NULL, which marks the node as live; any number
    // marks it as soft-deleted.
    if (deleted_at)
      st.bind(2, *deleted_at);
    else
      st.bind(2);
    // The doubled braces are fmt's way to write single ones. For "live" the text is
    // {"id":"live","x":10,"y":10}, and this is what a canvas rebuilt from the database is made of.
    st.bind(3, fmt::format(R"({{"id":"{}","x":10,"y":10}})", id));
    st.exec();
  }
  TestApp app_;
};

TEST_F(LegacyCommands, AllRunOffTheMainThread) {
  for (const char* name : {"load_items", "save_items", "load_folders", "save_folders", "load_canvas_state",
                           "save_canvas_state"}) {
    const auto* row = legacy_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, CommandMode::SyncOffMain) << name;
  }
}

// ---- items ----

TEST_F(LegacyCommands, LoadItemsReplies) {
  // No file at all is an empty list and not an error, unlike the empty file further down.
  auto missing = call("load_items");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Json::array());

  // A file that holds an object is handed back as an object, but a sourceUrl with inline data is
  // dropped from it.
  write_text(at("mobrel_items.json"), R"({"not":"a list","sourceUrl":"data:image/png;base64,AA"})");
  auto object = call("load_items");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, J(R"({"not":"a list"})"));

  write_text(at("mobrel_items.json"), "");
  auto empty = call("load_items");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF while parsing a value at line 1 column 0");
}

TEST_F(LegacyCommands, DeeplyNestedFilesAreRefusedWithTheParserText) {
  struct Case {
    std::string file, command, text, error;
  };
  const std::vector<Case> cases = {
      {"mobrel_items.json", "load_items", std::string(100000, '[') + std::string(100000, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"mobrel_items.json", "load_items", "[" + std::string(200000, '{'), "key must be a string at line 1 column 3"},
      {"mobrel_items.json", "load_items", "[\n" + std::string(200000, '['),
       "recursion limit exceeded at line 2 column 127"},
  };
  for (const auto& c : cases) {
    write_text(at(c.file), c.text);
    auto reply = call(c.command);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error().text(), c.error);
    // A refused load must leave the file as it was, since it may still be mended by hand.
    EXPECT_EQ(read_text(at(c.file)), c.text);
  }
}

TEST_F(LegacyCommands, DamagedItemsFileIsKeptAsideAndTheSaveGoesBesideIt) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Four kinds of damage that must end alike. In the last one the JSON is well formed but the
  // single byte e9 is not valid UTF-8, so the encoding alone makes it damaged.
  const Case cases[] = {
      {"a damaged tail", R"([{"id":"keep-1"},{"id":"keep-2","name":"cut sh)"},
      {"an emptied file", ""},
      {"blanks only", "  \n"},
      {"not UTF-8", "[{\"id\":\"keep-me\",\"name\":\"caf\xe9\"}]"},
  };
  for (const auto& c : cases) {
    write_text(at("mobrel_items.json"), c.text);
    // The load has to fail rather than answer an empty list, which a page could take for the truth
    // and save.
    ASSERT_FALSE(call("load_items")) << c.what;

    // The save goes through all the same. The old bytes are kept under a "damaged" name, and the
    // reply gives the path so that the page can tell the user.
    auto saved = call("save_items", {{"items", J(R"([{"id":"new"}])")}});
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().text();
    auto kept = files_starting(app_.data_dir(), "mobrel_items.damaged.");
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_TRUE(kept[0].filename().string().ends_with(".json")) << kept[0];
    EXPECT_EQ(read_text(kept[0]), c.text) << c.what << ": kept byte for byte";
    EXPECT_EQ(*saved, (Json{{"keptDamagedFile", kept[0].string()}})) << c.what;
    EXPECT_EQ(read_text(at("mobrel_items.json")), R"([{"id":"new"}])") << c.what;

    // The next save finds a sound file and only replaces it.
    auto again = call("save_items", {{"items", J(R"([{"id":"newer"}])")}});
    ASSERT_TRUE(again);
    // A null reply means that nothing had to be kept aside.
    EXPECT_EQ(*again, nullptr);
    EXPECT_EQ(files_starting(app_.data_dir(), "mobrel_items.damaged.").size(), 1u);
    // Removed so that the next case again finds exactly one kept file.
    fs::remove(kept[0]);
  }

  // A file that cannot be read at all stays, and the save fails.
  fs::remove(at("mobrel_items.json"));
  // A directory in the file's place can't be read as a file: error 21 is EISDIR. The save is
  // refused here and the directory is neither replaced nor renamed.
  fs::create_directory(at("mobrel_items.json"));
  auto folder = call("load_items");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text().find("os error 21"), std::string::npos) << folder.error().text();
  auto refused = call("save_items", {{"items", Json::array()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(at("mobrel_items.json")));
  EXPECT_TRUE(files_starting(app_.data_dir(), "mobrel_items.damaged.").empty());
}

TEST_F(LegacyCommands, SaveItemsStripsLargeThumbnailsAndReplacesAtomically) {
  write_text(at("mobrel_items.json"), R"([{"id":"old"}])");
  // The two thumbnails lie on either side of the size limit: with the 22 characters of the prefix,
  // 200,022 must be dropped and 90,022 must stay.
  auto big = "data:image/png;base64," + std::string(200'000, 'A');
  auto small = "data:image/png;base64," + std::string(90'000, 'A');
  Json items = Json::array({{{"id", "a"}, {"thumbnail", big}}, {{"id", "b"}, {"thumbnail", small}}});
  ReplaceLog log;
  ASSERT_TRUE(call("save_items", {{"items", items}}));
  // One replace, and at that moment the target still holds the whole old list, so the new content
  // was written somewhere else first. A crash before the rename would leave the old list intact.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].target, "mobrel_items.json");
  EXPECT_EQ(log.entries[0].target_before, R"([{"id":"old"}])");

  Json stored = Json::parse(read_text(at("mobrel_items.json")));
  EXPECT_FALSE(stored[0].contains("thumbnail"));
  EXPECT_EQ(stored[1]["thumbnail"], small);
  // Temporary files start with a dot and the target's name, so a leftover would show up here.
  EXPECT_TRUE(files_starting(app_.data_dir(), ".mobrel_items.json.").empty());

  auto missing = call("save_items");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "invalid args `items` for command `save_items`: command save_items missing required key items");
}

TEST_F(LegacyCommands, SaveItemsRenameFailureRemovesTemporaryFile) {
  // A directory with something in it can't be replaced by a file, so the save must fail, and it
  // must not leave its temporary file behind.
  fs::create_directories(at("mobrel_items.json") / "occupied");
  auto saved = call("save_items", {{"items", Json::array()}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(files_starting(app_.data_dir(), ".mobrel_items.json.").empty());
}

// ---- folders ----

const char* kThreeFolders =
    R"([{"id":"a","name":"A"},{"id":"b","name":"B","parentId":"a"},{"id":"c","name":"C"}])";

TEST_F(LegacyCommands, NewerMarkerMeansEmptyEvenWithBackups) {
  write_text(at("json_backups/migration_1/mobrel_folders.json"), kThreeFolders);
  write_text(at("mobrel_folders.json"), "[]");
  write_text(at("mobrel_folders.empty_confirmed.txt"), "1");
  // File and marker get the same time, 1,000,000 ms, so this pins the limit: a marker as old as
  // the file still confirms it. The three folders in the backup must then stay out of the reply.
  set_mtime_ms(at("mobrel_folders.json"), 1'000'000);
  set_mtime_ms(at("mobrel_folders.empty_confirmed.txt"), 1'000'000);
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Json::array());
}

TEST_F(LegacyCommands, LostListComesBackFromBackups) {
  // The file's one folder is deleted, so no live folder is left and the backups are searched. The
  // deleted folder itself does not come back.
  write_text(at("mobrel_folders.json"), R"([{"id":"x","name":"X","deletedAt":5}])");
  write_text(at("json_backups/migration_1/mobrel_folders.json"), kThreeFolders);
  // This backup is not valid UTF-8. It must be passed over without making the load fail or hiding
  // the good ones.
  write_text(at("json_backups/migration_0/mobrel_folders.json"), "[{\"id\":\"bad\",\"name\":\"\xff\"}]");
  write_text(at("canvas_schema_backups/before_v2_1/mobrel_folders.json"), R"([{"id":"d","name":"D"}])");
  write_text(at("mobrel_folders.empty_confirmed.txt"), "1");
  // The marker is set to one second after the epoch, far older than the file just written, so it
  // confirms nothing and the recovery goes on.
  set_mtime_ms(at("mobrel_folders.empty_confirmed.txt"), 1'000);
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::vector<std::string> ids;
  for (const auto& f : *loaded) ids.push_back(f["id"]);
  // The folders of the two readable backups are joined: a, b and c from the migration, then d from
  // the schema backup.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  // The recovered list is written back to the file and the outdated marker is removed, so the next
  // load finds live folders at once.
  EXPECT_EQ(Json::parse(read_text(at("mobrel_folders.json"))), *loaded);
  EXPECT_FALSE(fs::exists(at("mobrel_folders.empty_confirmed.txt")));
}

TEST_F(LegacyCommands, LiveFoldersAreRepliedAndTheFileLeftAlone) {
  const std::string content = R"([{"id":"a","name":"A"},{"id":"d","name":"D","deletedAt":2}])";
  write_text(at("mobrel_folders.json"), content);
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded);
  // The deleted folder is left out of the reply but stays in the file, as a load that finds live
  // folders writes nothing.
  EXPECT_EQ(*loaded, J(R"([{"id":"a","name":"A"}])"));
  EXPECT_EQ(read_text(at("mobrel_folders.json")), content);
}

TEST_F(LegacyCommands, EmptySaveIsDivertedWhileFoldersExist) {
  write_text(at("mobrel_folders.json"), kThreeFolders);
  // A list whose folders are all deleted counts as empty, just like []. Both saves report success
  // although the file keeps its three folders.
  for (const char* empty : {"[]", R"([{"id":"a","name":"A","deletedAt":9}])"}) {
    auto saved = call("save_folders", {{"folders", J(empty)}});
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(read_text(at("mobrel_folders.json")), kThreeFolders);
  }
  // The refused list is kept in a copy of its own. No marker may appear, since nobody confirmed
  // the empty list.
  auto diverted = files_starting(app_.data_dir(), "mobrel_folders.empty-save-blocked.");
  ASSERT_FALSE(diverted.empty());
  EXPECT_FALSE(fs::exists(at("mobrel_folders.empty_confirmed.txt")));
}

TEST_F(LegacyCommands, EmptySaveIsDivertedWhileOnlyADivertedCopyHoldsFolders) {
  // There is no folder file here, but an earlier diverted copy still holds folders. That is enough
  // to divert the empty save, so the file must not be created.
  write_text(at("mobrel_folders.empty-save-blocked.5.json"), kThreeFolders);
  ASSERT_TRUE(call("save_folders", {{"folders", Json::array()}}));
  EXPECT_FALSE(fs::exists(at("mobrel_folders.json")));
}

TEST_F(LegacyCommands, FailedDivertedSaveIsAnError) {
  write_text(at("mobrel_folders.json"), kThreeFolders);
  // The diverted copy is the one place where the sent list would be kept. If it can't be written,
  // a success would hide the loss from the page.
  FailWritesTo failing("mobrel_folders.empty-save-blocked.");
  auto saved = call("save_folders", {{"folders", Json::array()}});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find("os error"), std::string::npos) << saved.error().text();
  EXPECT_EQ(read_text(at("mobrel_folders.json")), kThreeFolders);
}

TEST_F(LegacyCommands, ConfirmedEmptySaveStaysEmpty) {
  write_text(at("mobrel_folders.json"), kThreeFolders);
  write_text(at("json_backups/migration_1/mobrel_folders.json"), kThreeFolders);
  // Made after the files are set up, so the order compared below is that of the save.
  ReplaceLog log;
  ASSERT_TRUE(call("save_folders", {{"folders", Json::array()}, {"allowEmpty", true}}));
  // The marker confirms the file, so it must not be older than it.
  EXPECT_EQ(log.targets(),
            (std::vector<std::string>{"mobrel_folders.json", "mobrel_folders.empty_confirmed.txt"}));
  EXPECT_EQ(read_text(at("mobrel_folders.json")), "[]");
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded);
  // The backup holds three folders, yet the confirmed empty list wins.
  EXPECT_EQ(*loaded, Json::array());

  // Saving folders again withdraws the confirmation.
  ASSERT_TRUE(call("save_folders", {{"folders", J(R"([{"id":"n","name":"N"}])")}, {"allowEmpty", true}}));
  EXPECT_FALSE(fs::exists(at("mobrel_folders.empty_confirmed.txt")));
}

// The save isn't confirmed by the caller, but neither a file nor a backup holds folders, so it is
// written and marked as if it were.
TEST_F(LegacyCommands, EmptySaveWithNothingToLoseIsWrittenAndConfirmed) {
  ASSERT_TRUE(call("save_folders", {{"folders", Json::array()}, {"allowEmpty", false}}));
  EXPECT_EQ(read_text(at("mobrel_folders.json")), "[]");
  EXPECT_TRUE(fs::is_regular_file(at("mobrel_folders.empty_confirmed.txt")));
}

TEST_F(LegacyCommands, NonListIsWrittenAsItComes) {
  // An object is not an empty list, so nothing is diverted. The keys come out sorted: b, a goes in
  // and a, b is stored.
  ASSERT_TRUE(call("save_folders", {{"folders", J(R"({"b":1,"a":2})")}, {"allowEmpty", true}}));
  EXPECT_EQ(read_text(at("mobrel_folders.json")), R"({"a":2,"b":1})");
  // The flag must be a real boolean; a string is refused and not read as true.
  auto bad = call("save_folders", {{"folders", Json::array()}, {"allowEmpty", "yes"}});
  ASSERT_FALSE(bad);
}

TEST_F(LegacyCommands, DamagedFolderFileIsKeptAsideInJsonMode) {
  // The byte ff can't occur in UTF-8, so the text is damaged although its brackets and quotes
  // match.
  const std::string damaged = "[{\"id\":\"a\",\"name\":\"\xff\"}]";
  write_text(at("mobrel_folders.json"), damaged);
  ASSERT_FALSE(call("load_folders"));
  auto saved = call("save_folders", {{"folders", J(R"([{"id":"n","name":"N"}])")}, {"allowEmpty", true}});
  ASSERT_TRUE(saved) << saved.error().text();
  auto kept = files_starting(app_.data_dir(), "mobrel_folders.damaged.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);
  EXPECT_EQ(*saved, (Json{{"keptDamagedFile", kept[0].string()}}));
  EXPECT_EQ(read_text(at("mobrel_folders.json")), R"([{"id":"n","name":"N"}])");
}

TEST_F(LegacyCommands, DatabaseModeKeepsTheDatabaseFolders) {
  make_database();
  ASSERT_TRUE(repository_replace_folders(app_.data_dir(), std::string("default"),
                                         {J(R"({"id":"db1","name":"From database"})")}));
  // Database and file hold different folders, so the reply shows which one counts. One folder in
  // it means that the two are not merged, and the second check shows that the load didn't write
  // the file's folder into the database.
  write_text(at("mobrel_folders.json"), R"([{"id":"file1","name":"From file"}])");
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0]["id"], "db1");
  auto stored = repository_list_folders(app_.data_dir(), std::string("default"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]["id"], "db1");
}

TEST_F(LegacyCommands, DatabaseModeSeedsAnEmptyDatabaseFromTheFile) {
  make_database();
  // The database exists but has no folders yet, so the load copies the file's folders into it.
  write_text(at("mobrel_folders.json"), R"([{"id":"file1","name":"From file"}])");
  auto loaded = call("load_folders");
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto stored = repository_list_folders(app_.data_dir(), std::string("default"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]["id"], "file1");

  // In database mode a confirmed empty save must empty the table too, or the old folders would
  // come back with the next load.
  ASSERT_TRUE(call("save_folders", {{"folders", Json::array()}, {"allowEmpty", true}}));
  stored = repository_list_folders(app_.data_dir(), std::string("default"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// ---- canvas ----

TEST_F(LegacyCommands, CanvasLoadFallbacks) {
  auto nothing = call("load_canvas_state");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, Json::object());

  // An empty canvas is handed back as stored as long as nothing else holds nodes.
  write_text(at("mobrel_canvas.json"), R"({"items":[],"scale":1})");
  auto as_stored = call("load_canvas_state");
  ASSERT_TRUE(as_stored);
  EXPECT_EQ(*as_stored, J(R"({"items":[],"scale":1})"));

  // Now a backup holds two nodes, so it is preferred to the empty file, and the reply names its
  // path.
  write_text(at("json_backups/migration_1/mobrel_canvas.json"), R"({"items":[{"x":1},{"x":2}]})");
  auto recovered = call("load_canvas_state");
  ASSERT_TRUE(recovered);
  EXPECT_EQ((*recovered)["items"].size(), 2u);
  EXPECT_EQ((*recovered)["recoveredFrom"], at("json_backups/migration_1/mobrel_canvas.json").string());
  // Unlike the recovery of folders, this one doesn't write the file; the recovered canvas is just
  // in the reply.
  EXPECT_EQ(read_text(at("mobrel_canvas.json")), R"({"items":[],"scale":1})");
}

TEST_F(LegacyCommands, DamagedCanvasFileFallsBackToBackups) {
  // An empty file without a backup gives the parser's error, not an empty canvas. With a backup in
  // place the same file no longer stops the load.
  write_text(at("mobrel_canvas.json"), "");
  auto unrecoverable = call("load_canvas_state");
  ASSERT_FALSE(unrecoverable);
  EXPECT_EQ(unrecoverable.error().text(), "EOF while parsing a value at line 1 column 0");

  write_text(at("json_backups/m/mobrel_canvas.json"), R"({"items":[{"x":1}]})");
  auto recovered = call("load_canvas_state");
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ((*recovered)["items"].size(), 1u);
}

TEST_F(LegacyCommands, DamagedCanvasFileIsReportedAndKeptAside) {
  const std::string damaged = "{\"items\":[{\"name\":\"\xff\"}]}";
  write_text(at("mobrel_canvas.json"), damaged);
  auto loaded = call("load_canvas_state");
  ASSERT_FALSE(loaded);
  // Bad encoding is found before the text is parsed and has a message of its own.
  EXPECT_EQ(loaded.error().text(), "stream did not contain valid UTF-8");
  auto saved = call("save_canvas_state", {{"state", J(R"({"items":[{"x":1}]})")}});
  ASSERT_TRUE(saved) << saved.error().text();
  auto kept = files_starting(app_.data_dir(), "mobrel_canvas.damaged.");
  // As with the items, the damaged bytes are kept aside and the save goes through.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);
  EXPECT_EQ(read_text(at("mobrel_canvas.json")), R"({"items":[{"x":1}]})");
}

TEST_F(LegacyCommands, CanvasSaveGuards) {
  struct Case {
    const char* what;
    bool database;
    // Zero stands for a live node and is written as NULL below; 77 is a real deletion time. A case
    // with database set must have a value here, because it is read without a check.
    std::optional<int64_t> node_deleted_at;  // a node row, soft-deleted or live
    bool backup_with_nodes;
    bool allow_empty;
    bool written;
  } cases[] = {
      {"nothing holds nodes", false, std::nullopt, false, false, true},
      {"a soft-deleted node is no reason to keep", true, 77, false, false, true},
      {"a live node blocks", true, 0, false, false, false},
      {"a backup with nodes blocks", false, std::nullopt, true, false, false},
      {"a confirmed empty save goes through", true, 0, true, true, true},
  };
  for (const auto& c : cases) {
    // Each case gets a new app, so the files and rows of one case can't decide the next.
    TestApp app(legacy_table());
    auto path = [&](const std::string& n) { return app.data_dir() / n; };
    // The file holds a node in each case, and the first case is written all the same: nodes in the
    // file itself don't block an empty canvas, while folders in the folder file do block an empty
    // list.
    write_text(path("mobrel_canvas.json"), R"({"items":[{"x":5}]})");
    if (c.database) {
      ASSERT_TRUE(open_library_database(app.data_dir()));
      SQLite::Database db(path("library.db").string(), SQLite::OPEN_READWRITE);
      db.exec(
          fmt::format("INSERT INTO canvas_nodes (id, canvas_id, deleted_at, metadata_json) "
                      "VALUES ('n', 'default', {}, '{{}}')",
                      *c.node_deleted_at == 0 ? std::string("NULL") : std::to_string(*c.node_deleted_at)));
    }
    if (c.backup_with_nodes) write_text(path("json_backups/m/mobrel_canvas.json"), R"({"items":[{"x":1}]})");
    Json args = {{"state", J(R"({"items":[],"scale":2})")}};
    if (c.allow_empty) args["allowEmpty"] = true;
    auto saved = app.call("save_canvas_state", args);
    // A diverted save is a success for the caller, so only the files show which way it went.
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().text();
    EXPECT_EQ(read_text(path("mobrel_canvas.json")) == R"({"items":[],"scale":2})", c.written) << c.what;
    // Either the file has changed and there is no diverted copy, or the file is as before and
    // there is exactly one.
    EXPECT_EQ(files_starting(app.data_dir(), "mobrel_canvas.empty-save-blocked.").size(), c.written ? 0u : 1u)
        << c.what;
  }
}

TEST_F(LegacyCommands, ConfirmedEmptyCanvasLoadsEmpty) {
  write_text(at("json_backups/m/mobrel_canvas.json"), R"({"items":[{"x":1}]})");
  // The confirmation is what keeps the following load from bringing back the node in the backup;
  // the reply must not even carry recoveredFrom.
  ASSERT_TRUE(call("save_canvas_state", {{"state", J(R"({"items":[]})")}, {"allowEmpty", true}}));
  auto loaded = call("load_canvas_state");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, J(R"({"items":[]})"));

  // A save with nodes withdraws the confirmation, without allowEmpty, so the backups count again
  // for later loads.
  ASSERT_TRUE(call("save_canvas_state", {{"state", J(R"({"items":[{"x":3}]})")}}));
  EXPECT_FALSE(fs::exists(at("mobrel_canvas.empty_confirmed.txt")));
}

TEST_F(LegacyCommands, CanvasSaveWithItemsIsWrittenThroughATemporaryFile) {
  make_database();
  // A live node in the database blocks empty saves only, so it must not stand in the way of this
  // one.
  add_canvas_node("live", std::nullopt);
  write_text(at("mobrel_canvas.json"), R"({"items":[{"x":0}]})");
  ReplaceLog log;
  // The thumbnail sits one level deeper, inside "item", and must be found and dropped there. Its
  // neighbour "id" stays.
  auto thumb = "data:image/jpeg;base64," + std::string(100'000, 'B');
  Json state = {{"items", Json::array({{{"item", {{"thumbnail", thumb}, {"id", "a"}}}}})}};
  ASSERT_TRUE(call("save_canvas_state", {{"state", state}}));
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].target, "mobrel_canvas.json");
  EXPECT_EQ(log.entries[0].target_before, R"({"items":[{"x":0}]})");
  EXPECT_EQ(read_text(at("mobrel_canvas.json")), R"({"items":[{"item":{"id":"a"}}]})");
}

TEST_F(LegacyCommands, FailedDivertedCanvasSaveIsAnError) {
  make_database();
  // The live node is what diverts the empty save; without it the save would not touch the file
  // that is made to fail.
  add_canvas_node("live", std::nullopt);
  FailWritesTo failing("mobrel_canvas.empty-save-blocked.");
  auto saved = call("save_canvas_state", {{"state", J(R"({"items":[]})")}});
  ASSERT_FALSE(saved);
}

TEST_F(LegacyCommands, CanvasLoadRebuildsFromLiveDatabaseNodes) {
  make_database();
  // There is neither a canvas file nor a backup, so the canvas is rebuilt from the rows. The
  // deleted node must not come back.
  add_canvas_node("gone", 5);
  add_canvas_node("live", std::nullopt);
  auto loaded = call("load_canvas_state");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ((*loaded)["items"].size(), 1u);
  EXPECT_EQ((*loaded)["items"][0]["id"], "live");
  // Here recoveredFrom is a fixed word and not a path, since no file was read.
  EXPECT_EQ((*loaded)["recoveredFrom"], "sqlite_canvas_nodes");
}

// ---- the library commands in JSON mode ----

TEST(LegacyStorageLibraryCommands, AnswerFromTheJsonFilesUntilTheDatabaseExists) {
  TestApp app(legacy_and_library_table());
  write_text(app.data_dir() / "mobrel_items.json",
             R"([{"id":"1","name":"Black cat"},{"id":"2","name":"dog"}])");
  write_text(app.data_dir() / "mobrel_folders.json", R"([{"id":"p","name":"P"},{"id":"c","name":"C"}])");

  // The search ignores case: "CAT" finds "Black cat" and not "dog".
  auto listed = app.call("list_assets", {{"options", {{"keyword", "CAT"}}}});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "1");

  // Without the database, upserts are refused with a fixed text, even for an empty list.
  auto refused = app.call("upsert_assets", {{"assets", Json::array()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kJsonReadOnlyUpsertAssets);

  // Moving folders, by contrast, does work on the JSON file, and load_folders has to show the new
  // parent.
  auto moved = app.call("move_folders", {{"options", {{"folderIds", {"c"}}, {"newParentId", "p"}}}});
  ASSERT_TRUE(moved) << moved.error().text();
  auto folders = app.call("load_folders");
  ASSERT_TRUE(folders);
  bool moved_under_p = false;
  // value() gives an empty string for a folder without a parent, where operator[] on a const
  // object would need the key to be there.
  for (const auto& f : *folders) moved_under_p |= f["id"] == "c" && f.value("parentId", "") == "p";
  EXPECT_TRUE(moved_under_p) << folders->dump();
  // None of the commands above may create the database, since its mere existence would switch the
  // app out of JSON mode.
  EXPECT_FALSE(fs::exists(app.data_dir() / "library.db"));
}

}  // namespace
}  // namespace quillory
