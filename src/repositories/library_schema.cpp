#include "repositories/library_schema.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/time.h"

namespace quillory {
namespace {

constexpr const char* kCreationBatch = R"sql(
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT,
  path TEXT,
  created_at INTEGER,
  updated_at INTEGER
);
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
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  library_id TEXT,
  parent_id TEXT,
  name TEXT,
  sort_order INTEGER,
  created_at INTEGER,
  updated_at INTEGER,
  deleted_at INTEGER,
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
CREATE TABLE IF NOT EXISTS migrations (
  id TEXT PRIMARY KEY,
  version INTEGER,
  name TEXT,
  status TEXT,
  started_at INTEGER,
  finished_at INTEGER,
  error TEXT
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
CREATE INDEX IF NOT EXISTS idx_folders_library_id ON folders(library_id);
CREATE INDEX IF NOT EXISTS idx_folders_parent_id ON folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_tags_library_id ON tags(library_id);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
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

constexpr const char* kFolderIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_folders_library_id ON folders(library_id);
CREATE INDEX IF NOT EXISTS idx_folders_parent_id ON folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_folders_deleted_at ON folders(deleted_at);
)sql";

constexpr const char* kActivateCanvasSql =
    "UPDATE canvases SET is_active = CASE WHEN id = ?1 THEN 1 ELSE 0 END, updated_at = ?2 "
    "WHERE project_id = ?3 AND deleted_at IS NULL";

// Counts success rows of a one-off migration; a failing count reads as pending.
int64_t migration_success_count(LibraryConnection& conn, const char* id) {
  auto count = sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM migrations WHERE id = ?1 AND status = 'success'");
    stmt->bind(1, id);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
  return count ? *count : 0;
}

Status write_migration_row(LibraryConnection& conn, const char* id, const char* name, int64_t now,
                           const std::string& report) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT OR REPLACE INTO migrations (id, version, name, status, started_at, finished_at, "
        "error) VALUES (?1, ?2, ?3, 'success', ?4, ?4, ?5)");
    stmt->bind(1, id);
    stmt->bind(2, kLibrarySchemaVersion);
    stmt->bind(3, name);
    stmt->bind(4, now);
    stmt->bind(5, report);
    stmt->exec();
  });
}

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

Status add_column_if_missing(LibraryConnection& conn, std::string_view table, std::string_view column,
                             std::string_view definition) {
  return sqlite_try([&] {
    std::string quoted;
    for (char c : table) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    int64_t count = 0;
    {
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

Status create_canvas_indexes(LibraryConnection& conn) {
  return sqlite_try([&] { conn.exec(kCanvasIndexBatch); });
}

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

Result<std::string> latest_active_canvas_id(LibraryConnection& conn) {
  return sqlite_try([&]() -> Result<std::string> {
    auto stmt = conn.cached(
        "SELECT id FROM canvases WHERE project_id = ?1 AND deleted_at IS NULL AND is_active = 1 "
        "ORDER BY last_opened_at DESC, updated_at DESC LIMIT 1");
    stmt->bind(1, kDefaultProjectId);
    if (!stmt->executeStep()) return fail("Query returned no rows");
    return stmt->getColumn(0).getString();
  });
}

Status run_canvas_schema_v2_step(LibraryConnection& conn) {
  int64_t now = now_ms();

  if (migration_success_count(conn, kCanvasSchemaV2MigrationId) == 0) {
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

  QY_CHECK(sqlite_try([&] {
    auto stmt =
        conn.cached("UPDATE canvas_nodes SET canvas_id = ?1 WHERE canvas_id IS NULL OR TRIM(canvas_id) = ''");
    stmt->bind(1, kDefaultCanvasId);
    stmt->exec();
  }));

  QY_CHECK(insert_default_project_canvas(conn, kDefaultCanvasId, kDefaultCanvasName, 0, true, now));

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
  int64_t position = 0;
  for (const std::string& id : *orphans) {
    ++position;
    QY_CHECK(insert_default_project_canvas(conn, id, fmt::format("画布 {}", id), position, false, now));
  }

  QY_TRY(active, count_active_canvases(conn));
  if (active == 0) {
    QY_CHECK(activate_canvas(conn, kDefaultCanvasId, now));
  } else if (active >= 2) {
    QY_TRY(keep, latest_active_canvas_id(conn));
    QY_CHECK(activate_canvas(conn, keep, now));
  }
  return {};
}

Status upgrade_assets_schema(LibraryConnection& conn) {
  QY_CHECK(add_column_if_missing(conn, "assets", "mobrel_visible", "INTEGER NOT NULL DEFAULT 1"));
  QY_CHECK(sqlite_try([&] {
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_assets_library_mobrel_deleted_created "
        "ON assets(library_id, mobrel_visible, deleted_at, created_at DESC, id DESC)");
  }));
  if (migration_success_count(conn, kGlimraRecoveryMigrationId) > 0) return {};

  auto cleared = sqlite_try([&] {
    auto stmt = conn.cached(
        "UPDATE assets SET metadata_json = json_remove(metadata_json, '$.glimraAnalysisFailure') "
        "WHERE json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL "
        "AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.message'), '') "
        "LIKE '%异步任务请求格式无效%' "
        "AND COALESCE(json_array_length(json_extract(metadata_json, '$.glimraProfile.aiTags')), "
        "0) = 0 "
        "AND COALESCE(json_extract(metadata_json, '$.glimraProfile.analysisVersion'), 0) < 2");
    return static_cast<int64_t>(stmt->exec());
  });
  if (!cleared) return fail(std::move(cleared).error());
  return write_migration_row(conn, kGlimraRecoveryMigrationId,
                             "Recover glimra requests rejected by the incompatible client payload", now_ms(),
                             fmt::format("Cleared incompatible request failures: {}", *cleared));
}

namespace {

// Indexes that serve the library view's own query shapes at every size: the folder key of the
// root and folder views, and the whole library, each with the default order and the columns their
// other filters read, and the quick-access order. All cover everything but the record itself.
constexpr const char* kAssetQueryIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_library_folder_key_created
  ON assets(library_id, deleted_at, COALESCE(folder_id, ''), created_at DESC, imported_at DESC, id DESC,
            file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_order
  ON assets(library_id, deleted_at, created_at DESC, imported_at DESC, id DESC, file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_quick_access_updated
  ON assets(library_id, COALESCE(json_extract(metadata_json, '$.isQuickAccess'), 0), deleted_at,
            updated_at DESC, id DESC, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_name_order
  ON assets(library_id, deleted_at, file_name COLLATE NOCASE, id, file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_size_order
  ON assets(library_id, deleted_at, file_size, id, file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_created_asc_order
  ON assets(library_id, deleted_at, created_at, id, file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_updated_order
  ON assets(library_id, deleted_at, updated_at, id, file_type, mobrel_visible);
CREATE INDEX IF NOT EXISTS idx_assets_library_deleted_imported_order
  ON assets(library_id, deleted_at, imported_at, id, file_type, mobrel_visible);
)sql";

// Live, visible assets per library and tag, kept by triggers on both sides of the link: a link
// counts while its asset exists, is live and visible and belongs to a library.
constexpr const char* kTagCountsBatch = R"sql(
CREATE TABLE tag_counts (
  library_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (library_id, tag_id)
) WITHOUT ROWID;
INSERT INTO tag_counts (library_id, tag_id, count)
  SELECT assets.library_id, asset_tags.tag_id, COUNT(*) FROM asset_tags
  INNER JOIN assets ON assets.id = asset_tags.asset_id
  WHERE assets.library_id IS NOT NULL AND asset_tags.tag_id IS NOT NULL AND assets.deleted_at IS NULL
    AND COALESCE(assets.mobrel_visible, 1) = 1
  GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_link_insert AFTER INSERT ON asset_tags
WHEN new.tag_id IS NOT NULL
BEGIN
  INSERT INTO tag_counts (library_id, tag_id, count)
    SELECT library_id, new.tag_id, 1 FROM assets
    WHERE id = new.asset_id AND library_id IS NOT NULL AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1
    ON CONFLICT (library_id, tag_id) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_link_delete AFTER DELETE ON asset_tags
WHEN old.tag_id IS NOT NULL
BEGIN
  UPDATE tag_counts SET count = count - 1
    WHERE tag_id = old.tag_id AND library_id IN (
      SELECT library_id FROM assets
      WHERE id = old.asset_id AND library_id IS NOT NULL AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1);
END;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_link_update AFTER UPDATE OF asset_id, tag_id ON asset_tags
BEGIN
  UPDATE tag_counts SET count = count - 1
    WHERE old.tag_id IS NOT NULL AND tag_id = old.tag_id AND library_id IN (
      SELECT library_id FROM assets
      WHERE id = old.asset_id AND library_id IS NOT NULL AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1);
  INSERT INTO tag_counts (library_id, tag_id, count)
    SELECT library_id, new.tag_id, 1 FROM assets
    WHERE new.tag_id IS NOT NULL AND id = new.asset_id AND library_id IS NOT NULL AND deleted_at IS NULL
      AND COALESCE(mobrel_visible, 1) = 1
    ON CONFLICT (library_id, tag_id) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_asset_insert AFTER INSERT ON assets
WHEN new.library_id IS NOT NULL AND new.deleted_at IS NULL AND COALESCE(new.mobrel_visible, 1) = 1
BEGIN
  INSERT INTO tag_counts (library_id, tag_id, count)
    SELECT new.library_id, tag_id, 1 FROM asset_tags WHERE asset_id = new.id AND tag_id IS NOT NULL
    ON CONFLICT (library_id, tag_id) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_asset_delete AFTER DELETE ON assets
WHEN old.library_id IS NOT NULL AND old.deleted_at IS NULL AND COALESCE(old.mobrel_visible, 1) = 1
BEGIN
  UPDATE tag_counts SET count = count - 1
    WHERE library_id = old.library_id AND tag_id IN (SELECT tag_id FROM asset_tags WHERE asset_id = old.id);
END;
CREATE TRIGGER IF NOT EXISTS tag_counts_after_asset_update
AFTER UPDATE OF id, library_id, deleted_at, mobrel_visible ON assets
WHEN old.id IS NOT new.id OR old.library_id IS NOT new.library_id
  OR (old.deleted_at IS NULL) IS NOT (new.deleted_at IS NULL)
  OR (COALESCE(old.mobrel_visible, 1) = 1) IS NOT (COALESCE(new.mobrel_visible, 1) = 1)
BEGIN
  UPDATE tag_counts SET count = count - 1
    WHERE old.library_id IS NOT NULL AND old.deleted_at IS NULL AND COALESCE(old.mobrel_visible, 1) = 1
      AND library_id = old.library_id AND tag_id IN (SELECT tag_id FROM asset_tags WHERE asset_id = old.id);
  INSERT INTO tag_counts (library_id, tag_id, count)
    SELECT new.library_id, tag_id, 1 FROM asset_tags
    WHERE new.library_id IS NOT NULL AND new.deleted_at IS NULL AND COALESCE(new.mobrel_visible, 1) = 1
      AND asset_id = new.id AND tag_id IS NOT NULL
    ON CONFLICT (library_id, tag_id) DO UPDATE SET count = count + 1;
END;
)sql";

// Live, visible assets per library, folder key and type, kept by the triggers for every writer.
constexpr const char* kAssetCountsBatch = R"sql(
CREATE TABLE asset_counts (
  library_id TEXT NOT NULL,
  folder_key TEXT NOT NULL,
  file_type_key TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (library_id, folder_key, file_type_key)
) WITHOUT ROWID;
INSERT INTO asset_counts (library_id, folder_key, file_type_key, count)
  SELECT library_id, COALESCE(folder_id, ''), COALESCE(file_type, ''), COUNT(*) FROM assets
  WHERE library_id IS NOT NULL AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1
  GROUP BY 1, 2, 3;
CREATE TRIGGER IF NOT EXISTS asset_counts_after_insert AFTER INSERT ON assets
WHEN new.library_id IS NOT NULL AND new.deleted_at IS NULL AND COALESCE(new.mobrel_visible, 1) = 1
BEGIN
  INSERT INTO asset_counts (library_id, folder_key, file_type_key, count)
    VALUES (new.library_id, COALESCE(new.folder_id, ''), COALESCE(new.file_type, ''), 1)
    ON CONFLICT (library_id, folder_key, file_type_key) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS asset_counts_after_delete AFTER DELETE ON assets
WHEN old.library_id IS NOT NULL AND old.deleted_at IS NULL AND COALESCE(old.mobrel_visible, 1) = 1
BEGIN
  UPDATE asset_counts SET count = count - 1
    WHERE library_id = old.library_id AND folder_key = COALESCE(old.folder_id, '')
      AND file_type_key = COALESCE(old.file_type, '');
END;
CREATE TRIGGER IF NOT EXISTS asset_counts_after_update
AFTER UPDATE OF library_id, folder_id, file_type, deleted_at, mobrel_visible ON assets
WHEN old.library_id IS NOT new.library_id OR COALESCE(old.folder_id, '') IS NOT COALESCE(new.folder_id, '')
  OR COALESCE(old.file_type, '') IS NOT COALESCE(new.file_type, '')
  OR (old.deleted_at IS NULL) IS NOT (new.deleted_at IS NULL)
  OR (COALESCE(old.mobrel_visible, 1) = 1) IS NOT (COALESCE(new.mobrel_visible, 1) = 1)
BEGIN
  UPDATE asset_counts SET count = count - 1
    WHERE old.library_id IS NOT NULL AND old.deleted_at IS NULL AND COALESCE(old.mobrel_visible, 1) = 1
      AND library_id = old.library_id AND folder_key = COALESCE(old.folder_id, '')
      AND file_type_key = COALESCE(old.file_type, '');
  INSERT INTO asset_counts (library_id, folder_key, file_type_key, count)
    SELECT new.library_id, COALESCE(new.folder_id, ''), COALESCE(new.file_type, ''), 1
    WHERE new.library_id IS NOT NULL AND new.deleted_at IS NULL AND COALESCE(new.mobrel_visible, 1) = 1
    ON CONFLICT (library_id, folder_key, file_type_key) DO UPDATE SET count = count + 1;
END;
)sql";

// The change log of the asset rows: every insert, delete and update of a column some list
// filter reads names its row, in order (seq only grows: the log is cut from its old end and
// always keeps its newest entry). Kept row sets (asset_row_sets.h) test only the rows named
// since they were made. The origin tells one file's log from another's at the same path. A new
// filter on another column adds that column to the update trigger's test.
constexpr const char* kAssetChangesBatch = R"sql(
CREATE TABLE asset_changes (
  seq INTEGER PRIMARY KEY,
  row INTEGER NOT NULL
);
CREATE TABLE asset_change_origin (token TEXT NOT NULL);
INSERT INTO asset_change_origin (token) VALUES (lower(hex(randomblob(16))));
CREATE TRIGGER IF NOT EXISTS asset_changes_after_insert AFTER INSERT ON assets BEGIN
  INSERT INTO asset_changes (row) VALUES (new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS asset_changes_after_delete AFTER DELETE ON assets BEGIN
  INSERT INTO asset_changes (row) VALUES (old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS asset_changes_after_update AFTER UPDATE ON assets
WHEN old.rowid IS NOT new.rowid OR old.library_id IS NOT new.library_id OR old.folder_id IS NOT new.folder_id
  OR old.file_type IS NOT new.file_type OR old.deleted_at IS NOT new.deleted_at
  OR old.mobrel_visible IS NOT new.mobrel_visible OR old.rating IS NOT new.rating
  OR old.file_name IS NOT new.file_name OR old.note IS NOT new.note OR old.source_url IS NOT new.source_url
  OR old.metadata_json IS NOT new.metadata_json
BEGIN
  INSERT INTO asset_changes (row) VALUES (new.rowid);
  INSERT INTO asset_changes (row) SELECT old.rowid WHERE old.rowid IS NOT new.rowid;
END;
)sql";

// Entries the change log keeps; it is cut back to this many once it holds twice as many.
constexpr int64_t kKeptAssetChanges = 50000;

// Trigram index over the four searched columns: a pre-filter for the keyword search, whose exact
// LIKE test still decides. It keeps only row ids (no copy of the text). Every column is indexed
// with two U+0001 after it, so every character of the text begins a trigram: the terms that begin
// with a keyword of one or two characters then name every row that can hold it.
//
// Writes do not index: tokenising the whole record cost several times the write itself. The
// triggers only queue the row, and with it the text the index holds for it (the first queued
// text is the indexed one, so later changes keep it); catch_up_asset_search indexes the queue in
// batches. A search takes every queued row as a candidate, so it stays exact while the index
// lags behind.
constexpr const char* kAssetSearchQueueBatch = R"sql(
CREATE TABLE asset_search_pending (
  row INTEGER PRIMARY KEY,
  indexed INTEGER NOT NULL,
  file_name TEXT,
  note TEXT,
  source_url TEXT,
  metadata_json TEXT
);
CREATE TRIGGER IF NOT EXISTS asset_search_after_insert AFTER INSERT ON assets BEGIN
  INSERT INTO asset_search_pending (row, indexed) SELECT new.rowid, 0
    WHERE NOT EXISTS (SELECT 1 FROM asset_search_pending WHERE row = new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS asset_search_after_delete AFTER DELETE ON assets BEGIN
  INSERT INTO asset_search_pending (row, indexed, file_name, note, source_url, metadata_json)
    SELECT old.rowid, 1, old.file_name, old.note, old.source_url, old.metadata_json
    WHERE NOT EXISTS (SELECT 1 FROM asset_search_pending WHERE row = old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS asset_search_after_update AFTER UPDATE ON assets
WHEN old.rowid IS NOT new.rowid OR old.file_name IS NOT new.file_name OR old.note IS NOT new.note
  OR old.source_url IS NOT new.source_url OR old.metadata_json IS NOT new.metadata_json
BEGIN
  INSERT INTO asset_search_pending (row, indexed, file_name, note, source_url, metadata_json)
    SELECT old.rowid, 1, old.file_name, old.note, old.source_url, old.metadata_json
    WHERE NOT EXISTS (SELECT 1 FROM asset_search_pending WHERE row = old.rowid);
  INSERT INTO asset_search_pending (row, indexed) SELECT new.rowid, 0
    WHERE new.rowid IS NOT old.rowid AND NOT EXISTS (SELECT 1 FROM asset_search_pending WHERE row = new.rowid);
END;
)sql";

// A library without the index: an empty index and every row queued.
constexpr const char* kAssetSearchBatch = R"sql(
CREATE VIRTUAL TABLE assets_fts USING fts5(
  file_name, note, source_url, metadata_json,
  content = '', tokenize = 'trigram', detail = none, columnsize = 0);
CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts_terms USING fts5vocab(assets_fts, 'row');
)sql";

constexpr const char* kQueueEveryRowSql =
    "INSERT INTO asset_search_pending (row, indexed) SELECT rowid, 0 FROM assets";

// The index of the previous form was written by triggers on every write; it is up to date, so
// only its triggers give way to the queue.
constexpr const char* kDropSearchTriggersBatch = R"sql(
DROP TRIGGER IF EXISTS assets_fts_after_insert;
DROP TRIGGER IF EXISTS assets_fts_after_delete;
DROP TRIGGER IF EXISTS assets_fts_after_update;
)sql";

// The first form of the index read its text from assets and could not find keywords shorter than
// three characters; it is derived data and is made again in the form above.
constexpr const char* kDropFirstSearchBatch = R"sql(
DROP TRIGGER IF EXISTS assets_fts_after_insert;
DROP TRIGGER IF EXISTS assets_fts_after_delete;
DROP TRIGGER IF EXISTS assets_fts_after_update;
DROP TABLE IF EXISTS assets_fts_terms;
DROP TABLE IF EXISTS assets_fts;
DROP TABLE IF EXISTS asset_search_pending;
)sql";

// BEGIN IMMEDIATE that rolls back unless committed. Throws SQLite::Exception.
class LibraryWriteTransaction {
 public:
  explicit LibraryWriteTransaction(LibraryConnection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }
  ~LibraryWriteTransaction() {
    if (done_) return;
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
      // SQLite may have ended the transaction itself.
    }
  }
  LibraryWriteTransaction(const LibraryWriteTransaction&) = delete;
  LibraryWriteTransaction& operator=(const LibraryWriteTransaction&) = delete;
  void commit() {
    conn_.exec("COMMIT");
    done_ = true;
  }

 private:
  LibraryConnection& conn_;
  bool done_ = false;
};

Result<bool> schema_object_exists(LibraryConnection& conn, const char* name) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
    stmt->bind(1, name);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() > 0;
  });
}

// Creates a derived table with its triggers and first contents in one write transaction, so a
// table exists only together with the triggers that keep it, whoever opens the file first.
Status create_derived_table_once(LibraryConnection& conn, const char* table, const char* batch) {
  QY_TRY(present, schema_object_exists(conn, table));
  if (present) return {};
  return sqlite_try([&] {
    conn.exec("BEGIN IMMEDIATE");
    try {
      bool made_meanwhile = false;
      {
        auto again = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
        again->bind(1, table);
        again->executeStep();
        made_meanwhile = again->getColumn(0).getInt64() > 0;
      }
      if (!made_meanwhile) conn.exec(batch);
      conn.exec("COMMIT");
    } catch (...) {
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
        // SQLite may have ended the transaction itself.
      }
      throw;
    }
  });
}

}  // namespace

Status upgrade_asset_query_schema(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kAssetQueryIndexBatch); }));
  QY_CHECK(create_derived_table_once(conn, "asset_counts", kAssetCountsBatch));
  QY_CHECK(create_derived_table_once(conn, "tag_counts", kTagCountsBatch));
  QY_CHECK(create_derived_table_once(conn, "asset_changes", kAssetChangesBatch));
  QY_TRY(first_form, sqlite_try([&] {
    auto stmt = conn.cached(
        "SELECT COUNT(*) FROM sqlite_master WHERE name = 'assets_fts' AND sql LIKE '%content = ''assets''%'");
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() > 0;
  }));
  if (first_form) {
    QY_CHECK(sqlite_try([&] {
      LibraryWriteTransaction tx(conn);
      conn.exec(kDropFirstSearchBatch);
      tx.commit();
    }));
  }
  QY_TRY(index_present, schema_object_exists(conn, "assets_fts"));
  QY_TRY(queue_present, schema_object_exists(conn, "asset_search_pending"));
  if (index_present && queue_present) return {};
  return sqlite_try([&] {
    LibraryWriteTransaction tx(conn);
    // Another process may have done it meanwhile.
    bool index_now = false, queue_now = false;
    {
      auto again = conn.cached(
          "SELECT COALESCE(SUM(name = 'assets_fts'), 0), COALESCE(SUM(name = 'asset_search_pending'), 0) "
          "FROM sqlite_master");
      again->executeStep();
      index_now = again->getColumn(0).getInt64() > 0;
      queue_now = again->getColumn(1).getInt64() > 0;
    }
    if (!index_now) {
      // A queue without its index names only what changed since: every row is queued anew.
      conn.exec("DROP TABLE IF EXISTS asset_search_pending");
      conn.exec(kAssetSearchQueueBatch);
      conn.exec(kAssetSearchBatch);
      conn.exec(kQueueEveryRowSql);
    } else if (!queue_now) {
      conn.exec(kDropSearchTriggersBatch);
      conn.exec(kAssetSearchQueueBatch);
    }
    tx.commit();
  });
}

namespace {

// Every object upgrade_asset_query_schema makes, triggers first: no write may meet a trigger
// whose table is gone. An aid added there is added here too.
constexpr const char* kDropAssetQueryAidsBatch = R"sql(
DROP TRIGGER IF EXISTS asset_counts_after_insert;
DROP TRIGGER IF EXISTS asset_counts_after_delete;
DROP TRIGGER IF EXISTS asset_counts_after_update;
DROP TRIGGER IF EXISTS tag_counts_after_link_insert;
DROP TRIGGER IF EXISTS tag_counts_after_link_delete;
DROP TRIGGER IF EXISTS tag_counts_after_link_update;
DROP TRIGGER IF EXISTS tag_counts_after_asset_insert;
DROP TRIGGER IF EXISTS tag_counts_after_asset_delete;
DROP TRIGGER IF EXISTS tag_counts_after_asset_update;
DROP TRIGGER IF EXISTS asset_changes_after_insert;
DROP TRIGGER IF EXISTS asset_changes_after_delete;
DROP TRIGGER IF EXISTS asset_changes_after_update;
DROP TRIGGER IF EXISTS asset_search_after_insert;
DROP TRIGGER IF EXISTS asset_search_after_delete;
DROP TRIGGER IF EXISTS asset_search_after_update;
DROP TABLE IF EXISTS asset_counts;
DROP TABLE IF EXISTS tag_counts;
DROP TABLE IF EXISTS asset_changes;
DROP TABLE IF EXISTS asset_change_origin;
DROP TABLE IF EXISTS assets_fts_terms;
DROP TABLE IF EXISTS assets_fts;
DROP TABLE IF EXISTS asset_search_pending;
DROP INDEX IF EXISTS idx_assets_library_folder_key_created;
DROP INDEX IF EXISTS idx_assets_library_deleted_order;
DROP INDEX IF EXISTS idx_assets_library_quick_access_updated;
DROP INDEX IF EXISTS idx_assets_library_deleted_name_order;
DROP INDEX IF EXISTS idx_assets_library_deleted_size_order;
DROP INDEX IF EXISTS idx_assets_library_deleted_created_asc_order;
DROP INDEX IF EXISTS idx_assets_library_deleted_updated_order;
DROP INDEX IF EXISTS idx_assets_library_deleted_imported_order;
)sql";

// Files of this process with a load running while their aids are set aside.
std::mutex& loads_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::multiset<std::string>& loads_running() {
  static std::multiset<std::string> files;
  return files;
}
bool load_running(const LibraryConnection& conn) {
  std::lock_guard lock(loads_mutex());
  return loads_running().contains(conn.path().native());
}

}  // namespace

Result<bool> set_asset_query_aids_aside(LibraryConnection& conn, int64_t incoming_rows) {
  {
    std::lock_guard lock(loads_mutex());
    loads_running().insert(conn.path().native());
  }
  auto aside = sqlite_try([&] {
    LibraryWriteTransaction tx(conn);
    // Rebuilding reads every row: worth it only when most of them arrive with the load.
    {
      auto rows = conn.cached("SELECT COUNT(*) FROM assets");
      rows->executeStep();
      if (rows->getColumn(0).getInt64() > incoming_rows) return false;
    }
    conn.exec(kDropAssetQueryAidsBatch);
    tx.commit();
    return true;
  });
  if (!aside || !*aside) end_asset_load(conn);
  return aside;
}

void end_asset_load(const LibraryConnection& conn) {
  std::lock_guard lock(loads_mutex());
  auto& files = loads_running();
  if (auto it = files.find(conn.path().native()); it != files.end()) files.erase(it);
}

Status prune_asset_changes(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto span = conn.cached("SELECT COALESCE(MAX(seq) - MIN(seq), 0) FROM asset_changes");
    span->executeStep();
    if (span->getColumn(0).getInt64() < 2 * kKeptAssetChanges) return;
    LibraryWriteTransaction tx(conn);
    auto cut = conn.cached("DELETE FROM asset_changes WHERE seq <= (SELECT MAX(seq) FROM asset_changes) - ?1");
    cut->bind(1, kKeptAssetChanges);
    cut->exec();
    tx.commit();
  });
}

namespace {
Result<int64_t> catch_up_once(LibraryConnection& conn, int64_t max_rows);
}  // namespace

Result<int64_t> catch_up_asset_search(LibraryConnection& conn, int64_t max_rows) {
  auto done = catch_up_once(conn, max_rows);
  // A load of this process may set the aids aside between any two of its statements.
  if (!done && load_running(conn)) return int64_t{0};
  return done;
}

namespace {
Result<int64_t> catch_up_once(LibraryConnection& conn, int64_t max_rows) {
  // Set aside for a load: they come back whole once it has ended (every row queued anew).
  QY_TRY(queue_present, schema_object_exists(conn, "asset_search_pending"));
  if (!queue_present) {
    if (load_running(conn)) return int64_t{0};
    QY_CHECK(upgrade_asset_query_schema(conn));
  }
  QY_CHECK(prune_asset_changes(conn));
  return sqlite_try([&]() -> int64_t {
    {
      // Most calls find nothing queued: they never take the write lock.
      auto any = conn.cached("SELECT EXISTS (SELECT 1 FROM asset_search_pending)");
      any->executeStep();
      if (any->getColumn(0).getInt64() == 0) return 0;
    }
    LibraryWriteTransaction tx(conn);
    int64_t last = 0, rows = 0;
    {
      auto s = conn.cached(
          "SELECT COUNT(*), MAX(row) FROM (SELECT row FROM asset_search_pending ORDER BY row LIMIT ?1)");
      s->bind(1, max_rows);
      s->executeStep();
      rows = s->getColumn(0).getInt64();
      last = s->getColumn(1).getInt64();
    }
    if (rows == 0) return 0;
    // Out with the text the index holds, in with the row's text now (none for a row since deleted).
    auto out = conn.cached(
        "INSERT INTO assets_fts (assets_fts, rowid, file_name, note, source_url, metadata_json) "
        "SELECT 'delete', row, file_name || char(1, 1), note || char(1, 1), source_url || char(1, 1), "
        "metadata_json || char(1, 1) FROM asset_search_pending WHERE row <= ?1 AND indexed = 1");
    out->bind(1, last);
    out->exec();
    auto in = conn.cached(
        "INSERT INTO assets_fts (rowid, file_name, note, source_url, metadata_json) "
        "SELECT assets.rowid, assets.file_name || char(1, 1), assets.note || char(1, 1), "
        "assets.source_url || char(1, 1), assets.metadata_json || char(1, 1) "
        "FROM asset_search_pending CROSS JOIN assets ON assets.rowid = asset_search_pending.row "
        "WHERE asset_search_pending.row <= ?1");
    in->bind(1, last);
    in->exec();
    auto done = conn.cached("DELETE FROM asset_search_pending WHERE row <= ?1");
    done->bind(1, last);
    done->exec();
    tx.commit();
    return rows;
  });
}
}  // namespace

Status create_library_schema(LibraryConnection& conn) {
  QY_CHECK(create_library_schema_without_query_aids(conn));
  QY_CHECK(upgrade_asset_query_schema(conn));
  return sqlite_try([&] { conn.exec(fmt::format("PRAGMA user_version = {}", kLibrarySchemaVersion)); });
}

Status create_library_schema_without_query_aids(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kCreationBatch); }));

  QY_CHECK(sqlite_try([&] {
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
  }));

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
  for (const auto& [column, definition] : kCanvasNodeColumns) {
    QY_CHECK(add_column_if_missing(conn, "canvas_nodes", column, definition));
  }

  QY_CHECK(run_canvas_schema_v2_step(conn));

  QY_CHECK(sqlite_try([&] {
    conn.exec("UPDATE canvas_nodes SET id = 'canvas-node-' || rowid WHERE id IS NULL OR TRIM(id) = ''");
  }));

  QY_CHECK(create_canvas_indexes(conn));
  QY_CHECK(add_column_if_missing(conn, "folders", "deleted_at", "INTEGER"));
  QY_CHECK(sqlite_try([&] { conn.exec(kFolderIndexBatch); }));
  return upgrade_assets_schema(conn);
}

}  // namespace quillory
