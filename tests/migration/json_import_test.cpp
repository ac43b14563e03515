// migrate_json_to_sqlite: the whole run, its refusals and logs, its check, and re-imports.
#include "commands/migration/json_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "migration/migration_fixtures.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// Runs the import of the legacy JSON files into the SQLite library and reads the outcome back from
// the database, the mode file and the backup folder. Most tests write the JSON files, call the
// command through TestApp and compare rows as text joined with '|'; two call the folder and canvas
// writers directly. Triggers and rows that a test plants must be in the database before the call,
// and the re-import tests need a first successful run before they change either side. This query
// gives the run's own record as status, total, processed, success and failed.
constexpr const char* kFirstRow =
    "SELECT status, total_count, processed_count, success_count, failed_count FROM migrations "
    "WHERE id = 'json-to-sqlite-v1'";

// Passing the error code makes a missing json_backups folder an empty list instead of an
// exception. The order is whatever the directory gives, so callers check that there is exactly one
// folder before they use the first.
std::vector<fs::path> backup_folders(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / "json_backups", ec)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

TEST(JsonToSqliteMigration, MovesItemsFoldersAndCanvasAndBacksUpFirst) {
  TestApp app;
  const auto dir = app.data_dir();
  create_library(dir);
  // This row marks the state before the run. The backup copy must contain it and no assets, which
  // holds only if the copy is taken before the first item is written.
  exec_sql(dir, "INSERT INTO tags (id, name) VALUES ('before-run', 'x')");
  Json items = legacy_items(4);
  items[1]["folderId"] = "f1";
  items[2]["remarks"] = Json::array({"#sky"});
  write_items(dir, items);
  write_folders(dir, Json::array({legacy_folder("f1", "Refs"), legacy_folder("f2", "More")}));
  // Both nodes name items that are in the item list, so both must end up with an asset_id.
  write_canvas(dir, {{"items", Json::array({{{"id", "n1"}, {"item", {{"id", "item-0"}}}},
                                            {{"id", "n2"}, {"item", {{"id", "item-3"}}}}})}});

  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ(
      count_rows(dir, "SELECT COUNT(*) FROM assets WHERE library_id = 'default' AND deleted_at IS NULL"), 4);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets WHERE id = 'item-1' AND folder_id = 'f1'"), 1);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_tags WHERE asset_id = 'item-2'"), 1);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM folders WHERE library_id = 'default'"), 2);
  EXPECT_EQ(
      count_rows(dir,
                 "SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = 'default' AND asset_id IS NOT NULL"),
      2);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM libraries WHERE id = 'default'"), 1);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM import_logs"), 0);
  EXPECT_EQ(rows(dir, kFirstRow), (std::vector<std::string>{"success|4|4|4|0"}));
  // The one command also leaves a finished reconciliation record, with the same four items as its
  // success count.
  EXPECT_EQ(
      rows(dir, "SELECT status, success_count FROM migrations WHERE id = 'json-to-sqlite-v2-reconcile'"),
      (std::vector<std::string>{"success|4"}));

  auto backups = backup_folders(dir, "migration_");
  ASSERT_EQ(backups.size(), 1u);
  for (const char* name : {"mobrel_items.json", "mobrel_folders.json", "mobrel_canvas.json"}) {
    EXPECT_EQ(read_text(backups[0] / name), read_text(dir / name)) << name;
  }
  // The database copy holds the state before the run.
  auto copy = raw_database(backups[0] / "library.db");
  EXPECT_EQ(query_i64(copy, "SELECT COUNT(*) FROM tags WHERE id = 'before-run'"), 1);
  EXPECT_EQ(query_i64(copy, "SELECT COUNT(*) FROM assets"), 0);
}

TEST(JsonToSqliteMigration, RefusedItemsAreLoggedAndKeepJsonMode) {
  TestApp app;
  const auto dir = app.data_dir();
  Json items = legacy_items(5);
  // Index 2 loses its id but keeps a path, so the error row has a file path to show.
  items[2] = {{"path", "/pics/no-id.png"}, {"name", "no id"}};
  write_items(dir, items);

  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "migration preserved JSON mode because 1 assets failed to import");
  // A failed first import writes the mode file with 'json', while the four good items stay in the
  // database.
  EXPECT_EQ(read_text(dir / "library_storage_mode.txt"), "json");
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets"), 4);
  auto logs = rows(dir, "SELECT id, status, total_count, failed_count FROM import_logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("migration-error-")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with("|migration|5|0")) << logs[0];
  auto errors = rows(dir, "SELECT id, import_log_id, file_path, reason FROM import_errors");
  ASSERT_EQ(errors.size(), 1u);
  // The log id is the text before the first '|'. Error ids add the item's position counted from
  // one, so the item at index 2 gets '-3'.
  std::string log_id = logs[0].substr(0, logs[0].find('|'));
  EXPECT_EQ(errors[0], log_id + "-3|" + log_id + "|/pics/no-id.png|asset missing id");
  // Processed counts refused items too: 4 written and 1 refused make 5.
  EXPECT_EQ(rows(dir, kFirstRow), (std::vector<std::string>{"failed|5|5|4|1"}));
  auto status = app.call("get_migration_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["error"], "migration preserved JSON mode because 1 assets failed to import");
}

TEST(JsonToSqliteMigration, ARefusedItemLeavesNoHalfWrittenRows) {
  TestApp app;
  const auto dir = app.data_dir();
  create_library(dir);
  // The asset row goes in, then its tag link is refused.
  exec_sql(dir,
           "CREATE TRIGGER refuse_tag BEFORE INSERT ON asset_tags WHEN NEW.asset_id = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'tag link refused'); END");
  // The two plain items come first and must survive. Only the writes of 'bad' may be undone.
  Json items = legacy_items(2);
  items.push_back(legacy_item("bad", {{"remarks", Json::array({"#tag"})}}));
  write_items(dir, items);

  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_FALSE(reply);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets WHERE id = 'bad'"), 0);
  // The tag row itself must go as well, not just the refused link, so everything written for one
  // item is undone together.
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM tags"), 0);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets"), 2);
  // The text raised by the trigger arrives unchanged as the reason.
  EXPECT_EQ(rows(dir, "SELECT reason FROM import_errors"), (std::vector<std::string>{"tag link refused"}));
}

TEST(JsonToSqliteMigration, FoldersWithoutIdOrRepeatedIdAreSkippedNotFatal) {
  TestApp app;
  const auto dir = app.data_dir();
  write_items(dir, legacy_items(1));
  write_folders(
      dir, Json::array({legacy_folder("f1", "First"), Json{{"name", "no id"}}, legacy_folder(" f1 ", "Again"),
                        Json{{"id", "   "}}, legacy_folder("f2", "Second")}));

  // The second run finds f1 and f2 already in the database. That must not count as a repeated id:
  // duplicates are judged within the file, so each run reports the same three entries.
  for (int run = 0; run < 2; ++run) {
    auto reply = app.call("migrate_json_to_sqlite");
    ASSERT_TRUE(reply) << run << ": " << reply.error().text();
    EXPECT_EQ((*reply)["status"], "success");
  }
  // Skipped entries still use up their position. f2 is the fifth entry, so its sort_order is 4 and
  // not 1, and ' f1 ' is trimmed before it is compared, so the first f1 keeps its name.
  EXPECT_EQ(rows(dir, "SELECT id, name, sort_order FROM folders ORDER BY id"),
            (std::vector<std::string>{"f1|First|0", "f2|Second|4"}));
  // The ids begin with a log id that differs from run to run, so the query cuts them off at
  // '-folder-'. What remains is the entry's position counted from one.
  auto reasons = rows(dir,
                      "SELECT substr(id, instr(id, '-folder-')), reason FROM import_errors "
                      "ORDER BY created_at, id");
  ASSERT_EQ(reasons.size(), 6u);  // three per run
  EXPECT_EQ(reasons[0], "-folder-2|folder missing id");
  EXPECT_EQ(reasons[1], "-folder-3|duplicate folder id: f1");
  EXPECT_EQ(reasons[2], "-folder-4|folder missing id");
  // A successful run leaves no mode file behind; the failed runs above leave one that says 'json'.
  EXPECT_FALSE(mode_file_exists(dir));
}

TEST(JsonToSqliteMigration, FolderRowColumns) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  // The first record has padded texts and a whole-number time, the second a fractional time and no
  // name, the third a time given as text plus a library and a sort order of its own.
  const Json folders[] = {
      {{"id", " spaced "}, {"name", " Named "}, {"parentId", " p1 "}, {"createdAt", 42}},
      {{"id", "frac"}, {"createdAt", 1.5}},
      {{"id", "text-time"}, {"createdAt", "7"}, {"libraryId", "elsewhere"}, {"sortOrder", 99}},
  };
  // The index is the sort order and 777 the current time. Only the integer 42 is taken as
  // createdAt; 1.5 and "7" both fall back to 777. The record's own libraryId and sortOrder are
  // ignored, and the id column is trimmed while metadata_json keeps ' spaced ' as it was.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_folder_row(conn, folders[i], i, 777));
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, library_id, parent_id, name, sort_order, created_at, "
                       "updated_at, json_extract(metadata_json, '$.id') FROM folders ORDER BY sort_order"),
            (std::vector<std::string>{"spaced|default|p1|Named|0|42|777| spaced ",
                                      "frac|default|NULL|Folder|1|777|777|frac",
                                      "text-time|default|NULL|Folder|2|777|777|text-time"}));
  // A missing id, a number, a blank text and a value that is no object at all are refused with the
  // same message, so callers need to handle one case only.
  for (const Json& bad : {Json{{"name", "x"}}, Json{{"id", 3}}, Json{{"id", " "}}, Json("f")}) {
    auto refused = write_folder_row(conn, bad, 0, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "folder missing id");
  }
}

TEST(JsonToSqliteMigration, CanvasItemsTakeTheirStackingOrder) {
  struct Case {
    Json canvas;
    std::vector<std::string> nodes;
  };
  // An integer zIndex wins, as in c with 7 over 4. In a, 2.5 is not an integer, so z_index 4 is
  // used, and b has neither and gets 0. A missing, empty or mistyped list gives no nodes and is no
  // failure.
  const Case cases[] = {
      {{{"items", Json::array({{{"id", "a"}, {"zIndex", 2.5}, {"z_index", 4}},
                               {{"id", "b"}},
                               {{"id", "c"}, {"zIndex", 7}, {"z_index", 4}}})}},
       {"a|4", "b|0", "c|7"}},
      {{{"items", Json::array()}}, {}},
      {{{"items", "not a list"}}, {}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) {
    // Each case has a library of its own, otherwise nodes from an earlier case would show up in
    // the next result.
    TempDir dir;
    auto conn = open_library_or_die(dir.path());
    ASSERT_TRUE(import_legacy_canvas_items(conn, c.canvas, 5));
    EXPECT_EQ(query_rows(conn, "SELECT id, z_index FROM canvas_nodes ORDER BY id"), c.nodes)
        << dump_json(c.canvas);
  }
}

TEST(JsonToSqliteMigration, UnreadableCanvasAndEmptyListsStillSucceed) {
  TestApp app;
  const auto dir = app.data_dir();
  // Only a canvas that does not parse is present, with no item or folder file. The run treats all
  // three as empty and still succeeds with a total of 0.
  write_text(dir / "mobrel_canvas.json", "{oops");
  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ((*reply)["totalCount"], 0);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM canvas_nodes"), 0);
  auto backups = backup_folders(dir, "migration_");
  ASSERT_EQ(backups.size(), 1u);
  // The backup takes the canvas file although it cannot be parsed.
  EXPECT_TRUE(fs::exists(backups[0] / "mobrel_canvas.json"));
}

TEST(JsonToSqliteMigration, ProgressRowAfterEveryBatch) {
  TestApp app;
  const auto dir = app.data_dir();
  {
    // The triggers below read NEW.processed_count, so that column must exist before they fire. The
    // block closes this connection before the triggers are created over another one.
    auto conn = open_library_or_die(dir);
    ASSERT_TRUE(ensure_migration_progress_columns(conn));
  }
  exec_sql(dir,
           "CREATE TABLE progress_seen (status TEXT, processed INTEGER);"
           "CREATE TRIGGER seen_insert AFTER INSERT ON migrations WHEN NEW.id = 'json-to-sqlite-v1' "
           "BEGIN INSERT INTO progress_seen VALUES (NEW.status, NEW.processed_count); END;"
           "CREATE TRIGGER seen_update AFTER UPDATE ON migrations WHEN NEW.id = 'json-to-sqlite-v1' "
           "BEGIN INSERT INTO progress_seen VALUES (NEW.status, NEW.processed_count); END;");
  write_items(dir, legacy_items(250));
  ASSERT_TRUE(app.call("migrate_json_to_sqlite"));
  // Batches hold 100 items, so 250 give steps at 100, 200 and 250. The closing update repeats 250
  // with the final status. Each write to the record adds a row here, so a write too many or too
  // few changes the list.
  EXPECT_EQ(
      rows(dir, "SELECT status, processed FROM progress_seen ORDER BY rowid"),
      (std::vector<std::string>{"running|0", "running|100", "running|200", "running|250", "success|250"}));
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets"), 250);
}

TEST(JsonToSqliteMigration, ValidationCountsRowsNotTheStatus) {
  TestApp app;
  const auto dir = app.data_dir();
  create_library(dir);
  // A row that lands outside the default library is not counted.
  exec_sql(dir,
           "CREATE TRIGGER elsewhere AFTER INSERT ON assets WHEN NEW.id = 'ghost' "
           "BEGIN UPDATE assets SET library_id = 'other' WHERE id = NEW.id; END");
  // Both items are written without an error, but the trigger moves 'ghost' to another library at
  // once. The default library then holds 1 of the 2 expected assets.
  write_items(dir, Json::array({legacy_item("real"), legacy_item("ghost")}));
  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "validation failed: sqlite assets 1, expected at least 2; folders 0, expected at least 0");
  EXPECT_EQ(read_text(dir / "library_storage_mode.txt"), "json");
  // Success stays 2 and failed stays 0, because no item was refused. The status comes from the
  // check that follows the import, not from these counts.
  EXPECT_EQ(rows(dir, kFirstRow), (std::vector<std::string>{"failed|2|2|2|0"}));
}

TEST(JsonToSqliteMigration, ReimportKeepsNewerAndDeletedRows) {
  TestApp app;
  const auto dir = app.data_dir();
  Json items = Json::array(
      {legacy_item("kept-deleted"), legacy_item("edited"), legacy_item("stale"), legacy_item("json-newer")});
  write_items(dir, items);
  write_folders(dir, Json::array({legacy_folder("f1", "Gone"), legacy_folder("f2", "Renamed")}));
  // This run puts every record in the database, so the next one meets existing rows and has to
  // decide which side wins.
  ASSERT_TRUE(app.call("migrate_json_to_sqlite"));

  // Later work in the database.
  exec_sql(dir,
           "UPDATE assets SET deleted_at = 2000 WHERE id = 'kept-deleted';"
           "UPDATE assets SET updated_at = 3000, metadata_json = json_set(metadata_json, "
           "'$.name', 'db name') WHERE id = 'edited';"
           "UPDATE folders SET deleted_at = 2000 WHERE id = 'f1';"
           "UPDATE folders SET name = 'db folder' WHERE id = 'f2';");
  // Later saves of the JSON files: one item really is newer; two new ones, one deleted.
  items[3]["updatedAt"] = 9000;
  // The new name is how the test sees that the item with the higher updatedAt replaced its row.
  items[3]["name"] = "json name";
  items.push_back(legacy_item("added"));
  items.push_back(legacy_item("added-deleted", {{"deletedAt", 4000}}));
  write_items(dir, items);

  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_TRUE(reply) << reply.error().text();
  // The deleted row stays deleted though its JSON item is live, and 'edited' keeps the database
  // name because its row is newer. 'json-newer' takes the JSON name, and 'added-deleted' arrives
  // with its deletion time.
  EXPECT_EQ(rows(dir, "SELECT id, deleted_at, json_extract(metadata_json, '$.name') FROM assets ORDER BY id"),
            (std::vector<std::string>{"added|NULL|added.png", "added-deleted|4000|added-deleted.png",
                                      "edited|NULL|db name", "json-newer|NULL|json name",
                                      "kept-deleted|2000|kept-deleted.png", "stale|NULL|stale.png"}));
  // Folders that have a row are left alone: f1 stays deleted, and f2 keeps the database name
  // although the file still says 'Renamed'.
  EXPECT_EQ(rows(dir, "SELECT id, deleted_at, name FROM folders ORDER BY id"),
            (std::vector<std::string>{"f1|2000|Gone", "f2|NULL|db folder"}));
}

TEST(JsonToSqliteMigration, DeletedJsonRecordsArriveDeleted) {
  TestApp app;
  const auto dir = app.data_dir();
  write_items(dir, Json::array({legacy_item("live"), legacy_item("trashed", {{"deletedAt", 1500}})}));
  write_folders(dir, Json::array({legacy_folder("f-live", "A"),
                                  Json{{"id", "f-trashed"}, {"name", "B"}, {"deletedAt", 1600}}}));
  // Success here also means that records which arrive deleted do not make the closing check fail.
  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(rows(dir, "SELECT id, deleted_at FROM assets ORDER BY id"),
            (std::vector<std::string>{"live|NULL", "trashed|1500"}));
  EXPECT_EQ(rows(dir, "SELECT id, deleted_at FROM folders ORDER BY id"),
            (std::vector<std::string>{"f-live|NULL", "f-trashed|1600"}));
}

TEST(JsonToSqliteMigration, FailedReimportLeavesAMigratedLibraryInTheDatabase) {
  TestApp app;
  const auto dir = app.data_dir();
  write_items(dir, legacy_items(2));
  // This success is what makes the library count as migrated. A later failure must then not send
  // it back to JSON mode.
  ASSERT_TRUE(app.call("migrate_json_to_sqlite"));
  Json items = legacy_items(2);
  items.push_back(Json{{"name", "no id"}});
  write_items(dir, items);
  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "migration preserved SQLite mode because 1 assets failed to import");
  // No mode file is written this time, unlike after a failed first import, so the library goes on
  // reading from the database.
  EXPECT_FALSE(mode_file_exists(dir));
  auto status = app.call("get_migration_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["mode"], "sqlite");
  EXPECT_EQ((*status)["status"], "failed");  // not the earlier reconciliation's success
  EXPECT_EQ((*status)["failedCount"], 1);
}

TEST(JsonToSqliteMigration, ReimportKeepsCanvasNodesOfTheDatabase) {
  TestApp app;
  const auto dir = app.data_dir();
  write_items(dir, legacy_items(1));
  write_canvas(dir, {{"items", Json::array({{{"id", "n1"}, {"x", 1}}, {{"id", "n2"}, {"x", 2}}})}});
  ASSERT_TRUE(app.call("migrate_json_to_sqlite"));
  // The huge updated_at puts n1 ahead of the time of the second run. n2 is deleted in the database
  // only, while the file still lists it.
  exec_sql(dir,
           "UPDATE canvas_nodes SET x = 50, updated_at = 99999999999999 WHERE id = 'n1';"
           "UPDATE canvas_nodes SET deleted_at = 7 WHERE id = 'n2';");
  write_canvas(
      dir, {{"items",
             Json::array({{{"id", "n1"}, {"x", 1}}, {{"id", "n2"}, {"x", 2}}, {{"id", "n3"}, {"x", 3}}})}});
  ASSERT_TRUE(app.call("migrate_json_to_sqlite"));
  // Only n3 is new and gets written. n1 keeps x = 50 against the file's 1, and n2 stays deleted.
  EXPECT_EQ(rows(dir, "SELECT id, x, deleted_at FROM canvas_nodes ORDER BY id"),
            (std::vector<std::string>{"n1|50.0|NULL", "n2|2.0|7", "n3|3.0|NULL"}));
}

}  // namespace
}  // namespace quillory::migration
