// The schema as a list of steps: order, first error, and a step added to an existing library.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/library_schema.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {

// Every schema object but `skip`, and the rows of the tables the steps write to.
std::vector<std::string> library_state(LibraryConnection& conn, const std::string& skip = "") {
  // Comparing tbl_name as well drops what belongs to the skipped table, such as the automatic
  // index of its primary key. Such an index has NULL as its sql, which would turn the whole joined
  // text into NULL without COALESCE.
  std::vector<std::string> state = query_rows(
      conn,
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "WHERE name != '" +
          skip + "' AND tbl_name != '" + skip + "' ORDER BY type, name");
  for (const char* sql : {"SELECT * FROM libraries", "SELECT * FROM migrations ORDER BY id",
                          "SELECT * FROM canvases ORDER BY id", "SELECT * FROM folders ORDER BY id",
                          "SELECT * FROM asset_change_origin", "PRAGMA user_version"}) {
    // The statement goes in front of each row, so equal rows of two tables stay distinguishable in
    // the list.
    for (auto& row : query_rows(conn, sql)) state.push_back(std::string(sql) + ": " + row);
  }
  return state;
}

TEST(SchemaSteps, TheLibraryStepsInTheirOrder) {
  std::vector<std::string> names;
  // The names are compared as one list, so adding, dropping or moving a step fails here until the
  // expectation follows.
  for (const SchemaStep& step : library_schema_steps()) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{"library", "canvas", "folders", "assets", "imports", "chat",
                                             "asset query aids"}));
}

TEST(SchemaSteps, RunInOrderAndStopAtTheFirstError) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  std::vector<std::string> ran;
  // The steps log their names into ran before doing their work, so a step that fails still shows
  // up as started.
  const std::vector<SchemaStep> steps = {
      {"first",
       [&](LibraryConnection& c) -> Status {
         ran.push_back("first");
         return sqlite_try([&] { c.exec("CREATE TABLE IF NOT EXISTS step_a (x)"); });
       }},
      {"second",
       [&](LibraryConnection& c) -> Status {
         ran.push_back("second");
         return sqlite_try([&] { c.exec("INSERT INTO no_such_table VALUES (1)"); });
       }},
      {"third",
       [&](LibraryConnection&) -> Status {
         ran.push_back("third");
         return {};
       }},
  };
  Status st = apply_schema_steps(conn, steps);
  ASSERT_FALSE(st);
  // SQLite's own text, as before the steps: no step name in front.
  EXPECT_EQ(st.error().text(), "no such table: no_such_table");
  // "third" is absent because the error of "second" ended the run.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // What ran stays done.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'step_a'"), 1);
}

TEST(SchemaSteps, AStepAddedToAnExistingLibraryAppliesOnceAndChangesNothingElse) {
  TempDir dir;
  {
    // The first connection closes with this block, leaving a file with a folder row in it, so the
    // step below meets a library already in use.
    auto conn = open_library_or_die(dir.path());
    conn.exec(
        "INSERT INTO folders (id, library_id, name, sort_order, metadata_json) "
        "VALUES ('f1', 'default', 'Trips', 0, '{\"id\":\"f1\"}')");
  }
  auto conn = open_library_or_die(dir.path());
  // Taken after the second open, so a difference found later can come only from the two runs of
  // the list below.
  const std::vector<std::string> before = library_state(conn);

  int runs = 0;
  // This is a copy; the extra step does not reach the library's own list.
  std::vector<SchemaStep> steps = library_schema_steps();
  steps.push_back({"notes", [&](LibraryConnection& c) -> Status {
                     ++runs;
                     return sqlite_try([&] {
                       // A step runs each time the list does, so it has to tolerate its own
                       // earlier work. On the second run the table exists and the key 'welcome' is
                       // taken, which leaves one row after two runs.
                       c.exec("CREATE TABLE IF NOT EXISTS step_notes (id TEXT PRIMARY KEY, text TEXT)");
                       c.exec("INSERT OR IGNORE INTO step_notes VALUES ('welcome', 'hello')");
                     });
                   }});
  // The next open of another process runs the whole list again: the step is then a no-op.
  ASSERT_TRUE(apply_schema_steps(conn, steps));
  ASSERT_TRUE(apply_schema_steps(conn, steps));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(query_rows(conn, "SELECT * FROM step_notes"), (std::vector<std::string>{"welcome|hello"}));
  EXPECT_EQ(library_state(conn, "step_notes"), before);
}

TEST(SchemaSteps, TheFoldersColumnsComeFromOneList) {
  TempDir dir;
  // A folders table of an older file: no deleted_at, and a column of its own.
  {
    // The raw connection must be closed before the library is opened, hence the block.
    auto db = raw_database(dir / "library.db");
    db.exec(
        "CREATE TABLE folders (id TEXT PRIMARY KEY, library_id TEXT, parent_id TEXT, name TEXT, "
        "sort_order INTEGER, created_at INTEGER, updated_at INTEGER, metadata_json TEXT, extra TEXT)");
  }
  auto old_file = open_library_or_die(dir.path());
  TempDir fresh_dir;
  auto fresh = open_library_or_die(fresh_dir.path());
  // Sorted by name because an added column lands at the end of an old table: deleted_at follows
  // extra there, but stands before metadata_json in a fresh one.
  const std::string columns =
      "SELECT name || ' ' || type || ' ' || pk FROM pragma_table_info('folders') ORDER BY name";
  // The old file should have the fresh columns plus its own extra, which is sorted into its place
  // by name.
  std::vector<std::string> expected = query_rows(fresh, columns);
  expected.insert(expected.begin(), "extra TEXT 0");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(query_rows(old_file, columns), expected);
  EXPECT_EQ(
      query_text(fresh, "SELECT sql FROM sqlite_master WHERE name = 'folders'"),
      "CREATE TABLE folders (\n  id TEXT PRIMARY KEY,\n  library_id TEXT,\n  parent_id TEXT,\n  name TEXT,\n"
      "  sort_order INTEGER,\n  created_at INTEGER,\n  updated_at INTEGER,\n  deleted_at INTEGER,\n"
      "  metadata_json TEXT\n)");
  // An index on deleted_at can be created only once the column exists, so this also shows that the
  // old table got its column first.
  EXPECT_EQ(query_i64(old_file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_folders_deleted_at'"),
            1);
}

}  // namespace
}  // namespace quillory::testing
