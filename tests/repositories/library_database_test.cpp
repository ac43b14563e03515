/*
 * Opens library folders in fresh temporary directories and checks what is left on disk and in
 * SQLite: the schema, the connection settings, the one-time safety backup, the write-ahead log and
 * the connections kept for reuse. The expected schema is held as text tables, and two describe
 * helpers render the live schema into the same text for comparison. Opened files and closed
 * connections are remembered between opens in the process, so every test works in its own
 * directory. Inner braces matter throughout: they decide when a connection closes, and with it
 * what the next open finds.
 */
#include "repositories/library_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "repositories/asset_search_keeper.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/library_schema.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {
namespace fs = std::filesystem;

// asset_counts, tag_counts, asset_analysis_counts, assets_fts (with the search index's own three
// tables and its term list) and asset_search_pending are the query aids.
const std::vector<std::string> kTables = {
    "asset_analysis_counts", "asset_change_origin", "asset_changes", "asset_counts",     "asset_search_pending", "asset_tags",         "assets",        "assets_fts",     "assets_fts_config",
    "assets_fts_data",  "assets_fts_idx",     "assets_fts_terms", "canvas_nodes", "canvases",
    "chat_attachments", "chat_conversations", "chat_messages", "chat_summaries", "chat_title_search",
    "chat_title_search_config", "chat_title_search_content", "chat_title_search_data",
    "chat_title_search_docsize", "chat_title_search_idx", "chat_tool_calls",
    "folders",          "import_errors",      "import_logs",   "libraries",      "migrations",
    "tag_counts",       "tags",               "thumbnails"};

// index -> "table: columns" (expressions as <expr>, descending columns marked DESC)
const std::vector<std::pair<std::string, std::string>> kIndexes = {
    {"idx_asset_tags_asset_id", "asset_tags: asset_id"},
    {"idx_asset_tags_tag_id", "asset_tags: tag_id"},
    {"idx_assets_created_at", "assets: created_at"},
    {"idx_assets_deleted_at", "assets: deleted_at"},
    {"idx_assets_file_name", "assets: file_name"},
    {"idx_assets_file_path", "assets: file_path"},
    {"idx_assets_file_size", "assets: file_size"},
    {"idx_assets_file_type", "assets: file_type"},
    {"idx_assets_folder_id", "assets: folder_id"},
    {"idx_assets_hash", "assets: hash"},
    {"idx_assets_imported_at", "assets: imported_at"},
    {"idx_assets_library_deleted_created", "assets: library_id,deleted_at,created_at DESC,id DESC"},
    {"idx_assets_library_deleted_created_asc_order",
     "assets: library_id,deleted_at,created_at,id,file_type,mobrel_visible"},
    {"idx_assets_library_deleted_imported_order",
     "assets: library_id,deleted_at,imported_at,id,file_type,mobrel_visible"},
    {"idx_assets_library_deleted_name_order",
     "assets: library_id,deleted_at,file_name,id,file_type,mobrel_visible"},
    {"idx_assets_library_deleted_order",
     "assets: library_id,deleted_at,created_at DESC,imported_at DESC,id DESC,file_type,mobrel_visible"},
    {"idx_assets_library_deleted_size_order",
     "assets: library_id,deleted_at,file_size,id,file_type,mobrel_visible"},
    {"idx_assets_library_deleted_updated_order",
     "assets: library_id,deleted_at,updated_at,id,file_type,mobrel_visible"},
    {"idx_assets_library_folder_deleted_created",
     "assets: library_id,folder_id,deleted_at,created_at DESC,id DESC"},
    {"idx_assets_library_folder_key_created",
     "assets: library_id,deleted_at,<expr>,created_at DESC,imported_at DESC,id "
     "DESC,file_type,mobrel_visible"},
    {"idx_assets_library_id", "assets: library_id"},
    {"idx_assets_library_mobrel_deleted_created",
     "assets: library_id,mobrel_visible,deleted_at,created_at DESC,id DESC"},
    {"idx_assets_library_quick_access_updated",
     "assets: library_id,<expr>,deleted_at,updated_at DESC,id DESC,mobrel_visible"},
    {"idx_assets_library_rating_deleted_created",
     "assets: library_id,rating,deleted_at,created_at DESC,id DESC"},
    {"idx_assets_library_type_analysis",
     "assets: library_id,file_type,deleted_at,<expr>,<expr>,updated_at,id"},
    {"idx_assets_library_type_deleted_created",
     "assets: library_id,file_type,deleted_at,created_at DESC,id DESC"},
    {"idx_assets_quick_hash", "assets: quick_hash"},
    {"idx_assets_updated_at", "assets: updated_at"},
    {"idx_canvas_nodes_asset_id", "canvas_nodes: asset_id"},
    {"idx_canvas_nodes_canvas_id", "canvas_nodes: canvas_id"},
    {"idx_canvas_nodes_canvas_xy", "canvas_nodes: canvas_id,x,y"},
    {"idx_canvas_nodes_deleted_at", "canvas_nodes: deleted_at"},
    {"idx_canvas_nodes_x", "canvas_nodes: x"},
    {"idx_canvas_nodes_xy", "canvas_nodes: x,y"},
    {"idx_canvas_nodes_y", "canvas_nodes: y"},
    {"idx_canvases_deleted_at", "canvases: deleted_at"},
    {"idx_canvases_is_active", "canvases: is_active"},
    {"idx_canvases_library_id", "canvases: library_id"},
    {"idx_canvases_project_id", "canvases: project_id"},
    {"idx_canvases_scope_deleted_opened",
     "canvases: project_id,library_id,deleted_at,last_opened_at,updated_at"},
    {"idx_canvases_scope_deleted_sort", "canvases: project_id,library_id,deleted_at,sort_order,created_at"},
    {"idx_canvases_sort_order", "canvases: sort_order"},
    {"idx_canvases_updated_at", "canvases: updated_at"},
    {"idx_chat_attachments_message_id", "chat_attachments: message_id,created_at"},
    {"idx_chat_conversations_title", "chat_conversations: title"},
    {"idx_chat_conversations_updated_at", "chat_conversations: archived,updated_at DESC,id DESC"},
    {"idx_chat_messages_conversation_created", "chat_messages: conversation_id,created_at DESC,id DESC"},
    {"idx_chat_tool_calls_message_id", "chat_tool_calls: message_id,created_at"},
    {"idx_chat_tool_calls_status", "chat_tool_calls: status,created_at DESC"},
    {"idx_folders_deleted_at", "folders: deleted_at"},
    {"idx_folders_library_id", "folders: library_id"},
    {"idx_folders_parent_id", "folders: parent_id"},
    {"idx_tags_library_id", "tags: library_id"},
    {"idx_tags_name", "tags: name"},
    {"idx_thumbnails_asset_id", "thumbnails: asset_id"},
    {"idx_thumbnails_size", "thumbnails: size"},
    {"idx_thumbnails_source_modified_at", "thumbnails: source_modified_at"},
};

// table -> "name TYPE [NOT NULL] [DEFAULT x] [PK n]" per column, in order
const std::vector<std::pair<std::string, std::string>> kColumns = {
    {"libraries", "id TEXT PK1,name TEXT,path TEXT,created_at INTEGER,updated_at INTEGER"},
    {"assets",
     "id TEXT PK1,library_id TEXT,folder_id TEXT,file_path TEXT,file_name TEXT,file_ext TEXT,"
     "file_type TEXT,file_size INTEGER,width INTEGER,height INTEGER,duration REAL,hash TEXT,"
     "quick_hash TEXT,source_url TEXT,note TEXT,rating INTEGER,created_at INTEGER,"
     "updated_at INTEGER,imported_at INTEGER,modified_at INTEGER,deleted_at INTEGER,"
     "mobrel_visible INTEGER NOT NULL DEFAULT 1,metadata_json TEXT"},
    {"folders",
     "id TEXT PK1,library_id TEXT,parent_id TEXT,name TEXT,sort_order INTEGER,"
     "created_at INTEGER,updated_at INTEGER,deleted_at INTEGER,metadata_json TEXT"},
    {"tags", "id TEXT PK1,library_id TEXT,name TEXT,color TEXT,created_at INTEGER,updated_at INTEGER"},
    {"asset_tags", "asset_id TEXT PK1,tag_id TEXT PK2"},
    {"thumbnails",
     "id TEXT PK1,asset_id TEXT,size INTEGER,path TEXT,width INTEGER,height INTEGER,format TEXT,"
     "file_size INTEGER,created_at INTEGER,source_modified_at INTEGER"},
    {"canvases",
     "id TEXT PK1,project_id TEXT,library_id TEXT,name TEXT,description TEXT,"
     "thumbnail_path TEXT,sort_order INTEGER,is_active INTEGER,is_snapshot INTEGER,"
     "source_canvas_id TEXT,created_at INTEGER,updated_at INTEGER,last_opened_at INTEGER,"
     "deleted_at INTEGER"},
    {"canvas_nodes",
     "id TEXT PK1,canvas_id TEXT,asset_id TEXT,x REAL,y REAL,width REAL,height REAL,"
     "rotation REAL,z_index INTEGER,created_at INTEGER,updated_at INTEGER,deleted_at INTEGER,"
     "metadata_json TEXT"},
    {"import_logs",
     "id TEXT PK1,library_id TEXT,status TEXT,total_count INTEGER,success_count INTEGER,"
     "skipped_count INTEGER,failed_count INTEGER,started_at INTEGER,finished_at INTEGER"},
    {"import_errors", "id TEXT PK1,import_log_id TEXT,file_path TEXT,reason TEXT,created_at INTEGER"},
    {"chat_conversations",
     "id TEXT PK1,title TEXT NOT NULL,model TEXT NOT NULL,created_at INTEGER NOT NULL,"
     "updated_at INTEGER NOT NULL,archived INTEGER NOT NULL DEFAULT 0"},
    {"chat_messages",
     "id TEXT PK1,conversation_id TEXT NOT NULL,role TEXT NOT NULL,"
     "content TEXT NOT NULL DEFAULT '',status TEXT NOT NULL,created_at INTEGER NOT NULL"},
    {"chat_attachments",
     "id TEXT PK1,message_id TEXT NOT NULL,type TEXT NOT NULL,path TEXT NOT NULL,"
     "thumbnail_path TEXT,mime_type TEXT,metadata_json TEXT,created_at INTEGER NOT NULL"},
    {"chat_tool_calls",
     "id TEXT PK1,message_id TEXT NOT NULL,tool_name TEXT NOT NULL,"
     "arguments_json TEXT NOT NULL DEFAULT '{}',result_json TEXT,status TEXT NOT NULL,"
     "created_at INTEGER NOT NULL,completed_at INTEGER"},
    {"chat_summaries",
     "conversation_id TEXT PK1,summary TEXT NOT NULL,through_message_id TEXT,"
     "updated_at INTEGER NOT NULL"},
    {"migrations",
     "id TEXT PK1,version INTEGER,name TEXT,status TEXT,started_at INTEGER,finished_at INTEGER,"
     "error TEXT"},
};

// Renders a table in the notation of kColumns, in declaration order, so that one string comparison
// covers name, type, nullability, default and key position. A two-part key gives "asset_id TEXT
// PK1,tag_id TEXT PK2", because pk is the 1-based place in the primary key and 0 for other
// columns.
std::string describe_columns(LibraryConnection& conn, const std::string& table) {
  SQLite::Statement stmt(conn.db(),
                         "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                         "pragma_table_info(?1) ORDER BY cid");
  stmt.bind(1, table);
  std::string out;
  while (stmt.executeStep()) {
    if (!out.empty()) out += ",";
    out += stmt.getColumn(0).getString() + " " + stmt.getColumn(1).getString();
    // A key column's NOT NULL is left out of the text, so kColumns does not tell whether a key was
    // declared with it.
    if (stmt.getColumn(2).getInt() && stmt.getColumn(4).getInt() == 0) out += " NOT NULL";
    // dflt_value is the SQL text of the default, quotes included, which is why the expected
    // content column ends in DEFAULT '' and not in nothing. A column without a default gives NULL
    // here and adds no text.
    if (!stmt.getColumn(3).isNull()) out += " DEFAULT " + stmt.getColumn(3).getString();
    if (int pk = stmt.getColumn(4).getInt()) out += " PK" + std::to_string(pk);
  }
  return out;
}

// Renders an index as "table: columns", the notation of kIndexes. The index name is pasted into
// the first query as it is, so it has to be free of quotes, as the names in kIndexes are.
std::string describe_index(LibraryConnection& conn, const std::string& index) {
  std::string table =
      query_text(conn, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + index + "'");
  // index_xinfo also reports the columns SQLite appends to reach the row, such as the rowid.
  // Keeping key = 1 leaves the columns that were declared, in key order.
  SQLite::Statement stmt(conn.db(),
                         "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 "
                         "ORDER BY seqno");
  stmt.bind(1, index);
  std::string cols;
  while (stmt.executeStep()) {
    if (!cols.empty()) cols += ",";
    // An indexed expression has no column name, so SQLite reports NULL for it. The placeholder
    // fixes its position but not its wording, which needs a check of its own.
    cols += stmt.getColumn(0).isNull() ? std::string("<expr>") : stmt.getColumn(0).getString();
    if (stmt.getColumn(1).getInt()) cols += " DESC";
  }
  return table + ": " + cols;
}

TEST(LibraryDatabase, FreshDatabaseHasExactlyTheSchema) {
  TempDir dir;
  auto conn = open_library_or_die(dir / "data");
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "library.db"));

  // The listing includes the tables that the full-text indexes create for themselves, so these are
  // part of the expected list. SQLite's own sqlite_ tables are filtered out. kTables has to stay
  // in byte order, where "asset_change_origin" precedes "asset_changes" because the underscore
  // sorts before "s".
  EXPECT_EQ(query_rows(conn,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                       "LIKE 'sqlite_%' ORDER BY name"),
            kTables);
  // Column shapes are compared for the tables in kColumns. The counters, the change tables and the
  // search tables are checked by name alone.
  for (const auto& [table, columns] : kColumns) {
    EXPECT_EQ(describe_columns(conn, table), columns) << table;
  }

  // The names are taken in the order they are written, and the query below sorts by name, so a new
  // entry in kIndexes must go in at its sorted place.
  std::vector<std::string> expected_index_names;
  for (const auto& [name, shape] : kIndexes) expected_index_names.push_back(name);
  EXPECT_EQ(expected_index_names.size(), 57u);
  // Indexes that SQLite makes by itself for primary keys have a NULL sql column, so this condition
  // leaves the explicitly created ones.
  EXPECT_EQ(query_rows(conn,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                       "NULL ORDER BY name"),
            expected_index_names);
  for (const auto& [name, shape] : kIndexes) EXPECT_EQ(describe_index(conn, name), shape) << name;
  // Both expressions of this index show up as <expr> above, so their wording is read from the
  // stored CREATE INDEX text. SQLite uses an expression index only when a query contains the same
  // expression, so a changed path or fallback value would leave the index unused without any
  // error.
  std::string analysis_sql =
      query_text(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_assets_library_type_analysis'");
  EXPECT_NE(analysis_sql.find("COALESCE(json_array_length(json_extract(metadata_json, "
                              "'$.glimraProfile.aiTags')), 0)"),
            std::string::npos);
  EXPECT_NE(analysis_sql.find("COALESCE(json_extract(metadata_json, "
                              "'$.glimraAnalysisFailure.attempts'), -1)"),
            std::string::npos);

  // Only the chat tables have foreign keys, all cascading.
  EXPECT_EQ(query_rows(conn,
                       "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM "
                       "sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = "
                       "'table' ORDER BY m.name"),
            (std::vector<std::string>{"chat_attachments|message_id|chat_messages|id|CASCADE",
                                      "chat_messages|conversation_id|chat_conversations|id|CASCADE",
                                      "chat_summaries|conversation_id|chat_conversations|id|CASCADE",
                                      "chat_tool_calls|message_id|chat_messages|id|CASCADE"}));
  // The only triggers keep the query aids and the chat titles' index.
  EXPECT_EQ(query_rows(conn, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"asset_analysis_counts_after_delete|assets",
                                      "asset_analysis_counts_after_insert|assets",
                                      "asset_analysis_counts_after_update|assets",
                                      "asset_changes_after_delete|assets", "asset_changes_after_insert|assets",
                                      "asset_changes_after_update|assets",
                                      "asset_counts_after_delete|assets", "asset_counts_after_insert|assets",
                                      "asset_counts_after_update|assets", "asset_search_after_delete|assets",
                                      "asset_search_after_insert|assets", "asset_search_after_update|assets",
                                      "chat_title_search_after_delete|chat_conversations",
                                      "chat_title_search_after_insert|chat_conversations",
                                      "chat_title_search_after_update|chat_conversations",
                                      "tag_counts_after_asset_delete|assets", "tag_counts_after_asset_insert|assets",
                                      "tag_counts_after_asset_update|assets", "tag_counts_after_link_delete|asset_tags",
                                      "tag_counts_after_link_insert|asset_tags",
                                      "tag_counts_after_link_update|asset_tags"}));

  // The same 8 appears in the version column of both migration rows below and in the later tests
  // on copied and replaced files, so a new schema version has to be changed in all of them.
  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 8);
  // Comparing the two timestamps inside SQL gives a stable 1 and keeps the clock out of the
  // expected text. The empty field before it is an empty path, not a NULL, which would be printed
  // as NULL as in the canvas row below.
  EXPECT_EQ(query_rows(conn, "SELECT id, name, path, created_at = updated_at FROM libraries"),
            (std::vector<std::string>{"default|Default Library||1"}));
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, project_id, library_id, name, description, "
                       "thumbnail_path, sort_order, is_active, is_snapshot, "
                       "source_canvas_id, deleted_at FROM canvases"),
            (std::vector<std::string>{"default|default|default|默认画布||NULL|0|1|0|NULL|NULL"}));
  // On these successful rows the error column carries a note with a row count. Both counts are 0
  // because a new database has nothing to migrate.
  EXPECT_EQ(query_rows(conn,
                       "SELECT id, version, name, status, started_at = finished_at, error "
                       "FROM migrations ORDER BY id"),
            (std::vector<std::string>{
                "canvas-schema-v2-backup|8|Canvas schema v2 safety marker|success|1|Schema "
                "migration is non-destructive; existing canvas_nodes rows observed: 0",
                "glimra-analysis-request-schema-recovery-v1|8|Recover glimra requests rejected "
                "by the incompatible client payload|success|1|Cleared incompatible request "
                "failures: 0"}));
}

TEST(LibraryDatabase, ConnectionSettings) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  EXPECT_EQ(query_i64(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_i64(conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_i64(conn, "PRAGMA temp_store"), 2);   // MEMORY
  EXPECT_EQ(query_i64(conn, "PRAGMA busy_timeout"), 5000);

  // Extended result codes are on: a duplicate key reports the precise constraint.
  conn.exec("INSERT INTO tags (id) VALUES ('t1')");
  // The failed insert has to be the last call on this connection before the next line, since
  // sqlite3_errcode reports the most recent failure. Without extended codes it would give the
  // plain SQLITE_CONSTRAINT.
  EXPECT_THROW(conn.exec("INSERT INTO tags (id) VALUES ('t1')"), SQLite::Exception);
  EXPECT_EQ(sqlite3_errcode(conn.handle()), SQLITE_CONSTRAINT_PRIMARYKEY);

  // Foreign keys act: deleting a conversation removes its messages.
  conn.exec("INSERT INTO chat_conversations VALUES ('c', 't', 'm', 1, 1, 0)");
  conn.exec(
      "INSERT INTO chat_messages (id, conversation_id, role, status, created_at) "
      "VALUES ('m', 'c', 'user', 'done', 1)");
  conn.exec("DELETE FROM chat_conversations");
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM chat_messages"), 0);
}

// sqlite_try turns a thrown SQLite exception into an error value with a code, the SQLite code and
// a text. The test separates an error that stays, a duplicate key, from one that passes, a held
// lock, since is_passing_database_error has to tell the two apart.
TEST(LibraryDatabase, FailuresCarryTheirKind) {
  TempDir dir;
  auto a = open_library_or_die(dir.path());
  auto b = open_library_or_die(dir.path());
  a.exec("INSERT INTO tags (id) VALUES ('t1')");
  auto duplicate = sqlite_try([&] { a.exec("INSERT INTO tags (id) VALUES ('t1')"); });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code(), ErrorCode::Sqlite) << duplicate.error();
  EXPECT_EQ(duplicate.error().sqlite_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_FALSE(is_passing_database_error(duplicate.error()));

  // Another connection holds the write lock past this one's busy time-out.
  sqlite3_busy_timeout(b.handle(), 0);
  // IMMEDIATE takes the write lock at once, without waiting for a first write. With its time-out
  // set to 0, b fails straight away instead of waiting out the usual 5000 ms.
  a.exec("BEGIN IMMEDIATE");
  auto busy = sqlite_try([&] { b.exec("INSERT INTO tags (id) VALUES ('t2')"); });
  // The lock is released before the checks, so a failed assertion does not leave the transaction
  // open on its way out.
  a.exec("ROLLBACK");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), ErrorCode::Busy) << busy.error();
  // Extended codes keep the primary code in the low byte, so the mask accepts every kind of busy.
  // SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
  EXPECT_EQ(busy.error().sqlite_code() & 0xff, SQLITE_BUSY);
  EXPECT_EQ(busy.error().text(), "database is locked");
  EXPECT_TRUE(is_passing_database_error(busy.error()));
}

// A cached statement is lent out through a handle and goes back when the handle leaves its scope.
// The two blocks below are therefore two separate loans of the same SQL.
TEST(LibraryDatabase, StatementCacheReusesAndClearsBindings) {
  TempDir dir;
  auto conn = open_library_or_die(dir.path());
  const std::string sql = "SELECT ?1 IS NULL";
  SQLite::Statement* first = nullptr;
  {
    auto stmt = conn.cached(sql);
    // The address is kept for comparison only. It identifies the statement after the handle is
    // gone and is not dereferenced.
    first = &*stmt;
    stmt->bind(1, 5);
    ASSERT_TRUE(stmt->executeStep());
    EXPECT_EQ(stmt->getColumn(0).getInt(), 0);
  }
  {
    auto stmt = conn.cached(sql);
    EXPECT_EQ(&*stmt, first);
    ASSERT_TRUE(stmt->executeStep());  // reset, and the old binding is gone
    // An unbound parameter reads as NULL, hence 1. Resetting a SQLite statement keeps its
    // bindings, so without a separate clearing step the 5 from the first block would still be
    // bound and this would be 0.
    EXPECT_EQ(stmt->getColumn(0).getInt(), 1);
    // The same SQL taken twice at once gives two statements.
    auto other = conn.cached(sql);
    // The first handle is still alive here. Sharing its statement would let two users reset and
    // step the same cursor.
    EXPECT_NE(&*other, &*stmt);
  }
  // Preparing happens inside cached(), so bad SQL fails at that call and not at the first step.
  // Within sqlite_try the same failure becomes an error value that holds SQLite's own message.
  EXPECT_THROW(conn.cached("SELECT FROM nowhere"), SQLite::Exception);
  auto bad = sqlite_try([&] { conn.cached("SELECT * FROM no_such_table"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: no_such_table");
}

// ---- Safety backup ---------------------------------------------------------------------

std::vector<fs::path> backup_folders(const fs::path& data_dir) {
  // Passing an error code makes a missing backup directory yield an empty list instead of an
  // exception, so callers can count folders without checking for the directory first.
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "canvas_schema_backups", ec)) {
    out.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting makes the result repeatable and puts the greatest name
  // last.
  std::sort(out.begin(), out.end());
  return out;
}

// Collects bare names into a set, so that a comparison also catches unexpected extra files such as
// a stray -wal. Unlike backup_folders it throws when the folder does not exist.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
  return out;
}

TEST(LibraryDatabase, FirstOpenTakesEmptyBackupAndMarker) {
  TempDir dir;
  // Neither level exists yet, so this also requires the open to create the missing parent
  // directories.
  fs::path data = dir / "nested" / "data";
  auto conn = open_library_or_die(data);
  auto folders = backup_folders(data);
  ASSERT_EQ(folders.size(), 1u);
  std::string name = folders[0].filename();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(name.rfind("before_v2_", 0), 0u);
  // The prefix "before_v2_" is 10 characters long, so the search starts at the suffix and expects
  // nothing but digits. An empty suffix would pass too, and the length check on the next line
  // rules that out.
  EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);
  EXPECT_GT(name.size(), 10u);
  // The backup comes before the database is created, so on a first open there is nothing to copy.
  // The folder is made all the same, and the marker records its path.
  EXPECT_TRUE(names_in(folders[0]).empty());
  EXPECT_EQ(read_text(data / "canvas_schema_v2_backup_done.txt"), folders[0].string());
}

// The marker counts by being there, whatever it says: its text names no real folder, yet no backup
// is made and the text is left as it was.
TEST(LibraryDatabase, MarkerPresentMeansNoBackup) {
  TempDir dir;
  write_text(dir / "canvas_schema_v2_backup_done.txt", "elsewhere");
  auto conn = open_library_or_die(dir.path());
  EXPECT_FALSE(fs::exists(dir / "canvas_schema_backups"));
  EXPECT_EQ(read_text(dir / "canvas_schema_v2_backup_done.txt"), "elsewhere");
}

TEST(LibraryDatabase, BackupCopiesLiveDatabaseOnlineAndLegacyFilesAsFiles) {
  TempDir dir;
  // With the marker already in place the first open creates the database without a backup.
  // Removing the marker further down then makes exactly one backup due, at a moment when there is
  // live data to copy.
  write_text(dir / "canvas_schema_v2_backup_done.txt", "set up without a backup");
  { auto conn = open_library_or_die(dir.path()); }
  // A writer keeps the log un-checkpointed while the next open takes its backup.
  auto writer = open_library_or_die(dir.path());
  // With automatic checkpoints off, the two rows exist only in library.db-wal. Copying library.db
  // as a plain file would miss them, so finding them in the backup shows that the copy was made
  // through SQLite.
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  writer.exec("INSERT INTO tags (id, name) VALUES ('t1', 'sea'), ('t2', 'sky')");
  ASSERT_TRUE(fs::exists(dir / "library.db-wal"));
  write_text(dir / "mobrel_items.json", "[{\"id\":\"a\"}]");
  write_text(dir / "mobrel_canvas.json", "{\"items\":[]}");
  fs::remove(dir / "canvas_schema_v2_backup_done.txt");

  // forget_opened_library_databases is not called here, so a missing marker has to be noticed even
  // for a file this process has already opened. The writer is still connected while the backup
  // runs.
  auto second = open_library_or_die(dir.path());
  auto folders = backup_folders(dir.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path& latest = folders.back();
  // The log's pages are inside the copy; no -wal or -shm next to it.
  EXPECT_EQ(names_in(latest),
            (std::set<std::string>{"library.db", "mobrel_canvas.json", "mobrel_items.json"}));
  EXPECT_EQ(read_text(latest / "mobrel_items.json"), "[{\"id\":\"a\"}]");
  EXPECT_EQ(read_text(latest / "mobrel_canvas.json"), "{\"items\":[]}");
  auto copy = raw_database(latest / "library.db");
  EXPECT_EQ(query_rows(copy, "SELECT id, name FROM tags ORDER BY id"),
            (std::vector<std::string>{"t1|sea", "t2|sky"}));
  EXPECT_EQ(query_i64(copy, "PRAGMA user_version"), 8);
  EXPECT_EQ(read_text(dir / "canvas_schema_v2_backup_done.txt"), latest.string());
}

TEST(LibraryDatabase, FailedCopyFailsOpenAndIsRetried) {
  TempDir dir;
  fs::create_directories(dir / "mobrel_items.json");  // a folder where a file is expected
  auto failed = open_library_database(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("os error"), std::string::npos) << failed.error().text();
  // The marker must follow a complete copy. Written any earlier, it would make the next open skip
  // the backup and lose the files that could not be copied.
  EXPECT_FALSE(fs::exists(dir / "canvas_schema_v2_backup_done.txt"));
  // The backup also precedes the creation of the database, so a failed one leaves no half-prepared
  // library behind.
  EXPECT_FALSE(fs::exists(dir / "library.db"));

  fs::remove(dir / "mobrel_items.json");
  write_text(dir / "mobrel_items.json", "[]");
  auto conn = open_library_or_die(dir.path());
  ASSERT_TRUE(fs::exists(dir / "canvas_schema_v2_backup_done.txt"));
  // The marker's text leads to the backup that succeeded, so the check does not depend on what the
  // failed attempt may have left beside it.
  fs::path taken = read_text(dir / "canvas_schema_v2_backup_done.txt");
  EXPECT_EQ(read_text(taken / "mobrel_items.json"), "[]");
}

// A regular file in the middle of the path makes creating the directory fail with ENOTDIR. The
// error has to keep that number along with its text, so that a caller can tell the cause.
TEST(LibraryDatabase, UnusableFolderIsAnError) {
  TempDir dir;
  write_text(dir / "file", "x");
  auto blocked = open_library_database(dir / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("os error"), std::string::npos) << blocked.error().text();
  EXPECT_EQ(blocked.error().code(), ErrorCode::Io);
  EXPECT_EQ(blocked.error().os_errno(), ENOTDIR);

  // The explicit length 2 keeps the zero byte in the string; without it the suffix would be empty.
  // System calls stop at a zero byte and would act on the directory itself, so such a path has to
  // be refused.
  auto nul = open_library_database(dir.path().string() + std::string("\0x", 2));
  ASSERT_FALSE(nul);
}

// Runs 8 threads with 5 opens each, twice: first with the process remembering the file after its
// first open, then with that memory cleared before every open. Both runs must end with one backup
// and one set of default rows.
TEST(LibraryDatabase, ConcurrentOpensAllSucceedWithOneBackup) {
  for (bool forget : {false, true}) {
    TempDir dir;
    constexpr int kThreads = 8;
    std::atomic<int> ok{0};
    // Each thread writes to its own slot, so no lock is needed. The slots are read after the
    // joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          // Forgetting makes every open run the whole routine, as separate processes do.
          if (forget) forget_opened_library_databases();
          auto conn = open_library_database(dir.path());
          if (!conn) {
            errors[i] = conn.error().text();
            return;
          }
          try {
            // Ids stay unique because a round is below 10: thread 3 in round 4 writes t34. A
            // repeated id would fail on the primary key and be mistaken for a locking fault.
            conn->exec("INSERT INTO tags (id, name) VALUES ('t" + std::to_string(i * 10 + round) + "', 'x')");
          } catch (const std::exception& e) {
            errors[i] = e.what();
            return;
          }
          ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(ok.load(), kThreads * 5);
    EXPECT_EQ(backup_folders(dir.path()).size(), 1u);
    auto conn = open_library_or_die(dir.path());
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tags"), kThreads * 5);
    // One canvas and two migration rows show that racing schema routines did not insert their
    // default rows twice.
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM canvases"), 1);
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM migrations"), 2);
  }
}

// A mutex inside the process cannot order separate processes, so this covers the lock on the
// backup folder. The parent holds it while the children start, then lets go and expects one of
// them to make the backup and the rest to find the marker.
TEST(LibraryDatabase, BackupIsTakenByOneProcessOnly) {
  TempDir dir;
  fs::create_directories(dir / "canvas_schema_backups");
  // Hold the backup folder's lock so that every child queues behind it.
  int fd = ::open((dir / "canvas_schema_backups").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, which fork shares with the children. It is
  // released once every copy of the descriptor is closed.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fd);  // the inherited copy would otherwise keep the lock held
      auto conn = open_library_database(dir.path());
      // stderr is unbuffered, so the message gets out even though _exit flushes nothing. Leaving
      // through _exit also keeps the child from running destructors and exit handlers that belong
      // to the parent's test run.
      if (!conn) std::fprintf(stderr, "child open failed: %s\n", conn.error().text().c_str());
      ::_exit(conn ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The pause makes contention likely, but the result does not depend on it: a child that arrives
  // late must find the marker and make no second backup.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach the lock
  ::close(fd);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit, so a child killed by a signal is
    // caught by the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(backup_folders(dir.path()).size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "canvas_schema_v2_backup_done.txt"));
}

// ---- Later opens ---------------------------------------------------------------------------

TEST(LibraryDatabase, LaterOpensOfTheSameFileSkipTheSchemaRoutine) {
  // The default canvas serves as a probe. The schema routine puts it back when it is missing, so
  // after deleting it behind the library's back its absence shows a skipped routine and its return
  // a full one.
  TempDir dir;
  { auto conn = open_library_or_die(dir.path()); }
  {
    auto raw = raw_database(dir / "library.db");
    raw.exec("DELETE FROM canvases");
  }
  {
    auto conn = open_library_or_die(dir.path());
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM canvases"), 0);
    EXPECT_EQ(query_i64(conn, "PRAGMA foreign_keys"), 1);  // settings are still applied
  }
  forget_opened_library_databases();
  auto conn = open_library_or_die(dir.path());
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM canvases"), 1);
}

TEST(LibraryDatabase, ReplacedFileGetsTheWholeSchema) {
  TempDir dir;
  { auto conn = open_library_or_die(dir.path()); }
  // The log and the shared-memory file belong to the old database and have to go with it. Left
  // behind, they would sit next to a new file they do not describe.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(dir.path() / (std::string("library.db") + suffix));
  // A new file at the same path (its inode may well be reused) is a fresh database.
  {
    auto raw = raw_database(dir / "library.db");
    // Creating a table gives the new file real content with user_version still 0. The path is
    // already known to this process, so the checks below fail if the path alone decides whether
    // the schema is in place.
    raw.exec("CREATE TABLE other (x)");
  }
  auto conn = open_library_or_die(dir.path());
  EXPECT_EQ(query_i64(conn, "PRAGMA user_version"), 8);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM canvases"), 1);
}

// ---- The write-ahead log -------------------------------------------------------------------

// Closing a command's connection copies nothing and deletes nothing: its writes stay in the log
// for the next connection and the automatic checkpoints. A last connection told to checkpoint
// on close copies the log in and removes it.
TEST(LibraryDatabase, ClosedConnectionsLeaveTheLogToCheckpoints) {
  TempDir dir;
  const fs::path log = dir / "library.db-wal";
  {
    auto conn = open_library_or_die(dir.path());
    conn.exec("INSERT INTO tags (id, name) VALUES ('t1', 'sea')");
  }
  ASSERT_TRUE(fs::exists(log));
  // SQLite normally checkpoints and deletes the log when the last connection to a file closes.
  // Finding it here, and not empty, shows that this did not happen.
  EXPECT_GT(fs::file_size(log), 0u);
  {
    auto conn = open_library_or_die(dir.path());
    EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tags WHERE id = 't1'"), 1);
    // The limit is 67108864 bytes, or 64 MiB. SQLite cuts a larger log back to it after a
    // checkpoint lets the log start over.
    EXPECT_EQ(query_i64(conn, "PRAGMA journal_size_limit"), 64 * 1024 * 1024);
    // This only sets a flag. The checkpoint happens when conn is destroyed at the closing brace,
    // so the files are looked at after the block.
    conn.set_checkpoint_on_close(true);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir / "library.db-shm"));
  // With the log gone, the row can come only from library.db itself, which shows it was copied in
  // and not just dropped.
  auto raw = raw_database(dir / "library.db");
  EXPECT_EQ(query_rows(raw, "SELECT id, name FROM tags"), (std::vector<std::string>{"t1|sea"}));
}

// The keeper's connection is the last to close when the application ends: no log is left.
TEST(LibraryDatabase, TheKeeperLeavesNoLogAtTheEnd) {
  TempDir dir;
  const fs::path log = dir / "library.db-wal";
  {
    // Declared outside the inner block, the keeper outlives the command's connection and is
    // destroyed last, at the outer brace.
    AssetSearchKeeper keeper;
    {
      auto conn = open_library_or_die(dir.path());
      conn.exec("INSERT INTO tags (id, name) VALUES ('t1', 'sea')");
    }
    // Waiting lets the keeper finish its background work first. The log must still be there at
    // this point, so its later removal can be put down to the keeper's own shutdown.
    keeper.wait_idle();
    ASSERT_TRUE(fs::exists(log));
  }
  EXPECT_FALSE(fs::exists(log));
  auto raw = raw_database(dir / "library.db");
  EXPECT_EQ(query_rows(raw, "SELECT id FROM tags"), (std::vector<std::string>{"t1"}));
}


// ---- Connections kept between commands -------------------------------------------------------

bool holds_marker(LibraryConnection& conn) {
  // A temporary table is visible only to the connection that created it and lasts as long as that
  // connection. Finding the marker therefore proves that this is the same SQLite connection as
  // before and not a new one to the same file.
  return query_i64(conn, "SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'kept_marker'") == 1;
}

// A closed connection is kept with what it has prepared, and the next open of the same file
// takes it; one in use is never handed out twice.
TEST(LibraryDatabase, TheNextOpenTakesTheConnectionLastClosed) {
  TempDir dir;
  {
    auto conn = open_library_or_die(dir.path());
    conn.exec("CREATE TEMP TABLE kept_marker (x)");
  }
  auto again = open_library_or_die(dir.path());
  EXPECT_TRUE(holds_marker(again));
  // The marked connection is still held by again, so this open has to get a different one.
  auto beside = open_library_or_die(dir.path());
  EXPECT_FALSE(holds_marker(beside));
  EXPECT_NE(again.handle(), beside.handle());
}

// A few connections per file are kept, not every one a burst of commands opened.
TEST(LibraryDatabase, OnlyAFewConnectionsPerFileAreKept) {
  TempDir dir;
  {
    // All six are held at once, so none can be a reuse of another. They close together when the
    // vector goes out of scope.
    std::vector<LibraryConnection> burst;
    for (int i = 0; i < 6; ++i) {
      burst.push_back(open_library_or_die(dir.path()));
      burst.back().exec("CREATE TEMP TABLE IF NOT EXISTS kept_marker (x)");
    }
  }
  // Keeping each connection in the vector forces the next open to take another one. Closing them
  // in turn would hand out the same kept connection six times and count it six times.
  std::vector<LibraryConnection> again;
  int kept = 0;
  for (int i = 0; i < 6; ++i) {
    again.push_back(open_library_or_die(dir.path()));
    kept += holds_marker(again.back()) ? 1 : 0;
  }
  // Of the six that were closed, 4 come back with their marker and the other 2 opens get new
  // connections.
  EXPECT_EQ(kept, 4);
}

// What a kept connection must never carry into the next command: an open transaction, or a file
// that was replaced meanwhile.
TEST(LibraryDatabase, AKeptConnectionCarriesNothingOver) {
  // before_close acts through the open connection, after_close on the folder once that connection
  // has been closed. A case leaves the hook it does not need empty, and the loop tests for that,
  // since calling an empty std::function throws.
  struct Case {
    const char* name;
    std::function<void(LibraryConnection&)> before_close;
    std::function<void(const fs::path&)> after_close;
  };
  const std::vector<Case> cases = {
      {"closed inside a transaction",
       [](LibraryConnection& c) {
         // The transaction is deliberately left open. Its row must be rolled back on close, or the
         // next command would see it or commit it by accident.
         c.exec("BEGIN");
         c.exec("INSERT INTO tags (id, name) VALUES ('t1', 'sea')");
       },
       {}},
      {"file replaced after the close", {},
       [](const fs::path& dir) {
         // Removing an open file succeeds on POSIX systems, and a connection kept open goes on
         // reading the removed one. Reusing it would send the next command's writes to a file that
         // no longer has a name.
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / (std::string("library.db") + suffix));
         auto raw = raw_database(dir / "library.db");
         raw.exec("CREATE TABLE other (x)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps connections kept by one case out of the next.
    TempDir dir;
    {
      auto conn = open_library_or_die(dir.path());
      conn.exec("CREATE TEMP TABLE kept_marker (x)");
      if (c.before_close) c.before_close(conn);
    }
    if (c.after_close) c.after_close(dir.path());
    auto next = open_library_or_die(dir.path());
    // In both cases the old connection is discarded, not repaired: the marker is gone. The counts
    // below then show no leftover tag and a complete schema, which in the second case had to be
    // built in the replacement file.
    EXPECT_FALSE(holds_marker(next));
    EXPECT_TRUE(next.in_autocommit());
    EXPECT_EQ(query_i64(next, "SELECT COUNT(*) FROM tags"), 0);
    EXPECT_EQ(query_i64(next, "SELECT COUNT(*) FROM canvases"), 1);
  }
}

// The last connection, told to checkpoint on close, is last even while others are kept idle.
TEST(LibraryDatabase, TheLastConnectionClosesTheKeptOnesFirst) {
  TempDir dir;
  const fs::path log = dir / "library.db-wal";
  {
    // Both are open at the same time, so closing them leaves two idle connections. One open can
    // take back only one of them.
    auto first = open_library_or_die(dir.path());
    auto second = open_library_or_die(dir.path());
    first.exec("INSERT INTO tags (id, name) VALUES ('t1', 'sea')");
  }
  ASSERT_TRUE(fs::exists(log));
  {
    // The second idle connection still has the file open. SQLite removes the log only when no
    // other connection remains, so the idle one has to be closed before this one.
    auto last = open_library_or_die(dir.path());
    last.set_checkpoint_on_close(true);
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir / "library.db-shm"));
}

// Commands on several threads at once, each on a connection of its own, write every row.
TEST(LibraryDatabase, KeptConnectionsServeThreadsOneAtATime) {
  TempDir dir;
  { auto conn = open_library_or_die(dir.path()); }
  // The database is created before the threads start, so what they compete for is the kept
  // connections and the write lock, not the creation of the schema.
  constexpr int kThreads = 6;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Opening and closing in every round makes the threads keep passing connections to one
        // another. One shared by two threads would show up as failures or missing rows.
        auto conn = open_library_database(dir.path());
        if (!conn) {
          ++failures;
          continue;
        }
        // An exception that escapes a thread ends the whole process, so failures are turned into
        // values and counted. The statement's handle also goes back at the end of the lambda,
        // before conn closes.
        auto wrote = sqlite_try([&] {
          auto stmt = conn->cached("INSERT INTO tags (id, name) VALUES (?1, 'x')");
          // The dash keeps ids apart: thread 1 with write 12 and thread 11 with write 2 would both
          // become "t112" without it.
          stmt->bind(1, fmt::format("t{}-{}", t, i));
          stmt->exec();
        });
        if (!wrote) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto conn = open_library_or_die(dir.path());
  // 6 threads with 40 writes each make 240 rows. The count is read after the joins and catches a
  // write that reported success but was lost.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tags"), kThreads * kWrites);
}

}  // namespace
}  // namespace quillory::testing
