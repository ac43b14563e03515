#include "repositories/asset_query_aids.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "repositories/asset_query_planner.h"

namespace quillory {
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

// The analysis state of the row `row` ("new", "old" or "assets") as the analysis counts tell
// them apart: "analyzed", "retry" (failed, fewer than three attempts), "skipped" (three or more)
// or "" (not yet analysed). Every record is JSON: the quick-access index refuses any other.
std::string analysis_state_sql(const std::string& row) {
  auto of_row = [&](std::string sql) {
    const std::string column = "metadata_json";
    for (size_t at = sql.find(column); at != std::string::npos;
         at = sql.find(column, at + row.size() + 1 + column.size()))
      sql.insert(at, row + ".");
    return sql;
  };
  return of_row(
      std::string("CASE WHEN ") + kAssetAnalyzedTest +
      " THEN 'analyzed' WHEN json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL AND "
      "COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) < 3 THEN 'retry' "
      "WHEN COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3 THEN 'skipped' "
      "ELSE '' END");
}

// The rows the analysis counts count: live, visible images of a library.
std::string analysis_counted_sql(const std::string& row) {
  return fmt::format(
      "{0}.file_type = 'image' AND {0}.library_id IS NOT NULL AND {0}.deleted_at IS NULL AND "
      "COALESCE({0}.mobrel_visible, 1) = 1",
      row);
}

// Live, visible images per library and analysis state, kept by triggers for every writer.
std::string analysis_counts_batch() {
  const std::string old_state = analysis_state_sql("old"), new_state = analysis_state_sql("new");
  const std::string old_counted = analysis_counted_sql("old"), new_counted = analysis_counted_sql("new");
  return fmt::format(R"sql(
CREATE TABLE asset_analysis_counts (
  library_id TEXT NOT NULL,
  state TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (library_id, state)
) WITHOUT ROWID;
INSERT INTO asset_analysis_counts (library_id, state, count)
  SELECT assets.library_id, {4}, COUNT(*) FROM assets WHERE {5} GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS asset_analysis_counts_after_insert AFTER INSERT ON assets
WHEN {3}
BEGIN
  INSERT INTO asset_analysis_counts (library_id, state, count) VALUES (new.library_id, {1}, 1)
    ON CONFLICT (library_id, state) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER IF NOT EXISTS asset_analysis_counts_after_delete AFTER DELETE ON assets
WHEN {2}
BEGIN
  UPDATE asset_analysis_counts SET count = count - 1 WHERE library_id = old.library_id AND state = {0};
END;
CREATE TRIGGER IF NOT EXISTS asset_analysis_counts_after_update
AFTER UPDATE OF library_id, file_type, deleted_at, mobrel_visible, metadata_json ON assets
WHEN ({2}) OR ({3})
BEGIN
  UPDATE asset_analysis_counts SET count = count - 1
    WHERE {2} AND library_id = old.library_id AND state = {0};
  INSERT INTO asset_analysis_counts (library_id, state, count) SELECT new.library_id, {1}, 1 WHERE {3}
    ON CONFLICT (library_id, state) DO UPDATE SET count = count + 1;
END;
)sql",
                     old_state, new_state, old_counted, new_counted, analysis_state_sql("assets"),
                     analysis_counted_sql("assets"));
}

// The update trigger of the change log. The sort keys are named too: kept order marks
// (asset_row_sets.h) hold while no entry follows them.
constexpr const char* kAssetChangesUpdateTrigger = R"sql(
CREATE TRIGGER IF NOT EXISTS asset_changes_after_update AFTER UPDATE ON assets
WHEN old.rowid IS NOT new.rowid OR old.library_id IS NOT new.library_id OR old.folder_id IS NOT new.folder_id
  OR old.file_type IS NOT new.file_type OR old.deleted_at IS NOT new.deleted_at
  OR old.mobrel_visible IS NOT new.mobrel_visible OR old.rating IS NOT new.rating
  OR old.file_name IS NOT new.file_name OR old.note IS NOT new.note OR old.source_url IS NOT new.source_url
  OR old.metadata_json IS NOT new.metadata_json OR old.id IS NOT new.id OR old.created_at IS NOT new.created_at
  OR old.imported_at IS NOT new.imported_at OR old.updated_at IS NOT new.updated_at
  OR old.file_size IS NOT new.file_size
BEGIN
  INSERT INTO asset_changes (row) VALUES (new.rowid);
  INSERT INTO asset_changes (row) SELECT old.rowid WHERE old.rowid IS NOT new.rowid;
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

}  // namespace

Status upgrade_asset_query_schema(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec(kAssetQueryIndexBatch); }));
  QY_CHECK(create_schema_once(conn, "asset_counts", kAssetCountsBatch));
  QY_CHECK(create_schema_once(conn, "tag_counts", kTagCountsBatch));
  static const std::string changes = std::string(kAssetChangesBatch) + kAssetChangesUpdateTrigger;
  QY_CHECK(create_schema_once(conn, "asset_changes", changes.c_str()));
  QY_CHECK(sqlite_try([&] {
    // An older log's update trigger did not name the sort keys.
    auto s = conn.cached(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'asset_changes_after_update' "
        "AND sql NOT LIKE '%old.file_size IS NOT new.file_size%'");
    s->executeStep();
    if (s->getColumn(0).getInt64() == 0) return;
    s->reset();
    LibraryWriteTransaction tx(conn);
    conn.exec(std::string("DROP TRIGGER IF EXISTS asset_changes_after_update;") + kAssetChangesUpdateTrigger);
    tx.commit();
  }));
  static const std::string analysis_counts = analysis_counts_batch();
  QY_CHECK(create_schema_once(conn, "asset_analysis_counts", analysis_counts.c_str()));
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
DROP TRIGGER IF EXISTS asset_analysis_counts_after_insert;
DROP TRIGGER IF EXISTS asset_analysis_counts_after_delete;
DROP TRIGGER IF EXISTS asset_analysis_counts_after_update;
DROP TABLE IF EXISTS asset_counts;
DROP TABLE IF EXISTS asset_analysis_counts;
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

}  // namespace quillory
