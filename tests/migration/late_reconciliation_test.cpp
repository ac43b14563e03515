// The late reconciliation: match keys, what it brings over, what it leaves alone.
#include "commands/migration/late_reconciliation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "commands/migration/migration_status.h"
#include "migration/migration_fixtures.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// Checks the pass that compares the JSON files with a library that already exists, adds what is
// missing and files assets that have no folder. The tests create the library, plant rows straight
// into it, write the JSON files, call run_late_json_reconciliation and read the tables back. This
// query reads the run's own record. Its success count covers items newly written, so an item that
// matches an existing row raises the processed count but not that one.
constexpr const char* kReconcileRow =
    "SELECT status, total_count, processed_count, success_count, failed_count, error "
    "FROM migrations WHERE id = 'json-to-sqlite-v2-reconcile'";

// Inserts one asset row with the given columns (NULL for an empty text).
void asset_row(SQLite::Database& db, const std::string& id, const std::string& path, const std::string& hash,
               const std::string& folder, const std::string& library = "default", bool deleted = false) {
  // Parameter 5 fills both the folder_id column and folderId in metadata_json, so the two agree
  // from the start. With an empty folder the JSON key is still present, holding null.
  SQLite::Statement stmt(
      db,
      "INSERT INTO assets (id, library_id, file_path, hash, folder_id, "
      "deleted_at, metadata_json) VALUES (?1, ?2, NULLIF(?3, ''), "
      "NULLIF(?4, ''), NULLIF(?5, ''), ?6, json_object('id', ?1, 'folderId', NULLIF(?5, '')))");
  stmt.bind(1, id);
  stmt.bind(2, library);
  stmt.bind(3, path);
  stmt.bind(4, hash);
  stmt.bind(5, folder);
  if (deleted) {
    // The value only has to be non-null for the row to count as deleted.
    stmt.bind(6, 9);
  } else {
    // Binding with an index and no value binds NULL, which marks a live row.
    stmt.bind(6);
  }
  stmt.exec();
}

TEST(AssetMatchKeys, TrimsLowerCasesAndKeepsKindOrder) {
  // The arguments are path, hash, quick hash and source, and the keys come out in that order, each
  // with its kind in front. Trimming covers the wide space U+3000 and lower-casing covers letters
  // such as Ä, while the slash at the end stays.
  EXPECT_EQ(asset_match_keys(" /Tmp/A.PNG ", "ÄBC", std::nullopt, "\u3000https://X/\u3000"),
            (std::vector<std::string>{"path:/tmp/a.png", "hash:äbc", "source:https://x/"}));
  // A blank text gives no key, just as an absent one does. Otherwise all items with blank paths
  // would match each other.
  EXPECT_EQ(asset_match_keys("  ", std::nullopt, "Q1", ""), (std::vector<std::string>{"quick:q1"}));
  EXPECT_TRUE(asset_match_keys(std::nullopt, std::nullopt, std::nullopt, std::nullopt).empty());

  // A blank text, a number, a missing field and a record that is no object all read as absent; the
  // number 5 is not turned into text.
  Json record = {{"a", " x "}, {"b", "   "}, {"c", 5}};
  EXPECT_EQ(trimmed_text_field(record, "a"), "x");
  EXPECT_FALSE(trimmed_text_field(record, "b"));
  EXPECT_FALSE(trimmed_text_field(record, "c"));
  EXPECT_FALSE(trimmed_text_field(record, "missing"));
  EXPECT_FALSE(trimmed_text_field(Json::array(), "a"));
}

TEST(LateReconciliation, EmptyListsRecordSuccessWithoutBackup) {
  TempDir dir;
  create_library(dir.path());
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"success|0|0|0|0|NULL"}));
  // Equal times show that the record is written with one timestamp for start and finish when there
  // is nothing to do.
  EXPECT_EQ(count_rows(dir.path(),
                       "SELECT COUNT(*) FROM migrations WHERE id = "
                       "'json-to-sqlite-v2-reconcile' AND started_at = finished_at"),
            1);
  EXPECT_FALSE(fs::exists(dir / "json_backups"));
}

TEST(LateReconciliation, MatchesByKeysInOrderAndFillsUnfiledAssets) {
  TempDir dir;
  create_library(dir.path());
  {
    // The block closes this connection before the run opens the library. c-first and d-second
    // share a hash on purpose, and e-gone is deleted.
    auto db = inspect(dir.path());
    asset_row(db, "a-path", "/tmp/a.png", "", "");
    asset_row(db, "b-hash", "", "H1", "");
    asset_row(db, "c-first", "", "H2", "");
    asset_row(db, "d-second", "", "H2", "");
    asset_row(db, "e-gone", "", "HD", "", "default", true);
  }
  write_folders(dir.path(),
                Json::array({legacy_folder("f1", "1"), legacy_folder("f2", "2"), legacy_folder("f3", "3")}));
  write_items(dir.path(), Json::array({
                              {{"url", " /Tmp/A.PNG "}, {"folderId", "f1"}},
                              {{"path", "/tmp/a.png"}, {"hash", "H1"}, {"folderId", "f2"}},
                              {{"hash", "h2"}, {"folderId", "f3"}},
                              {{"id", "e-gone"}, {"folderId", "f1"}},
                              {{"hash", "HD"}, {"folderId", "f2"}},
                              legacy_item("new-one"),
                          }));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // Item 1 reaches a-path through its url, trimmed and lower-cased. Item 2 matches a-path by path
  // before its hash is tried, so b-hash stays unfiled and a-path keeps f1. Item 3 takes the first
  // of the two rows with H2. Items 4 and 5 meet the deleted row, by id and by hash, and neither
  // files it nor adds a new asset.
  EXPECT_EQ(rows(dir.path(),
                 "SELECT id, COALESCE(folder_id, '-'), "
                 "COALESCE(json_extract(metadata_json, '$.folderId'), '-') "
                 "FROM assets ORDER BY id"),
            (std::vector<std::string>{"a-path|f1|f1", "b-hash|-|-", "c-first|f3|f3", "d-second|-|-",
                                      "e-gone|-|-", "new-one|-|-"}));
  // All 6 items are processed, but only 'new-one' is written, so success is 1.
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"success|6|6|1|0|NULL"}));
  EXPECT_EQ(count_rows(dir.path(), "SELECT COUNT(*) FROM folders"), 3);
}

TEST(LateReconciliation, EarlierItemDecidesAndLinksToNowhereAreCleared) {
  TempDir dir;
  create_library(dir.path());
  {
    auto db = inspect(dir.path());
    asset_row(db, "shared", "/p.png", "", "");
    asset_row(db, "lonely", "/q.png", "", "");
  }
  write_folders(dir.path(), Json::array({legacy_folder("first", "1"), legacy_folder("second", "2")}));
  // '/P.png' gives the same key as '/p.png', so the first two items meet in one row and the later
  // folder must not replace the earlier one.
  write_items(dir.path(), Json::array({{{"path", "/p.png"}, {"folderId", "first"}},
                                       {{"path", "/P.png"}, {"folderId", "second"}},
                                       {{"path", "/q.png"}, {"folderId", "nowhere"}}}));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // The planted metadata held a JSON null, for which json_type would return the text 'null'. The
  // NULL expected for 'lonely' means that the key itself is gone after the link to an unknown
  // folder was cleared.
  EXPECT_EQ(rows(dir.path(),
                 "SELECT id, COALESCE(folder_id, '-'), "
                 "json_type(metadata_json, '$.folderId') FROM assets ORDER BY id"),
            (std::vector<std::string>{"lonely|-|NULL", "shared|first|text"}));
}

TEST(LateReconciliation, UnlinksOnlyDefaultAssetsOfFoldersWithNoRow) {
  TempDir dir;
  create_library(dir.path());
  {
    auto db = inspect(dir.path());
    // A deleted folder still has a row, and that is enough to keep the links to it.
    db.exec("INSERT INTO folders (id, library_id, name, deleted_at) VALUES ('trashed', 'default', 'T', 5)");
    asset_row(db, "in-trashed", "/1.png", "", "trashed");
    asset_row(db, "other-library", "/2.png", "", "nowhere", "other");
    asset_row(db, "orphan", "/3.png", "", "nowhere");
  }
  write_items(dir.path(), Json::array({legacy_item("in-trashed")}));
  write_folders(dir.path(), Json::array({legacy_folder("trashed", "T")}));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // Only 'orphan' loses its link: its folder has no row and it belongs to the default library.
  // 'other-library' names the same unknown folder and is left alone.
  EXPECT_EQ(rows(dir.path(), "SELECT id, COALESCE(folder_id, '-') FROM assets ORDER BY id"),
            (std::vector<std::string>{"in-trashed|trashed", "orphan|-", "other-library|nowhere"}));
  // The soft-deleted folder is not written again.
  EXPECT_EQ(rows(dir.path(), "SELECT id, deleted_at FROM folders"), (std::vector<std::string>{"trashed|5"}));
}

TEST(LateReconciliation, RefusedItemsAreLoggedAndTheRunSucceeds) {
  TempDir dir;
  create_library(dir.path());
  // Without an id or any key, this item can neither be matched nor written.
  write_items(dir.path(), Json::array({{{"name", "no id, no keys"}},
                                       legacy_item("ok"),
                                       legacy_item("trashed", {{"deletedAt", 77}})}));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // The run ends as a success despite the refused item, which shows only in the failed count. The
  // deleted item counts as written.
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"success|3|3|2|1|NULL"}));
  EXPECT_EQ(rows(dir.path(), "SELECT id, deleted_at FROM assets ORDER BY id"),
            (std::vector<std::string>{"ok|NULL", "trashed|77"}));
  auto errors = rows(dir.path(), "SELECT id, file_path, reason FROM import_errors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("reconcile-error-")) << errors[0];
  // The position counts from one, and the empty part between the two bars is the missing file
  // path.
  EXPECT_TRUE(errors[0].ends_with("-1||asset missing id")) << errors[0];

  // The next run meets the same item and still succeeds.
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // 'ok' and 'trashed' now have rows, so nothing is written and success is 0, while the refused
  // item is counted again.
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"success|3|3|0|1|NULL"}));
}

TEST(LateReconciliation, MissingFoldersArePositionedAmongThemselves) {
  TempDir dir;
  create_library(dir.path());
  exec_sql(dir.path(), "INSERT INTO folders (id, library_id, name) VALUES ('known', 'default', 'K')");
  write_folders(dir.path(), Json::array({legacy_folder("known", "K"), legacy_folder("m1", "1"),
                                         Json{{"id", "  "}}, Json{{"name", "x"}}, legacy_folder("m2", "2")}));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // Positions count only the folders that are written. 'known' and the two entries without an id
  // are left out first, so m2 gets 1 although it is fifth in the file. The full import numbers by
  // place in the file instead.
  EXPECT_EQ(rows(dir.path(), "SELECT id, COALESCE(sort_order, '-') FROM folders ORDER BY id"),
            (std::vector<std::string>{"known|-", "m1|0", "m2|1"}));
}

TEST(LateReconciliation, DeletedFoldersStayDeleted) {
  TempDir dir;
  create_library(dir.path());
  Json gone = legacy_folder("gone", "G");
  gone["deletedAt"] = 1234;
  write_folders(dir.path(), Json::array({legacy_folder("live", "L"), gone}));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  EXPECT_EQ(rows(dir.path(), "SELECT id, COALESCE(deleted_at, '-') FROM folders ORDER BY id"),
            (std::vector<std::string>{"gone|1234", "live|-"}));
}

TEST(LateReconciliation, WritesMissingItemsInBatches) {
  TempDir dir;
  create_library(dir.path());
  write_items(dir.path(), legacy_items(230));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));
  // Total, processed and success agree, so no item is lost or counted twice where one batch ends
  // and the next begins.
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"success|230|230|230|0|NULL"}));
  EXPECT_EQ(count_rows(dir.path(), "SELECT COUNT(*) FROM assets"), 230);
}

TEST(LateReconciliation, FailureIsRecordedWithItsText) {
  TempDir dir;
  create_library(dir.path());
  // The trigger makes the folder step fail, which ends the whole run, unlike a refused item.
  exec_sql(dir.path(),
           "CREATE TRIGGER no_folders BEFORE INSERT ON folders "
           "BEGIN SELECT RAISE(ABORT, 'folders are frozen'); END");
  write_items(dir.path(), legacy_items(2));
  write_folders(dir.path(), Json::array({legacy_folder("f1", "1")}));
  auto run = run_late_json_reconciliation(dir.path());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "folders are frozen");
  // Nothing counts as processed and both items count as failed, although the error came from a
  // folder. The trigger's text is kept in the record.
  EXPECT_EQ(rows(dir.path(), kReconcileRow), (std::vector<std::string>{"failed|2|0|0|2|folders are frozen"}));
}

TEST(LateReconciliation, KeepsOnlyTheNewestBackupsOfItsOwn) {
  TempDir dir;
  create_library(dir.path());
  // Seven old backups and the one from this run make eight. Five are kept, so 1, 2 and 3 have to
  // go.
  for (int i = 1; i <= 7; ++i)
    fs::create_directories(dir / "json_backups" / ("reconcile_" + std::to_string(i)));
  fs::create_directories(dir / "json_backups/migration_1");
  write_items(dir.path(), legacy_items(1));
  ASSERT_TRUE(run_late_json_reconciliation(dir.path()));

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "json_backups")) {
    names.insert(entry.path().filename().string());
  }
  std::set<std::string> old_ones;
  for (const auto& name : names) {
    // 'migration_1' is exactly as long as 'reconcile_1', so the length picks out all planted
    // folders and leaves the new backup, whose name is longer.
    if (name.size() == std::string("reconcile_1").size()) old_ones.insert(name);
  }
  EXPECT_EQ(old_ones, (std::set<std::string>{"migration_1", "reconcile_4", "reconcile_5", "reconcile_6",
                                             "reconcile_7"}));
  // Five reconcile folders and the migration folder, which has another prefix and does not count
  // towards the limit.
  ASSERT_EQ(names.size(), 6u);
  // The new backup holds the database and the item file.
  fs::path newest;
  for (const auto& name : names) {
    if (!old_ones.contains(name)) newest = dir / "json_backups" / name;
  }
  EXPECT_TRUE(newest.filename().string().starts_with("reconcile_")) << newest;
  EXPECT_TRUE(fs::exists(newest / "library.db"));
  EXPECT_TRUE(fs::exists(newest / "mobrel_items.json"));
}

}  // namespace
}  // namespace quillory::migration
