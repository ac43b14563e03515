/*
 * Opens library.db files that are old, inconsistent or already up to date and checks what the
 * schema run on opening makes of them. The tests prepare rows through a raw connection or an
 * earlier library connection, close it, and open the library on the same directory. Where a
 * library was already opened in the test, forget_opened_library_databases() comes between closing
 * and reopening. The results are then read with plain SQL, including the texts that one-time
 * migrations leave in the migrations table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/library_schema.h"
#include "support/time.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {
namespace fs = std::filesystem;

// A library written before the canvas v2 step: no canvases or migrations tables, canvas_nodes
// without ids or geometry columns, folders without deleted_at, assets without mobrel_visible.
void build_legacy_library(const fs::path& file) {
  // The raw connection keeps the schema steps away from the file and closes on return, before the
  // test opens the library. Among the nodes, c-2 comes before c-1 and c-1 appears twice, so the
  // test can tell id order from row order, and one canvas per id from one per node.
  auto db = raw_database(file);
  db.exec(R"sql(
    CREATE TABLE libraries (id TEXT PRIMARY KEY, name TEXT, path TEXT, created_at INTEGER,
                            updated_at INTEGER);
    INSERT INTO libraries VALUES ('default', 'Mine', '/old', 5, 6);
    CREATE TABLE assets (id TEXT PRIMARY KEY, library_id TEXT, folder_id TEXT, file_path TEXT,
      file_name TEXT, file_ext TEXT, file_type TEXT, file_size INTEGER, width INTEGER,
      height INTEGER, duration REAL, hash TEXT, quick_hash TEXT, source_url TEXT, note TEXT,
      rating INTEGER, created_at INTEGER, updated_at INTEGER, imported_at INTEGER,
      modified_at INTEGER, deleted_at INTEGER, metadata_json TEXT);
    CREATE TABLE folders (id TEXT PRIMARY KEY, library_id TEXT, parent_id TEXT, name TEXT,
      sort_order INTEGER, created_at INTEGER, updated_at INTEGER, metadata_json TEXT);
    INSERT INTO folders VALUES ('f1', 'default', NULL, 'Trips', 0, 1, 1, '{"id":"f1"}');
    CREATE TABLE canvas_nodes (canvas_id TEXT, x REAL, y REAL, metadata_json TEXT);
    INSERT INTO canvas_nodes VALUES (NULL, 1, 2, '{"n":1}');
    INSERT INTO canvas_nodes VALUES ('  ', 3, 4, '{"n":2}');
    INSERT INTO canvas_nodes VALUES ('c-2', 5, 6, '{"n":3}');
    INSERT INTO canvas_nodes VALUES ('c-1', 7, 8, '{"n":4}');
    INSERT INTO canvas_nodes VALUES ('c-1', 9, 10, '{"n":5}');
  )sql");
  // deleted_at is pasted in as SQL, not as a quoted string: "NULL" becomes a real NULL and "99" a
  // number.
  struct Asset {
    const char* id;
    const char* metadata;
    const char* deleted_at;
  };
  // Glimra failures of the incompatible request format are cleared only without analysis.
  const Asset assets[] = {
      {"clear-live",
       R"({"id":"clear-live","glimraAnalysisFailure":{"message":"错误：异步任务请求格式无效。","attempts":2}})",
       "NULL"},
      {"clear-deleted",
       R"({"id":"clear-deleted","glimraAnalysisFailure":{"message":"异步任务请求格式无效"}})", "99"},
      {"keep-tags",
       R"({"id":"keep-tags","glimraAnalysisFailure":{"message":"异步任务请求格式无效"},"glimraProfile":{"aiTags":["a"]}})",
       "NULL"},
      {"keep-version",
       R"({"id":"keep-version","glimraAnalysisFailure":{"message":"异步任务请求格式无效"},"glimraProfile":{"analysisVersion":2}})",
       "NULL"},
      {"keep-other", R"({"id":"keep-other","glimraAnalysisFailure":{"message":"network down"}})", "NULL"},
      {"plain", R"({"id":"plain"})", "NULL"},
  };
  // Two rows qualify for clearing: clear-live, whose message has extra text around the known
  // phrase, and clear-deleted, which is in the trash. An aiTags entry, an analysisVersion or a
  // different message keeps the failure. All rows start with updated_at 77, so a changed time
  // would show.
  for (const auto& a : assets) {
    db.exec(
        fmt::format("INSERT INTO assets (id, library_id, file_name, updated_at, deleted_at, "
                    "metadata_json) VALUES ('{}', 'default', '{}.png', 77, {}, '{}')",
                    a.id, a.id, a.deleted_at, a.metadata));
  }
}

TEST(SchemaUpgrade, LegacyLibraryIsBroughtUpToDateAndKeepsItsRows) {
  TempDir dir;
  build_legacy_library(dir / "library.db");
  // Read before the open, as the lower bound for the times the upgrade writes.
  int64_t before = now_ms();
  auto conn = open_library_or_die(dir.path());

  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 8);
  // Counts the named indexes over all tables. The automatic ones start with sqlite_ and are left
  // out, so a new idx_ index means raising this number.
  EXPECT_EQ(query_i64(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                      "name LIKE 'idx_%'"),
            57);
  // Added columns: canvas_nodes gets plain TEXT ids, folders deleted_at, assets mobrel_visible.
  EXPECT_EQ(query_rows(conn,
                       "SELECT name, type, pk FROM pragma_table_info('canvas_nodes') "
                       "ORDER BY cid"),
            (std::vector<std::string>{"canvas_id|TEXT|0", "x|REAL|0", "y|REAL|0", "metadata_json|TEXT|0",
                                      "id|TEXT|0", "asset_id|TEXT|0", "width|REAL|0", "height|REAL|0",
                                      "rotation|REAL|0", "z_index|INTEGER|0", "created_at|INTEGER|0",
                                      "updated_at|INTEGER|0", "deleted_at|INTEGER|0"}));
  EXPECT_EQ(query_i64(conn,
                      "SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = "
                      "'deleted_at'"),
            1);
  // This row is older than the column, so the 1 was supplied by the upgrade.
  EXPECT_EQ(query_rows(conn, "SELECT id, mobrel_visible FROM assets WHERE id = 'plain'"),
            (std::vector<std::string>{"plain|1"}));

  // Rows kept; ids filled from rowid; stray nodes moved to "default".
  EXPECT_EQ(
      query_rows(conn,
                 "SELECT id, canvas_id, x, metadata_json FROM canvas_nodes ORDER BY "
                 "rowid"),
      (std::vector<std::string>{"canvas-node-1|default|1.0|{\"n\":1}", "canvas-node-2|default|3.0|{\"n\":2}",
                                "canvas-node-3|c-2|5.0|{\"n\":3}", "canvas-node-4|c-1|7.0|{\"n\":4}",
                                "canvas-node-5|c-1|9.0|{\"n\":5}"}));
  // The existing library row keeps its name and path; the upgrade does not put its own defaults
  // over them.
  EXPECT_EQ(query_rows(conn, "SELECT id, name, path FROM libraries"),
            (std::vector<std::string>{"default|Mine|/old"}));
  EXPECT_EQ(query_rows(conn, "SELECT id, name, deleted_at FROM folders"),
            (std::vector<std::string>{"f1|Trips|NULL"}));

  // Orphan canvas ids get inactive canvases in id order; "default" is the active one.
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, project_id, library_id, name, sort_order, is_active, "
                       "is_snapshot, description FROM canvases ORDER BY sort_order"),
            (std::vector<std::string>{"default|default|default|默认画布|0|1|0|",
                                      "c-1|default|default|画布 c-1|1|0|0|",
                                      "c-2|default|default|画布 c-2|2|0|0|"}));
  // The canvases are created during this open, so none may carry a time from before it.
  EXPECT_EQ(query_i64(conn, fmt::format("SELECT COUNT(*) FROM canvases WHERE created_at < {} OR "
                                        "last_opened_at < {}",
                                        before, before)),
            0);

  // The count takes in all five nodes, the two without a usable canvas id among them.
  EXPECT_EQ(query_text(conn, "SELECT error FROM migrations WHERE id = 'canvas-schema-v2-backup'"),
            "Schema migration is non-destructive; existing canvas_nodes rows observed: 5");
  // The two are clear-live and clear-deleted.
  EXPECT_EQ(query_text(conn,
                       "SELECT error FROM migrations WHERE id = "
                       "'glimra-analysis-request-schema-recovery-v1'"),
            "Cleared incompatible request failures: 2");
  // json_type gives NULL for a path that is absent, so 1 means the failure is still there and 0
  // that it is gone or, as for plain, was never there. The 77 in each row shows that clearing does
  // not count as a change to the asset.
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, json_type(metadata_json, '$.glimraAnalysisFailure') "
                       "IS NOT NULL, updated_at FROM assets ORDER BY id"),
            (std::vector<std::string>{"clear-deleted|0|77", "clear-live|0|77", "keep-other|1|77",
                                      "keep-tags|1|77", "keep-version|1|77", "plain|0|77"}));
}

// The upgrade must be repeatable, since it meets libraries that already went through it.
TEST(SchemaUpgrade, SecondRunChangesNothing) {
  TempDir dir;
  build_legacy_library(dir / "library.db");
  // Takes the schema text and full rows, times included, so a second run that merely stamped a row
  // again would fail too.
  auto snapshot = [&](LibraryConnection& conn) {
    auto out = query_rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    for (const char* table :
         {"libraries", "assets", "folders", "canvases", "canvas_nodes", "migrations", "tags", "thumbnails"}) {
      auto rows = query_rows(conn, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  };
  std::vector<std::string> first;
  {
    auto conn = open_library_or_die(dir.path());
    // Copied out as strings, so it outlives the connection, which closes at the end of this block.
    first = snapshot(conn);
  }
  forget_opened_library_databases();
  auto conn = open_library_or_die(dir.path());
  EXPECT_EQ(snapshot(conn), first);
}

TEST(SchemaUpgrade, OneActiveCanvasIsKept) {
  // active is compared with ids sorted by name and across projects, so the last case lists both P
  // and default. stamped concerns the project 'default' alone.
  struct Case {
    const char* name;
    const char* setup;
    std::vector<std::string> active;  // live canvases with is_active = 1 afterwards
    bool stamped;                     // every live canvas of the project gets updated_at = now
  };
  const Case cases[] = {
      {"two active: the later opened wins",
       "INSERT INTO canvases (id, project_id, library_id, is_active, last_opened_at) VALUES "
       "('A', 'default', 'default', 1, 200), ('B', 'default', 'default', 1, 100); "
       "UPDATE canvases SET is_active = 0 WHERE id = 'default'",
       {"A"},
       true},
      {"equal opening times: the later updated wins, in any library",
       "INSERT INTO canvases (id, project_id, library_id, is_active, last_opened_at) VALUES "
       "('A', 'default', 'other', 1, 5), ('B', 'default', 'default', 1, 5); "
       "UPDATE canvases SET is_active = 0 WHERE id = 'default'; "
       "UPDATE canvases SET updated_at = 2 WHERE id = 'B'",
       {"B"},
       true},
      {"none active: default is activated",
       "INSERT INTO canvases (id, project_id, library_id, is_active) VALUES ('A', 'default', "
       "'default', 0); UPDATE canvases SET is_active = 0",
       {"default"},
       true},
      {"default in the trash: every live canvas stays inactive",
       "INSERT INTO canvases (id, project_id, library_id, is_active) VALUES ('A', 'default', "
       "'default', 0); UPDATE canvases SET is_active = 0, deleted_at = 1 WHERE id = 'default'",
       {},
       true},
      {"one active and another project's: nothing changes",
       "INSERT INTO canvases (id, project_id, library_id, is_active) VALUES ('P', 'proj', "
       "'default', 1)",
       {"P", "default"},
       false},
  };
  // Each case starts from a fresh library, whose open has already made an active "default" canvas.
  // The setups that need other canvases to compete, or none to be active, therefore switch it off
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto conn = open_library_or_die(dir.path());
      conn.exec(c.setup);
      // Brings the update times down to 1, so that a value above 2 after the reopen can only be a
      // new stamp. A 2 set by the setup survives: in the second case both canvases were opened at
      // 5, and B wins with 2 against 1.
      conn.exec("UPDATE canvases SET updated_at = 1 WHERE updated_at IS NULL OR updated_at > 2");
    }
    forget_opened_library_databases();
    auto conn = open_library_or_die(dir.path());
    EXPECT_EQ(query_rows(conn,
                         "SELECT id FROM canvases WHERE deleted_at IS NULL AND "
                         "is_active = 1 ORDER BY id"),
              c.active);
    // Canvases in the trash are not counted. With default trashed, A is the one live canvas, and
    // it is stamped although nothing gets activated.
    int64_t live = query_i64(conn,
                             "SELECT COUNT(*) FROM canvases WHERE project_id = 'default' "
                             "AND deleted_at IS NULL");
    int64_t stamped = query_i64(conn,
                                "SELECT COUNT(*) FROM canvases WHERE project_id = "
                                "'default' AND deleted_at IS NULL AND updated_at > 2");
    // The stamp is all or nothing: when the active canvas has to be settled, the project's other
    // live canvases get the new time too, and otherwise none does.
    EXPECT_EQ(stamped, c.stamped ? live : 0);
  }
}

// The first open finds no assets and records the recovery as done. A row added afterwards is left
// alone, although it has the message and no analysis and would have been cleared in that first
// run.
TEST(SchemaUpgrade, GlimraRecoveryRunsOnce) {
  TempDir dir;
  { auto conn = open_library_or_die(dir.path()); }
  {
    auto raw = raw_database(dir / "library.db");
    raw.exec(R"sql(INSERT INTO assets (id, metadata_json) VALUES ('late',
      '{"glimraAnalysisFailure":{"message":"异步任务请求格式无效"}}'))sql");
  }
  forget_opened_library_databases();
  auto conn = open_library_or_die(dir.path());
  EXPECT_EQ(query_i64(conn,
                      "SELECT json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT "
                      "NULL FROM assets WHERE id = 'late'"),
            1);
  // Still the text of the first run, which had nothing to clear.
  EXPECT_EQ(query_text(conn,
                       "SELECT error FROM migrations WHERE id = "
                       "'glimra-analysis-request-schema-recovery-v1'"),
            "Cleared incompatible request failures: 0");
}

TEST(SchemaUpgrade, BlankNodeIdsAreRepaired) {
  TempDir dir;
  { auto conn = open_library_or_die(dir.path()); }
  {
    // Written past the library connection, because a blank id stands for damage already in the
    // file when it is opened.
    auto raw = raw_database(dir / "library.db");
    raw.exec(
        "INSERT INTO canvas_nodes (id, canvas_id) VALUES ('  ', 'default'), ('kept', "
        "'default')");
  }
  forget_opened_library_databases();
  auto conn = open_library_or_die(dir.path());
  // The new id is built from the row's own rowid, so it is looked up instead of assumed: rowid 1
  // would give canvas-node-1. The row with a proper id keeps it.
  int64_t rowid = query_i64(conn, "SELECT rowid FROM canvas_nodes WHERE id != 'kept'");
  EXPECT_EQ(query_rows(conn, "SELECT id FROM canvas_nodes ORDER BY rowid"),
            (std::vector<std::string>{"canvas-node-" + std::to_string(rowid), "kept"}));
}

// Schema steps run again on each pass, so adding a column has to succeed when the column is
// already there.
TEST(SchemaUpgrade, AddColumnIfMissing) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  conn.exec("CREATE TABLE plain (a TEXT)");
  ASSERT_TRUE(add_column_if_missing(conn, "plain", "b", "INTEGER DEFAULT 3"));
  ASSERT_TRUE(add_column_if_missing(conn, "plain", "b", "INTEGER DEFAULT 3"));  // now a no-op
  // One b with its default shows that the second call added nothing.
  EXPECT_EQ(query_rows(conn, "SELECT name, dflt_value FROM pragma_table_info('plain')"),
            (std::vector<std::string>{"a|NULL", "b|3"}));
  // A quote in the table name reaches the look-up doubled.
  conn.exec("CREATE TABLE \"it's\" (a TEXT)");
  // Column a exists already, so this succeeds only if the look-up finds it; a second ADD COLUMN
  // would be an error.
  EXPECT_TRUE(add_column_if_missing(conn, "it's", "a", "TEXT"));
  // Looking up the columns of an unknown table yields no rows, not an error. The column then
  // counts as missing, and the failure comes from the attempt to add it.
  auto missing = add_column_if_missing(conn, "no_table", "c", "TEXT");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such table: no_table");
}

}  // namespace
}  // namespace quillory::testing
