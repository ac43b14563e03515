// The status record, the migration rows with their progress columns, and the two synchronous
// commands.
#include "commands/migration/migration_status.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "migration/migration_fixtures.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// Runs once without and once with a mode file. Only jsonModeForced may differ between the two,
// since a library without a database is in JSON mode either way.
TEST(MigrationStatus, WithoutDatabaseReportsJsonAndCreatesNothing) {
  for (bool with_mode_file : {false, true}) {
    TestApp app;
    if (with_mode_file) write_text(app.data_dir() / "library_storage_mode.txt", "json");
    auto reply = app.call("get_migration_status");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["mode"], "json");
    EXPECT_EQ((*reply)["status"], "not_started");
    EXPECT_EQ((*reply)["databaseExists"], false);
    EXPECT_EQ((*reply)["jsonModeForced"], with_mode_file);
    EXPECT_EQ((*reply)["totalCount"], 0);
    EXPECT_TRUE((*reply)["startedAt"].is_null());
    // Asking for the status must not create the database as a side effect of opening it.
    EXPECT_FALSE(fs::exists(app.data_dir() / "library.db"));
  }
}

TEST(MigrationStatus, FreshDatabaseIsSchemaReadyWithKeysInOrder) {
  TestApp app;
  create_library(app.data_dir());
  auto reply = app.call("get_migration_status");
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  // Comparing vectors checks the order as well as the names, so moving a key in the reply fails
  // here even if every value is right.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mode", "databasePath", "databaseExists", "jsonModeForced", "status",
                                      "totalCount", "processedCount", "successCount", "failedCount",
                                      "currentFile", "error", "startedAt", "finishedAt"}));
  EXPECT_EQ((*reply)["mode"], "sqlite");
  EXPECT_EQ((*reply)["status"], "schema_ready");
  EXPECT_EQ((*reply)["databasePath"], (app.data_dir() / "library.db").string());
  EXPECT_EQ((*reply)["databaseExists"], true);
  EXPECT_TRUE((*reply)["finishedAt"].is_null());
}

// Goes through three states of the migrations table: a failed first import alone, the same with a
// successful reconciliation beside it, and both successful. The reconciliation row is reported
// only in the last state.
TEST(MigrationStatus, ReconciliationRowWinsOverASucceededImportAndNullCountsReadZero) {
  TempDir dir;
  create_library(dir.path());
  {
    auto conn = open_library_or_die(dir.path());
    ASSERT_TRUE(ensure_migration_progress_columns(conn));
    // The four counts are total, processed, succeeded and failed, so 8 of the 9 items failed here.
    ASSERT_TRUE(
        upsert_migration_row(conn, {kFirstImport, "failed", {9, 9, 1, 8}, std::nullopt, "boom", 10, 20}));
  }
  auto only_first = read_migration_status(dir.path());
  ASSERT_TRUE(only_first);
  EXPECT_EQ(only_first->status, "failed");
  EXPECT_EQ(only_first->counts.failed, 8);
  EXPECT_EQ(only_first->error, "boom");

  // A row written by an older version, before the progress columns existed.
  exec_sql(dir.path(),
           "INSERT INTO migrations (id, version, name, status, started_at, finished_at, error) "
           "VALUES ('json-to-sqlite-v2-reconcile', 2, 'x', 'success', 30, 40, NULL)");
  // While the first import stays failed, its row speaks: no success is reported.
  auto first_failed = read_migration_status(dir.path());
  ASSERT_TRUE(first_failed);
  EXPECT_EQ(first_failed->status, "failed");
  EXPECT_EQ(first_failed->error, "boom");
  {
    // The same id is written again, which turns the failed first import into a success without
    // adding a second row for it.
    auto conn = open_library_or_die(dir.path());
    ASSERT_TRUE(
        upsert_migration_row(conn, {kFirstImport, "success", {9, 9, 9, 0}, std::nullopt, std::nullopt, 10, 20}));
  }
  auto both = read_migration_status(dir.path());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, "success");
  // The first import's row has a total of 9, so a zero can only come from the reconciliation row,
  // whose progress columns were left NULL by the insert above. The times 30 and 40 identify the
  // same row.
  EXPECT_EQ(both->counts.total, 0);
  EXPECT_EQ(both->counts.failed, 0);
  EXPECT_EQ(both->started_at, 30);
  EXPECT_EQ(both->finished_at, 40);
  EXPECT_FALSE(both->error);
}

TEST(MigrationStatus, ModeFileContentDecidesForcing) {
  // Case and surrounding white space are ignored, but the word must match as a whole: "json1" does
  // not force JSON mode.
  const std::pair<const char*, bool> cases[] = {{"json", true},   {"JSON\n", true},  {"  Json ", true},
                                                {"json1", false}, {"sqlite", false}, {"", false}};
  for (const auto& [content, forced] : cases) {
    TempDir dir;
    // The database has to exist, because without one the mode would be "json" whatever the file
    // says.
    create_library(dir.path());
    write_text(dir / "library_storage_mode.txt", content);
    auto status = read_migration_status(dir.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->json_mode_forced, forced) << content;
    EXPECT_EQ(status->mode, forced ? "json" : "sqlite") << content;
  }
}

TEST(MigrationRows, UpsertReplacesEveryColumnAndFailureReturnsTheMessage) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  ASSERT_TRUE(ensure_migration_progress_columns(conn));
  std::string text = record_migration_failure(conn, {5, 3, 2, 1}, 100, "it broke");
  EXPECT_EQ(text, "it broke");
  // The row joined with '|' shows each count in its own column. The finish time is only tested for
  // presence, since the caller passes a start time (100) but no finish time.
  EXPECT_EQ(query_text(conn,
                       "SELECT status, total_count, processed_count, success_count, "
                       "failed_count, error, started_at, finished_at IS NOT NULL "
                       "FROM migrations WHERE id = 'json-to-sqlite-v1'"),
            "failed|5|3|2|1|it broke|100|1");
  auto succeeded = migration_succeeded(conn, kFirstImport.id);
  // Two separate answers: the lookup itself worked, and the value it returned says that the import
  // has not succeeded.
  ASSERT_TRUE(succeeded);
  EXPECT_FALSE(*succeeded);

  ASSERT_TRUE(upsert_migration_row(
      conn, {kFirstImport, "success", {5, 5, 5, 0}, std::nullopt, std::nullopt, 200, 300}));
  // The 1 in the second place means that the error is NULL again. An upsert that kept old values
  // for empty fields would leave "it broke" on a successful row.
  EXPECT_EQ(query_text(conn,
                       "SELECT status, error IS NULL, started_at, finished_at "
                       "FROM migrations WHERE id = 'json-to-sqlite-v1'"),
            "success|1|200|300");
  EXPECT_TRUE(*migration_succeeded(conn, kFirstImport.id));
}

TEST(ProgressColumns, AddsOnlyTheMissingOnes) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  // Two of the five columns are added by hand, and not in their usual sequence, so the function
  // has to check each column by name and cannot stop at the first one it finds.
  conn.exec("ALTER TABLE migrations ADD COLUMN total_count INTEGER");
  conn.exec("ALTER TABLE migrations ADD COLUMN current_file TEXT");
  ASSERT_TRUE(ensure_migration_progress_columns(conn));
  const char* columns =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM "
      "pragma_table_info('migrations') ORDER BY cid)";
  // SQLite appends new columns at the end. The two added by hand therefore come first, followed by
  // the three that were missing.
  const std::string expected =
      "id,version,name,status,started_at,finished_at,error,total_count,current_file,"
      "processed_count,success_count,failed_count";
  EXPECT_EQ(query_text(conn, columns), expected);
  // The second call finds all the columns present and must succeed without changing the table.
  ASSERT_TRUE(ensure_migration_progress_columns(conn));
  EXPECT_EQ(query_text(conn, columns), expected);
}

// Adds the column from a second connection while the first is preparing its own ALTER TABLE,
// as a second command doing the same at the same moment would.
struct RaceState {
  fs::path db;
  // Limits the callback to one added column, and afterwards tells the test that the race really
  // took place.
  bool done = false;
};

// SQLite calls an authorizer while it prepares a statement, before the statement runs. That is the
// gap in which the second connection can add the column first.
int add_column_meanwhile(void* state, int action, const char*, const char*, const char*, const char*) {
  auto* race = static_cast<RaceState*>(state);
  if (action == SQLITE_ALTER_TABLE && !race->done) {
    race->done = true;
    auto other = raw_database(race->db);
    other.exec("ALTER TABLE migrations ADD COLUMN total_count INTEGER");
  }
  // SQLITE_OK lets the first connection's statement continue, so it meets the new column by itself
  // and is not refused here.
  return SQLITE_OK;
}

TEST(ProgressColumns, AColumnAddedMeanwhileCountsAsAdded) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  RaceState race{dir / "library.db"};
  sqlite3_set_authorizer(conn.handle(), add_column_meanwhile, &race);
  auto added = ensure_migration_progress_columns(conn);
  // The callback is removed before any ASSERT can end the test. The state is declared after the
  // connection and so destroyed before it, which would leave the connection holding a pointer to a
  // dead object.
  sqlite3_set_authorizer(conn.handle(), nullptr, nullptr);
  // Without this check the test would also pass if the callback had never seen an ALTER TABLE.
  ASSERT_TRUE(race.done);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(query_i64(conn,
                      "SELECT COUNT(*) FROM pragma_table_info('migrations') WHERE name IN "
                      "('total_count', 'processed_count', 'success_count', "
                      "'failed_count', 'current_file')"),
            5);
}

// Each block has an application and data folder of its own, so the mode file written in one cannot
// influence the next.
TEST(RollbackToJsonMode, ForcesJsonModeAndTouchesNothingElse) {
  {
    TestApp app;  // no database yet
    auto reply = app.call("rollback_to_json_mode");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["mode"], "json");
    EXPECT_EQ((*reply)["jsonModeForced"], true);
    EXPECT_EQ(read_text(app.data_dir() / "library_storage_mode.txt"), "json");
  }
  {
    TestApp app;  // database, first import failed
    {
      // The inner scope closes this connection before the command runs, so the command meets a
      // database that nobody else has open.
      auto conn = open_library_or_die(app.data_dir());
      ASSERT_TRUE(ensure_migration_progress_columns(conn));
      record_migration_failure(conn, {1, 1, 0, 1}, 1, "failed before");
    }
    auto reply = app.call("rollback_to_json_mode");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["mode"], "json");
    EXPECT_TRUE(mode_file_exists(app.data_dir()));
    // The record of the failed import must survive the switch, so its error can still be read
    // afterwards.
    EXPECT_EQ(count_rows(app.data_dir(), "SELECT COUNT(*) FROM migrations WHERE status = 'failed'"), 1);
  }
  {
    TestApp app;  // migrated library: the mode file is written, the database left as it was
    {
      auto conn = open_library_or_die(app.data_dir());
      ASSERT_TRUE(ensure_migration_progress_columns(conn));
      ASSERT_TRUE(upsert_migration_row(
          conn, {kFirstImport, "success", {2, 2, 2, 0}, std::nullopt, std::nullopt, 1, 2}));
    }
    auto reply = app.call("rollback_to_json_mode");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["mode"], "json");
    EXPECT_EQ((*reply)["jsonModeForced"], true);
    EXPECT_EQ(read_text(app.data_dir() / "library_storage_mode.txt"), "json");
    // The count and the finish time are part of the condition, so a row that was rewritten with
    // the same status but new values would give 0.
    EXPECT_EQ(count_rows(app.data_dir(),
                         "SELECT COUNT(*) FROM migrations WHERE id = 'json-to-sqlite-v1' AND status = 'success' "
                         "AND success_count = 2 AND finished_at = 2"),
              1);
  }
  {
    TestApp app;  // a database that cannot be opened answers nothing: JSON mode, file untouched
    // A SQLite file starts with a fixed header. These 8192 bytes do not have it, so SQLite will
    // not accept the file as a database.
    const std::string garbage(8192, 'x');
    write_text(app.data_dir() / "library.db", garbage);
    auto reply = app.call("rollback_to_json_mode");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["mode"], "json");
    EXPECT_EQ((*reply)["jsonModeForced"], true);
    EXPECT_EQ(read_text(app.data_dir() / "library_storage_mode.txt"), "json");
    EXPECT_EQ(read_text(app.data_dir() / "library.db"), garbage);
    // The mode file also has to hold at the next start: the command answers with JSON mode and no
    // error, although the database is still unreadable.
    auto started = app.call("ensure_sqlite_asset_library");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["mode"], "json");
  }
}

}  // namespace
}  // namespace quillory::migration
