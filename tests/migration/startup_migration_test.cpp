// ensure_sqlite_asset_library: the outcome of every kind of start, row by row.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/migration/migration_status.h"
#include "migration/migration_fixtures.h"
#include "repositories/asset_records.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// Each recorded migration comes back as one "id:status:total" string. A migration with no row
// gives no string, so comparing the whole vector also checks which rows are absent. Ordering by id
// fixes the sequence the expected vectors below rely on.
constexpr const char* kRowStatuses =
    "SELECT id || ':' || status || ':' || total_count FROM migrations WHERE id IN "
    "('json-to-sqlite-v1', 'json-to-sqlite-v2-reconcile', 'canvas-only-asset-visibility-v2', "
    "'embedded-asset-sources-to-files-v1') ORDER BY id";

// Writes the asset straight into the database and records no migration, which gives the state of a
// library whose assets are live while its first import is unknown. The ASSERT ends only this
// helper on failure; the calling test goes on.
void add_live_asset(const fs::path& dir, const std::string& id) {
  auto conn = open_library_or_die(dir);
  ASSERT_TRUE(write_asset_row(conn, legacy_item(id), 1000));
}

// Leaves a first import marked as a success with all counts at zero and no asset row. That is the
// one combination in these tests where the import counts as done but nothing is live. The progress
// columns are ensured before the row is written.
void write_first_import_done(const fs::path& dir) {
  auto conn = open_library_or_die(dir);
  ASSERT_TRUE(ensure_migration_progress_columns(conn));
  ASSERT_TRUE(
      upsert_migration_row(conn, {kFirstImport, "success", {0, 0, 0, 0}, std::nullopt, std::nullopt, 1, 1}));
}

// The content "json" in the mode file forces JSON mode. The database and two items are in place
// beforehand, so the zero counts show that the start imported nothing and recorded nothing. The
// mode file must survive, or the next start would no longer be forced.
TEST(EnsureSqliteAssetLibrary, ForcedJsonModeOnlyReports) {
  TestApp app;
  create_library(app.data_dir());
  write_items(app.data_dir(), legacy_items(2));
  write_text(app.data_dir() / "library_storage_mode.txt", "json");
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "json");
  EXPECT_EQ((*reply)["jsonModeForced"], true);
  EXPECT_EQ(rows(app.data_dir(), kRowStatuses).size(), 0u);
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(mode_file_exists(app.data_dir()));
}

// With no JSON files to move, all four migrations are still recorded as successes with a total of
// 0.
TEST(EnsureSqliteAssetLibrary, FreshInstallationRecordsEverythingDone) {
  TestApp app;
  write_text(app.data_dir() / "library_storage_mode.txt", "sqlite");  // not forcing
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ(rows(app.data_dir(), kRowStatuses),
            (std::vector<std::string>{
                "canvas-only-asset-visibility-v2:success:0", "embedded-asset-sources-to-files-v1:success:0",
                "json-to-sqlite-v1:success:0", "json-to-sqlite-v2-reconcile:success:0"}));
  // A mode file that does not force JSON is removed by the successful start.
  EXPECT_FALSE(mode_file_exists(app.data_dir()));
}

TEST(EnsureSqliteAssetLibrary, FirstStartMovesTheJsonLibrary) {
  TestApp app;
  write_items(app.data_dir(), legacy_items(3));
  write_folders(app.data_dir(), Json::array({legacy_folder("f1", "Refs")}));
  // The node wraps its item by id. It must end as one row of the canvas named "default", which is
  // where the JSON canvas goes.
  write_canvas(app.data_dir(), {{"items", Json::array({{{"id", "n1"}, {"item", {{"id", "item-0"}}}}})}});
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ((*reply)["successCount"], 3);
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"), 3);
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = 'default'"), 1);
  // The reconciliation records a total of 3 although the first import has just brought the same
  // three items: its total counts what it looked at, not what it added. The embedded repair found
  // no source to convert, hence 0.
  EXPECT_EQ(rows(app.data_dir(), kRowStatuses),
            (std::vector<std::string>{
                "canvas-only-asset-visibility-v2:success:3", "embedded-asset-sources-to-files-v1:success:0",
                "json-to-sqlite-v1:success:3", "json-to-sqlite-v2-reconcile:success:3"}));
}

// Live assets stand in for a missing first import record: the start records that import as done
// instead of running it, then lets the reconciliation compare the JSON file with the database.
// Here a1 is in both, a2 only in the database and "late" only in the file.
TEST(EnsureSqliteAssetLibrary, LiveAssetsWithoutFirstImportRowAreRecordedAndReconciled) {
  TestApp app;
  add_live_asset(app.data_dir(), "a1");
  add_live_asset(app.data_dir(), "a2");
  write_items(app.data_dir(), Json::array({legacy_item("a1"), legacy_item("late")}));
  write_text(app.data_dir() / "library_storage_mode.txt", "other");
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ(rows(app.data_dir(),
                 "SELECT status, total_count, success_count FROM migrations "
                 "WHERE id = 'json-to-sqlite-v1'"),
            (std::vector<std::string>{"success|2|2"}));
  // The reconciliation brought the item saved after the first import.
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM assets WHERE id = 'late'"), 1);
  // The file lists two items, but a1 is already in the database, so the success count is 1: only
  // "late" was brought over.
  EXPECT_EQ(rows(app.data_dir(),
                 "SELECT status, success_count FROM migrations "
                 "WHERE id = 'json-to-sqlite-v2-reconcile'"),
            (std::vector<std::string>{"success|1"}));
  EXPECT_FALSE(mode_file_exists(app.data_dir()));
}

// A broken folders file stops the reconciliation. Because an asset is live, the library is usable
// as it is, so the start succeeds and the failure goes to stderr, which is why the call is wrapped
// in a capture.
TEST(EnsureSqliteAssetLibrary, FailingReconciliationIsOnlyLoggedWhenAssetsAreLive) {
  TestApp app;
  add_live_asset(app.data_dir(), "a1");
  write_items(app.data_dir(), Json::array({legacy_item("a1")}));
  write_text(app.data_dir() / "mobrel_folders.json", "{not json");
  ::testing::internal::CaptureStderr();
  auto reply = app.call("ensure_sqlite_asset_library");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(log.find("[MobrelMigration] late JSON reconciliation will retry on next startup: "),
            std::string::npos)
      << log;
  // The failed reconciliation leaves no row, not even a failed one. A row marked as done here
  // would keep the next start from trying again.
  EXPECT_EQ(count_rows(app.data_dir(),
                       "SELECT COUNT(*) FROM migrations WHERE id = "
                       "'json-to-sqlite-v2-reconcile'"),
            0);
}

// The counterpart of the previous case: the first import is recorded but no asset is live, so a
// failing reconciliation fails the whole start. Going on would show the user an empty library
// while the items sit in an unreadable file.
TEST(EnsureSqliteAssetLibrary, ImportedButEmptyLibraryReconcilesAndFailsWithIt) {
  TestApp app;
  write_first_import_done(app.data_dir());
  write_text(app.data_dir() / "mobrel_items.json", "[broken");
  write_text(app.data_dir() / "library_storage_mode.txt", "keep me");
  auto failed = app.call("ensure_sqlite_asset_library");
  ASSERT_FALSE(failed);
  // The parser's position in the file reaches the caller as part of the error text.
  EXPECT_NE(failed.error().find("line 1"), std::string::npos) << failed.error();
  EXPECT_EQ(read_text(app.data_dir() / "library_storage_mode.txt"), "keep me");

  // Replacing the broken file is enough to recover: the second start on the same directory
  // reconciles and brings "later". On this path the mode file is left alone even after success,
  // unlike in the tests that start without a recorded first import.
  write_items(app.data_dir(), Json::array({legacy_item("later")}));
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM assets WHERE id = 'later'"), 1);
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ(read_text(app.data_dir() / "library_storage_mode.txt"), "keep me");
}

// With a live asset, an unreadable items file does not fail the start. The work that needs the
// file is put off, while the work that needs only the database is done and recorded.
TEST(EnsureSqliteAssetLibrary, UnreadableItemsFileOnLiveDatabaseOnlyDelaysTheCanvasRepair) {
  TestApp app;
  add_live_asset(app.data_dir(), "a1");
  write_text(app.data_dir() / "mobrel_items.json", "[broken");
  ::testing::internal::CaptureStderr();
  auto reply = app.call("ensure_sqlite_asset_library");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(log.find("[MobrelMigration] canvas-only visibility repair will retry: "), std::string::npos)
      << log;
  // Neither the canvas visibility repair nor the reconciliation has a row, so both are still open.
  // The first import's total of 1 can only come from the live asset, as the items file could not
  // be parsed.
  auto statuses = rows(app.data_dir(), kRowStatuses);
  EXPECT_EQ(statuses, (std::vector<std::string>{"embedded-asset-sources-to-files-v1:success:0",
                                                "json-to-sqlite-v1:success:1"}));
}

// The same broken file, but with no asset in the database to fall back on, so the start fails. No
// first import row may remain, since it would make a later start take the import as begun or done.
TEST(EnsureSqliteAssetLibrary, UnreadableItemsFileBeforeFirstImportFails) {
  TestApp app;
  write_text(app.data_dir() / "mobrel_items.json", "[broken");
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM migrations WHERE id = 'json-to-sqlite-v1'"), 0);
}

// A "running" row outweighs the live assets: the start must not take the 100 assets present as
// proof of a complete import, or 150 items and the canvas would be left behind.
TEST(EnsureSqliteAssetLibrary, AnInterruptedFirstImportIsFinishedCanvasIncluded) {
  TestApp app;
  const auto dir = app.data_dir();
  write_items(dir, legacy_items(250));
  write_canvas(dir, Json{{"items", Json::array({Json{{"id", "node-1"}, {"x", 1}, {"y", 2}},
                                                Json{{"id", "node-2"}, {"x", 3}, {"y", 4}}})}});
  {
    // What a run cut short after its first batch leaves: some assets, a running row.
    auto conn = open_library_or_die(dir);
    ASSERT_TRUE(ensure_migration_progress_columns(conn));
    // These 100 items are also in the file of 250, so the resumed import meets them again. The
    // final count of 250, not 350, shows that they are not duplicated.
    Json items = legacy_items(100);
    for (const auto& item : items) ASSERT_TRUE(write_asset_row(conn, item, 1000));
    ASSERT_TRUE(upsert_migration_row(
        conn, {kFirstImport, "running", {250, 100, 100, 0}, std::nullopt, std::nullopt, 1, std::nullopt}));
  }
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ((*reply)["totalCount"], 250);
  // The items written before the interruption count as successes too, giving 250 and not the 150
  // that were still to do.
  EXPECT_EQ((*reply)["successCount"], 250);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL"), 250);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = 'default'"), 2);
  EXPECT_EQ(rows(dir, "SELECT status || ':' || success_count FROM migrations WHERE id = 'json-to-sqlite-v1'"),
            (std::vector<std::string>{"success:250"}));
}

// The 200000 open brackets would exhaust the stack if the parser recursed into each. It stops at
// its depth limit instead, on the 128th bracket, which is column 128 of the only line. The second
// round shows that a failed start leaves nothing behind that changes the next result.
TEST(EnsureSqliteAssetLibrary, DeeplyNestedItemsFileFailsTheStartWithoutCrashing) {
  TestApp app;
  write_text(app.data_dir() / "mobrel_items.json", std::string(200000, '['));
  for (int start = 0; start < 2; ++start) {
    auto reply = app.call("ensure_sqlite_asset_library");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "recursion limit exceeded at line 1 column 128");
  }
}

// The asset carries its image inside its path as a data URL, which the repair has to move into a
// file. A plain file named "uploads" takes the place of the folder, so the repair fails while the
// start itself succeeds.
TEST(EnsureSqliteAssetLibrary, FailedEmbeddedRepairRunsAgainNextStart) {
  TestApp app;
  {
    auto conn = open_library_or_die(app.data_dir());
    ASSERT_TRUE(write_asset_row(conn, legacy_item("e1", {{"path", "data:image/png;base64,SGVsbG8="}}), 1000));
  }
  write_text(app.data_dir() / "uploads", "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  auto first = app.call("ensure_sqlite_asset_library");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(log.find("[MobrelMigration] embedded asset source repair will retry: "), std::string::npos)
      << log;
  const char* repair_rows =
      "SELECT COUNT(*) FROM migrations WHERE id = "
      "'embedded-asset-sources-to-files-v1'";
  EXPECT_EQ(count_rows(app.data_dir(), repair_rows), 0);

  // Removing the obstacle lets the second start finish the repair. It records one asset handled,
  // and no path with a data URL remains.
  fs::remove(app.data_dir() / "uploads");
  auto second = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(rows(app.data_dir(),
                 "SELECT status, total_count FROM migrations WHERE id = "
                 "'embedded-asset-sources-to-files-v1'"),
            (std::vector<std::string>{"success|1"}));
  EXPECT_EQ(count_rows(app.data_dir(),
                       "SELECT COUNT(*) FROM assets WHERE json_extract("
                       "metadata_json, '$.path') LIKE 'data:%'"),
            0);
}

TEST(EnsureSqliteAssetLibrary, ARollbackOfAMigratedLibraryForcesJsonAndLeavesTheDatabaseAsItWas) {
  // The page answers a start that failed for good with rollback_to_json_mode: JSON mode stays
  // forced at the next start, and the rows stay in the database for a later migration.
  TestApp app;
  write_items(app.data_dir(), legacy_items(2));
  ASSERT_TRUE(app.call("ensure_sqlite_asset_library"));
  // The rename exists only in the database, while the JSON file keeps the old name. Finding
  // "renamed" at the end therefore shows that neither the rollback nor the forced start rewrote
  // the row from the file.
  exec_sql(app.data_dir(),
           "UPDATE assets SET metadata_json = json_set(metadata_json, "
           "'$.name', 'renamed'), updated_at = 5000 WHERE id = 'item-0'");
  auto rollback = app.call("rollback_to_json_mode");
  ASSERT_TRUE(rollback) << rollback.error();
  EXPECT_EQ((*rollback)["mode"], "json");
  EXPECT_EQ((*rollback)["jsonModeForced"], true);
  auto next = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["mode"], "json");
  EXPECT_EQ(rows(app.data_dir(),
                 "SELECT json_extract(metadata_json, '$.name') FROM assets "
                 "WHERE id = 'item-0'"),
            (std::vector<std::string>{"renamed"}));
}

}  // namespace
}  // namespace quillory::migration
