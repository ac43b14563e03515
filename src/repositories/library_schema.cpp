/*
 * Creates the tables, indexes and default rows of the library database and upgrades older files in
 * place, as an ordered list of steps run on one connection. The first step makes the migrations
 * table that the canvas and asset steps read and write. The steps written here can be repeated:
 * they create only what is absent, ignore rows that exist, and note one-off work in migrations. No
 * transaction is opened around them, so a failure keeps what was done before it and the next run
 * carries on from there. The schema version is written last, after every step has succeeded.
 */
#include "repositories/library_schema.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "repositories/asset_query_aids.h"
#include "repositories/chat_title_search.h"
#include "support/time.h"

namespace quillory {
namespace {

// The libraries and the log of one-off data steps the other steps write to.
constexpr const char* kLibraryTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT,
  path TEXT,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS migrations (
  id TEXT PRIMARY KEY,
  version INTEGER,
  name TEXT,
  status TEXT,
  started_at INTEGER,
  finished_at INTEGER,
  error TEXT
);
)sql";

// The index on mobrel_visible is not in this batch, because an older assets table may lack that
// column; upgrade_assets_schema adds the column and then the index.
// idx_assets_library_type_analysis indexes expressions, and SQLite uses it for them only when a
// query spells them the same way. A row without tags counts as 0 there and one without a recorded
// failure as -1. SQLite works these keys out on each write, so metadata_json must be NULL or valid
// JSON.
constexpr const char* kAssetTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  library_id TEXT,
  folder_id TEXT,
  file_path TEXT,
  file_name TEXT,
  file_ext TEXT,
  file_type TEXT,
  file_size INTEGER,
  width INTEGER,
  height INTEGER,
  duration REAL,
  hash TEXT,
  quick_hash TEXT,
  source_url TEXT,
  note TEXT,
  rating INTEGER,
  created_at INTEGER,
  updated_at INTEGER,
  imported_at INTEGER,
  modified_at INTEGER,
  deleted_at INTEGER,
  mobrel_visible INTEGER NOT NULL DEFAULT 1,
  metadata_json TEXT
);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  library_id TEXT,
  name TEXT,
  color TEXT,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS asset_tags (
  asset_id TEXT,
  tag_id TEXT,
  PRIMARY KEY (asset_id, tag_id)
);
CREATE TABLE IF NOT EXISTS thumbnails (
  id TEXT PRIMARY KEY,
  asset_id TEXT,
  size INTEGER,
  path TEXT,
  width INTEGER,
  height INTEGER,
  format TEXT,
  file_size INTEGER,
  created_at INTEGER,
  source_modified_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_assets_library_id ON assets(library_id);
CREATE INDEX IF NOT EXISTS idx_assets_folder_id ON assets(folder_id);
CREATE INDEX IF NOT EXISTS idx_assets_file_type ON assets(file_type);
CREATE INDEX IF NOT EXISTS idx_assets_hash ON assets(hash);
CREATE INDEX IF NOT EXISTS idx_assets_quick_hash ON assets(quick_hash);
CREATE INDEX IF NOT EXISTS idx_assets_created_at ON assets(created_at);
CREATE INDEX IF NOT EXISTS idx_assets_updated_at ON assets(updated_at);
CREATE INDEX IF NOT EXISTS idx_assets_imported_at ON assets(imported_at);
CREATE INDEX IF NOT EXISTS idx_assets_file_name ON assets(file_name);
CREATE INDEX IF NOT EXISTS idx_assets_file_path ON assets(file_path);
CREATE INDEX IF NOT EXISTS idx_assets_file_size ON assets(file_size);
CREATE INDEX IF NOT EXISTS idx_assets_deleted_at ON assets(deleted_at);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_created
  ON assets(library_id, deleted_at, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_assets_library_folder_deleted_created
  ON assets(library_id, folder_id, deleted_at, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_assets_library_type_deleted_created
  ON assets(library_id, file_type, deleted_at, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_assets_library_rating_deleted_created
  ON assets(library_id, rating, deleted_at, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_assets_library_type_analysis
  ON assets(library_id, file_type, deleted_at,
            COALESCE(json_array_length(json_extract(metadata_json, '$.glimraProfile.aiTags')), 0),
            COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), -1),
            updated_at, id);
CREATE INDEX IF NOT EXISTS idx_asset_tags_asset_id ON asset_tags(asset_id);
CREATE INDEX IF NOT EXISTS idx_asset_tags_tag_id ON asset_tags(tag_id);
CREATE INDEX IF NOT EXISTS idx_thumbnails_asset_id ON thumbnails(asset_id);
CREATE INDEX IF NOT EXISTS idx_thumbnails_size ON thumbnails(size);
CREATE INDEX IF NOT EXISTS idx_thumbnails_source_modified_at ON thumbnails(source_modified_at);
CREATE INDEX IF NOT EXISTS idx_tags_library_id ON tags(library_id);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
)sql";

// import_log_id is a plain column with no foreign key, so SQLite does not remove the errors when
// their log row is deleted.
constexpr const char* kImportTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS import_logs (
  id TEXT PRIMARY KEY,
  library_id TEXT,
  status TEXT,
  total_count INTEGER,
  success_count INTEGER,
  skipped_count INTEGER,
  failed_count INTEGER,
  started_at INTEGER,
  finished_at INTEGER
);
CREATE TABLE IF NOT EXISTS import_errors (
  id TEXT PRIMARY KEY,
  import_log_id TEXT,
  file_path TEXT,
  reason TEXT,
  created_at INTEGER
);
)sql";

// Deleting a conversation removes its messages and summary, and through the messages their
// attachments and tool calls. SQLite does this only on connections with foreign_keys on, a setting
// that is not stored in the file. through_message_id has no such link, so it can name a message
// that is gone.
constexpr const char* kChatTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS chat_conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES chat_conversations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS chat_attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  type TEXT NOT NULL,
  path TEXT NOT NULL,
  thumbnail_path TEXT,
  mime_type TEXT,
  metadata_json TEXT,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (message_id) REFERENCES chat_messages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS chat_tool_calls (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  FOREIGN KEY (message_id) REFERENCES chat_messages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS chat_summaries (
  conversation_id TEXT PRIMARY KEY,
  summary TEXT NOT NULL,
  through_message_id TEXT,
  updated_at INTEGER NOT NULL,
  FOREIGN KEY (conversation_id) REFERENCES chat_conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_conversations_updated_at
  ON chat_conversations(archived, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_conversations_title ON chat_conversations(title);
CREATE INDEX IF NOT EXISTS idx_chat_messages_conversation_created
  ON chat_messages(conversation_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_attachments_message_id
  ON chat_attachments(message_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_chat_tool_calls_message_id
  ON chat_tool_calls(message_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_chat_tool_calls_status ON chat_tool_calls(status, created_at DESC);
)sql";

// A canvas_nodes table that already exists is left as it is by this batch, whatever columns it
// has. The missing ones are added afterwards, which is why the indexes stand in a batch of their
// own.
constexpr const char* kCanvasTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS canvases (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  library_id TEXT,
  name TEXT,
  description TEXT,
  thumbnail_path TEXT,
  sort_order INTEGER,
  is_active INTEGER,
  is_snapshot INTEGER,
  source_canvas_id TEXT,
  created_at INTEGER,
  updated_at INTEGER,
  last_opened_at INTEGER,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS canvas_nodes (
  id TEXT PRIMARY KEY,
  canvas_id TEXT,
  asset_id TEXT,
  x REAL,
  y REAL,
  width REAL,
  height REAL,
  rotation REAL,
  z_index INTEGER,
  created_at INTEGER,
  updated_at INTEGER,
  deleted_at INTEGER,
  metadata_json TEXT
);
)sql";

// Run at the end of the canvas step: an index on a column such as canvas_id or deleted_at fails
// while an older canvas_nodes table still lacks it.
constexpr const char* kCanvasIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_canvas_id ON canvas_nodes(canvas_id);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_asset_id ON canvas_nodes(asset_id);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_x ON canvas_nodes(x);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_y ON canvas_nodes(y);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_xy ON canvas_nodes(x, y);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_canvas_xy ON canvas_nodes(canvas_id, x, y);
CREATE INDEX IF NOT EXISTS idx_canvas_nodes_deleted_at ON canvas_nodes(deleted_at);
CREATE INDEX IF NOT EXISTS idx_canvases_project_id ON canvases(project_id);
CREATE INDEX IF NOT EXISTS idx_canvases_library_id ON canvases(library_id);
CREATE INDEX IF NOT EXISTS idx_canvases_is_active ON canvases(is_active);
CREATE INDEX IF NOT EXISTS idx_canvases_deleted_at ON canvases(deleted_at);
CREATE INDEX IF NOT EXISTS idx_canvases_sort_order ON canvases(sort_order);
CREATE INDEX IF NOT EXISTS idx_canvases_updated_at ON canvases(updated_at);
CREATE INDEX IF NOT EXISTS idx_canvases_scope_deleted_sort
  ON canvases(project_id, library_id, deleted_at, sort_order, created_at);
CREATE INDEX IF NOT EXISTS idx_canvases_scope_deleted_opened
  ON canvases(project_id, library_id, deleted_at, last_opened_at, updated_at);
)sql";

// The folders' columns, the key first: the table is made from this list, and an older table
// gains the columns it lacks.
struct ColumnSpec {
  const char* name;
  // Used in CREATE TABLE and, for every entry but the first, in ALTER TABLE ADD COLUMN as well.
  // SQLite refuses PRIMARY KEY and UNIQUE there, and NOT NULL without a default, so a new entry
  // must do without them.
  const char* definition;
};
// The key has to stay at index 0, since the upgrade loop starts at 1. A new column goes after it
// and reaches both fresh and older tables.
constexpr ColumnSpec kFolderColumns[] = {
    {"id", "TEXT PRIMARY KEY"}, {"library_id", "TEXT"},    {"parent_id", "TEXT"},
    {"name", "TEXT"},           {"sort_order", "INTEGER"}, {"created_at", "INTEGER"},
    {"updated_at", "INTEGER"},  {"deleted_at", "INTEGER"}, {"metadata_json", "TEXT"},
};

// Runs after the missing columns are added, because each of these indexes names a column an older
// table may lack.
constexpr const char* kFolderIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_folders_library_id ON folders(library_id);
CREATE INDEX IF NOT EXISTS idx_folders_parent_id ON folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_folders_deleted_at ON folders(deleted_at);
)sql";

// One statement sets the chosen canvas and clears the others, so no reader sees two active or none
// in between. With a and b both active and ?1 = b, a becomes 0 and b becomes 1. Every live canvas
// of the project gets the new updated_at, not only those whose flag changes. Deleted canvases are
// not touched, so the id has to be that of a live one.
constexpr const char* kActivateCanvasSql =
    "UPDATE canvases SET is_active = CASE WHEN id = ?1 THEN 1 ELSE 0 END, updated_at = ?2 "
    "WHERE project_id = ?3 AND deleted_at IS NULL";

// Counts success rows of a one-off migration; a failing count reads as pending.
int64_t migration_success_count(LibraryConnection& conn, const char* id) {
  // A run that did not end in success does not count, so its work is done again.
  auto count = sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM migrations WHERE id = ?1 AND status = 'success'");
    stmt->bind(1, id);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
  // Reading a failure as 0 makes the caller repeat its one-off work, so that work must stand being
  // done twice.
  return count ? *count : 0;
}

// Replaces a row with the same id, so a repeated run leaves one row per migration. Callers write
// it after the work it records, as the row is what stops later runs.
Status write_migration_row(LibraryConnection& conn, const char* id, const char* name, int64_t now,
                           const std::string& report) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT OR REPLACE INTO migrations (id, version, name, status, started_at, finished_at, "
        "error) VALUES (?1, ?2, ?3, 'success', ?4, ?4, ?5)");
    stmt->bind(1, id);
    stmt->bind(2, kLibrarySchemaVersion);
    stmt->bind(3, name);
    // ?4 fills both started_at and finished_at, so the two are equal and tell nothing about how
    // long the work took.
    stmt->bind(4, now);
    // The error column carries the report text although the status is success.
    stmt->bind(5, report);
    stmt->exec();
  });
}

// Reaches only the default project. An id that matches no live canvas there is not an error, yet
// it leaves every canvas of the project inactive.
Status activate_canvas(LibraryConnection& conn, const std::string& id, int64_t now) {
  return sqlite_try([&] {
    auto stmt = conn.cached(kActivateCanvasSql);
    stmt->bind(1, id);
    stmt->bind(2, now);
    stmt->bind(3, kDefaultProjectId);
    stmt->exec();
  });
}

}  // namespace

// Asks SQLite for the table's columns and alters the table only when the name is absent, since ADD
// COLUMN has no IF NOT EXISTS form. All three texts enter the ALTER statement as they stand, so
// they must be plain identifiers and a valid column definition. For a table that does not exist
// the count is 0 and the ALTER then fails, which comes back as an error.
Status add_column_if_missing(LibraryConnection& conn, std::string_view table, std::string_view column,
                             std::string_view definition) {
  return sqlite_try([&] {
    // The table name goes into a quoted SQL string, where a single quote is written twice: o'x
    // becomes o''x.
    std::string quoted;
    for (char c : table) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    int64_t count = 0;
    {
      // The column is bound and not written into the text, so one cached statement serves all the
      // columns checked in a table. The block returns it, reset, before ALTER TABLE changes the
      // table it was reading.
      auto stmt =
          conn.cached(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?1", quoted));
      stmt->bind(1, std::string(column));
      stmt->executeStep();
      count = stmt->getColumn(0).getInt64();
    }
    if (count != 0) return;
    conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  });
}

namespace {

Status create_canvas_indexes(LibraryConnection& conn) {
  return sqlite_try([&] { conn.exec(kCanvasIndexBatch); });
}

// Adds a live canvas that is not a snapshot, with `now` as its created, updated and opened time.
// When the id exists the row is left wholly alone: its name, order, active flag and deletion mark
// stay, and the call still succeeds.
Status insert_default_project_canvas(LibraryConnection& conn, std::string_view id, std::string_view name,
                                     int64_t sort_order, bool active, int64_t now) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT OR IGNORE INTO canvases (id, project_id, library_id, name, description, "
        "thumbnail_path, sort_order, is_active, is_snapshot, source_canvas_id, created_at, "
        "updated_at, last_opened_at, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, '', NULL, ?5, ?6, 0, NULL, ?7, ?7, ?7, NULL)");
    stmt->bind(1, std::string(id));
    stmt->bind(2, kDefaultProjectId);
    stmt->bind(3, kDefaultLibraryId);
    stmt->bind(4, std::string(name));
    stmt->bind(5, sort_order);
    stmt->bind(6, active ? 1 : 0);
    stmt->bind(7, now);
    stmt->exec();
  });
}

// A canvas whose is_active is NULL does not count as active.
Result<int64_t> count_active_canvases(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "SELECT COUNT(*) FROM canvases WHERE project_id = ?1 AND deleted_at IS NULL AND "
        "is_active = 1");
    stmt->bind(1, kDefaultProjectId);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

// Picks the most recently opened of the active canvases, with updated_at to settle a tie. SQLite
// sorts NULL as the smallest value, so in this descending order a canvas never opened comes last.
Result<std::string> latest_active_canvas_id(LibraryConnection& conn) {
  return sqlite_try([&]() -> Result<std::string> {
    auto stmt = conn.cached(
        "SELECT id FROM canvases WHERE project_id = ?1 AND deleted_at IS NULL AND is_active = 1 "
        "ORDER BY last_opened_at DESC, updated_at DESC LIMIT 1");
    stmt->bind(1, kDefaultProjectId);
    // The lambda returns a Result, which sqlite_try passes through, so an empty answer becomes an
    // ordinary error without an exception.
    if (!stmt->executeStep()) return fail("Query returned no rows");
    return stmt->getColumn(0).getString();
  });
}

// Makes the nodes and canvases agree: every node gets a canvas id, canvases are made for ids that
// have none, and the number of active ones is put right. Only the migration row is written once.
// The repairs run each time, and find nothing to do when the data is already in order.
Status run_canvas_schema_v2_step(LibraryConnection& conn) {
  int64_t now = now_ms();

  if (migration_success_count(conn, kCanvasSchemaV2MigrationId) == 0) {
    // The count serves the report alone. If it fails the report says 0 and the step goes on.
    auto rows = sqlite_try([&] {
      auto stmt = conn.cached("SELECT COUNT(*) FROM canvas_nodes");
      stmt->executeStep();
      return stmt->getColumn(0).getInt64();
    });
    QY_CHECK(write_migration_row(
        conn, kCanvasSchemaV2MigrationId, "Canvas schema v2 safety marker", now,
        fmt::format("Schema migration is non-destructive; existing canvas_nodes rows observed: {}",
                    rows ? *rows : 0)));
  }

  // Comes before the search for ids without a canvas, which passes over NULL and blank ones; nodes
  // left that way would belong to no canvas.
  QY_CHECK(sqlite_try([&] {
    auto stmt =
        conn.cached("UPDATE canvas_nodes SET canvas_id = ?1 WHERE canvas_id IS NULL OR TRIM(canvas_id) = ''");
    stmt->bind(1, kDefaultCanvasId);
    stmt->exec();
  }));

  // Must come before the search below. The nodes just assigned would otherwise make the default id
  // look like one without a canvas, and it would get a generated name and a later position.
  QY_CHECK(insert_default_project_canvas(conn, kDefaultCanvasId, kDefaultCanvasName, 0, true, now));

  // The ids are gathered first and the inserts follow, so canvases is not changed while this query
  // is still reading it. The fixed order gives the same ids the same positions.
  auto orphans = sqlite_try([&] {
    std::vector<std::string> ids;
    auto stmt = conn.cached(
        "SELECT DISTINCT canvas_id FROM canvas_nodes WHERE canvas_id IS NOT NULL AND "
        "TRIM(canvas_id) != '' AND canvas_id NOT IN (SELECT id FROM canvases) "
        "ORDER BY canvas_id ASC");
    while (stmt->executeStep()) ids.push_back(stmt->getColumn(0).getString());
    return ids;
  });
  if (!orphans) return fail(std::move(orphans).error());
  // Position 0 belongs to the default canvas, so the ids found take 1, 2 and so on: for a and b, a
  // gets 1 and b gets 2.
  int64_t position = 0;
  for (const std::string& id : *orphans) {
    ++position;
    QY_CHECK(insert_default_project_canvas(conn, id, fmt::format("画布 {}", id), position, false, now));
  }

  QY_TRY(active, count_active_canvases(conn));
  // With exactly one active canvas nothing is written, which keeps the updated_at values as they
  // are on an ordinary run. With none the default is chosen, and with two or more the latest
  // opened stays active.
  if (active == 0) {
    QY_CHECK(activate_canvas(conn, kDefaultCanvasId, now));
  } else if (active >= 2) {
    QY_TRY(keep, latest_active_canvas_id(conn));
    QY_CHECK(activate_canvas(conn, keep, now));
  }
  return {};
}

// Adds the visibility column before the index that names it; rows already there read as 1, the
// default. The second half is a one-off repair of metadata, skipped once its success row exists.
Status upgrade_assets_schema(LibraryConnection& conn) {
  QY_CHECK(add_column_if_missing(conn, "assets", "mobrel_visible", "INTEGER NOT NULL DEFAULT 1"));
  QY_CHECK(sqlite_try([&] {
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_assets_library_mobrel_deleted_created "
        "ON assets(library_id, mobrel_visible, deleted_at, created_at DESC, id DESC)");
  }));
  if (migration_success_count(conn, kGlimraRecoveryMigrationId) > 0) return {};

  auto cleared = sqlite_try([&] {
    // All conditions must hold for a failure mark to go: its message contains the given text, the
    // profile has no tags, and its analysisVersion is below 2. Missing values count as an empty
    // message, no tags and version 0, so an asset with the message and no profile is cleared,
    // while one with a single tag or version 2 keeps its mark. Rows with NULL metadata fail the
    // first test. The rest of the JSON and updated_at stay as they were.
    auto stmt = conn.cached(
        "UPDATE assets SET metadata_json = json_remove(metadata_json, '$.glimraAnalysisFailure') "
        "WHERE json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL "
        "AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.message'), '') "
        "LIKE '%异步任务请求格式无效%' "
        "AND COALESCE(json_array_length(json_extract(metadata_json, '$.glimraProfile.aiTags')), "
        "0) = 0 "
        "AND COALESCE(json_extract(metadata_json, '$.glimraProfile.analysisVersion'), 0) < 2");
    // exec returns the number of rows changed, which goes into the report.
    return static_cast<int64_t>(stmt->exec());
  });
  if (!cleared) return fail(std::move(cleared).error());
  // Written only after the update has succeeded. If this write fails, the next run repeats the
  // update, which no longer matches the rows already cleared.
  return write_migration_row(conn, kGlimraRecoveryMigrationId,
                             "Recover glimra requests rejected by the incompatible client payload", now_ms(),
                             fmt::format("Cleared incompatible request failures: {}", *cleared));
}

// ---- steps ----

Status apply_library_tables(LibraryConnection& conn) {
  // Must succeed before the canvas and asset steps, which write their success rows to the
  // migrations table made here.
  QY_CHECK(sqlite_try([&] { conn.exec(kLibraryTablesBatch); }));
  // An existing default library keeps its name, path and times, because the insert is ignored when
  // the id is taken.
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT OR IGNORE INTO libraries (id, name, path, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    int64_t now = now_ms();
    stmt->bind(1, kDefaultLibraryId);
    stmt->bind(2, "Default Library");
    stmt->bind(3, "");
    stmt->bind(4, now);
    stmt->bind(5, now);
    stmt->exec();
  });
}

// The order matters: tables, then missing columns, then repairs that read and write those columns,
// then the indexes on them.
Status apply_canvas_tables(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kCanvasTablesBatch); }));
  // Nodes written before the canvas v2 step lack ids and geometry.
  static constexpr std::pair<const char*, const char*> kCanvasNodeColumns[] = {
      {"id", "TEXT"},
      {"canvas_id", "TEXT"},
      {"asset_id", "TEXT"},
      {"x", "REAL"},
      {"y", "REAL"},
      {"width", "REAL"},
      {"height", "REAL"},
      {"rotation", "REAL"},
      {"z_index", "INTEGER"},
      {"created_at", "INTEGER"},
      {"updated_at", "INTEGER"},
      {"deleted_at", "INTEGER"},
      {"metadata_json", "TEXT"},
  };
  // Does nothing for a table made just now, which has all of these. The id is added as plain TEXT,
  // since SQLite cannot add a primary key column to an existing table, so older rows start with a
  // NULL id.
  for (const auto& [column, definition] : kCanvasNodeColumns) {
    QY_CHECK(add_column_if_missing(conn, "canvas_nodes", column, definition));
  }

  QY_CHECK(run_canvas_schema_v2_step(conn));

  // The rowid is unique within the table, so the ids made from it differ from one another: the row
  // with rowid 7 becomes canvas-node-7. Ids that are neither NULL nor blank are kept.
  QY_CHECK(sqlite_try([&] {
    conn.exec("UPDATE canvas_nodes SET id = 'canvas-node-' || rowid WHERE id IS NULL OR TRIM(id) = ''");
  }));

  return create_canvas_indexes(conn);
}

// Builds the CREATE statement from kFolderColumns and then checks the same list against the table,
// so fresh and older files end with the same column names.
Status apply_folder_tables(LibraryConnection& conn) {
  std::string create = "CREATE TABLE IF NOT EXISTS folders (\n";
  for (size_t i = 0; i < std::size(kFolderColumns); ++i) {
    // A comma follows each column but the last, where SQL does not allow one: of the nine entries,
    // index 8 gets none.
    create += fmt::format("  {} {}{}\n", kFolderColumns[i].name, kFolderColumns[i].definition,
                          i + 1 < std::size(kFolderColumns) ? "," : "");
  }
  create += ")";
  QY_CHECK(sqlite_try([&] { conn.exec(create); }));
  // The key is never missing from a table that exists.
  for (size_t i = 1; i < std::size(kFolderColumns); ++i) {
    QY_CHECK(add_column_if_missing(conn, "folders", kFolderColumns[i].name, kFolderColumns[i].definition));
  }
  return sqlite_try([&] { conn.exec(kFolderIndexBatch); });
}

// The batch makes the table on a fresh file; the upgrade then covers a table that was there
// before, with its column, index and repair.
Status apply_asset_tables(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kAssetTablesBatch); }));
  return upgrade_assets_schema(conn);
}

Status apply_import_tables(LibraryConnection& conn) {
  return sqlite_try([&] { conn.exec(kImportTablesBatch); });
}

// The chat tables are in place before the title search step is called on the same connection.
Status apply_chat_tables(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kChatTablesBatch); }));
  return apply_chat_title_search(conn);
}

// Shared by the step list and the comparison that leaves the step out, so the two cannot drift
// apart.
constexpr std::string_view kQueryAidsStep = "asset query aids";

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// order is part of the contract: "library" comes first because later steps need its migrations
// table.
const std::vector<SchemaStep>& library_schema_steps() {
  static const std::vector<SchemaStep> steps = {
      {"library", apply_library_tables},
      {"canvas", apply_canvas_tables},
      {"folders", apply_folder_tables},
      {"assets", apply_asset_tables},
      {"imports", apply_import_tables},
      {"chat", apply_chat_tables},
      {std::string(kQueryAidsStep), upgrade_asset_query_schema},
  };
  return steps;
}

// Stops at the first step that fails and returns its error. The steps before it are not undone,
// and an empty list succeeds.
Status apply_schema_steps(LibraryConnection& conn, std::span<const SchemaStep> steps) {
  for (const SchemaStep& step : steps) QY_CHECK(step.apply(conn));
  return {};
}

Status create_library_schema(LibraryConnection& conn) {
  QY_CHECK(apply_schema_steps(conn, library_schema_steps()));
  return sqlite_try([&] { conn.exec(fmt::format("PRAGMA user_version = {}", kLibrarySchemaVersion)); });
}

// Runs the same steps in the same order but for the one left out by name, and does not write
// user_version itself.
Status create_library_schema_without_query_aids(LibraryConnection& conn) {
  for (const SchemaStep& step : library_schema_steps()) {
    if (step.name != kQueryAidsStep) QY_CHECK(step.apply(conn));
  }
  return {};
}

}  // namespace quillory
