#include "commands/migration/json_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/migration/sql_support.h"
#include "commands/migration/startup_migration.h"
#include "media/file_names.h"
#include "repositories/asset_records.h"
#include "repositories/asset_query_aids.h"
#include "repositories/asset_search_keeper.h"
#include "repositories/canvas_node_rows.h"
#include "repositories/legacy_files.h"
#include "repositories/library_schema.h"
#include "repositories/storage_mode.h"
#include "support/log.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderMissingId = "folder missing id";

struct ExistingRow {
  bool deleted = false;
  int64_t updated_at = 0;
};

// deleted_at and updated_at of the row `sql` selects by id, if there is one.
Result<std::optional<ExistingRow>> existing_row(LibraryConnection& conn, const char* sql,
                                                const std::string& id) {
  return sqlite_try([&] {
    auto stmt = conn.cached(sql);
    stmt->bind(1, id);
    if (!stmt->executeStep()) return std::optional<ExistingRow>{};
    ExistingRow row;
    row.deleted = !stmt->isColumnNull(0);
    row.updated_at = stmt->isColumnNull(1) ? 0 : stmt->getColumn(1).getInt64();
    return std::optional<ExistingRow>(row);
  });
}

// When a legacy record was last changed: `updatedAt`, else `createdAt`; a deletion counts as a
// change at its own time. None when the record tells nothing.
std::optional<int64_t> record_changed_at(const Json& record) {
  std::optional<int64_t> changed = record_integer(record, "updatedAt");
  if (!changed) changed = record_integer(record, "createdAt");
  if (auto deleted = record_deleted_at(record)) changed = std::max(changed.value_or(0), *deleted);
  return changed;
}

// A record replaces an existing live row only when it is strictly newer.
bool record_is_newer(const Json& record, const ExistingRow& row) {
  auto changed = record_changed_at(record);
  return changed && *changed > row.updated_at;
}

Status mark_deleted(LibraryConnection& conn, const char* sql, const std::string& id, int64_t deleted_at) {
  return sqlite_try([&] {
    auto stmt = conn.cached(sql);
    stmt->bind(1, id);
    stmt->bind(2, deleted_at);
    stmt->exec();
  });
}

std::string item_path_text(const Json& item) {
  if (!item.is_object()) return "";
  const Json* path = json::find(item, "path");
  return path && path->is_string() ? path->get<std::string>() : "";
}

Status insert_default_rows(LibraryConnection& conn, int64_t now) {
  return sqlite_try([&] {
    {
      auto stmt = conn.cached(
          "INSERT OR IGNORE INTO libraries (id, name, path, created_at, updated_at) "
          "VALUES (?1, 'Default Library', '', ?2, ?2)");
      stmt->bind(1, kDefaultLibraryId);
      stmt->bind(2, now);
      stmt->exec();
    }
    auto stmt = conn.cached(
        "INSERT OR IGNORE INTO canvases (id, project_id, library_id, name, description, "
        "thumbnail_path, sort_order, is_active, is_snapshot, source_canvas_id, created_at, "
        "updated_at, last_opened_at, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, '', NULL, 0, 1, 0, NULL, ?5, ?5, ?5, NULL)");
    stmt->bind(1, kDefaultCanvasId);
    stmt->bind(2, kDefaultProjectId);
    stmt->bind(3, kDefaultLibraryId);
    stmt->bind(4, kDefaultCanvasName);
    stmt->bind(5, now);
    stmt->exec();
  });
}

// Writes one folder unless the database already holds it (soft-deleted, or not older).
Status import_folder(LibraryConnection& conn, const Json& folder, const std::string& id, int64_t position,
                     int64_t now) {
  QY_TRY(existing, existing_row(conn, "SELECT deleted_at, updated_at FROM folders WHERE id = ?1", id));
  if (existing && (existing->deleted || !record_is_newer(folder, *existing))) return {};
  QY_CHECK(write_folder_row(conn, folder, position, now));
  if (auto deleted = record_deleted_at(folder)) {
    QY_CHECK(mark_deleted(conn, "UPDATE folders SET deleted_at = ?2 WHERE id = ?1", id, *deleted));
  }
  return {};
}

Status import_folders(LibraryConnection& conn, const JsonList& folders, const ImportLog& log, int64_t now,
                      int64_t& distinct_ids) {
  std::unordered_set<std::string> seen;
  for (size_t begin = 0; begin < folders.size(); begin += kBatchSize) {
    size_t end = std::min(folders.size(), begin + kBatchSize);
    QY_TRY(tx, BatchTransaction::begin(conn));
    for (size_t i = begin; i < end; ++i) {
      const Json& folder = folders[i];
      std::optional<std::string> id = folder.is_object() ? record_text(folder, "id") : std::nullopt;
      std::string error_id = fmt::format("{}-folder-{}", log.id, i + 1);
      // A record that cannot become a row is logged and passed over, so it cannot block
      // every later run.
      if (!id) {
        QY_CHECK(record_import_error(conn, log, error_id, "", kFolderMissingId));
        continue;
      }
      if (!seen.insert(*id).second) {
        QY_CHECK(record_import_error(conn, log, error_id, "", fmt::format("duplicate folder id: {}", *id)));
        continue;
      }
      QY_CHECK(import_folder(conn, folder, *id, static_cast<int64_t>(i), now));
    }
    QY_CHECK(tx.commit());
  }
  distinct_ids = static_cast<int64_t>(seen.size());
  return {};
}

// Writes one item unless the database already holds it; `live` tells how the asset ends up.
Status import_asset(LibraryConnection& conn, const Json& item, int64_t now, bool& live) {
  std::optional<std::string> id = item.is_object() ? record_text(item, "id") : std::nullopt;
  if (id) {
    QY_TRY(existing, existing_row(conn, "SELECT deleted_at, updated_at FROM assets WHERE id = ?1", *id));
    if (existing && (existing->deleted || !record_is_newer(item, *existing))) {
      live = !existing->deleted;
      return {};
    }
  }
  QY_CHECK(write_asset_row(conn, item, now));
  auto deleted = record_deleted_at(item);
  if (deleted) {
    QY_CHECK(mark_deleted(conn, "UPDATE assets SET deleted_at = ?2 WHERE id = ?1", *id, *deleted));
  }
  live = !deleted;
  return {};
}

Result<int64_t> count_where(LibraryConnection& conn, const char* sql) {
  return sqlite_try([&] {
    auto stmt = conn.cached(sql);
    stmt->bind(1, kDefaultLibraryId);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

// The node row an item would be written to on canvas "default", if it exists there.
Result<std::optional<ExistingRow>> existing_default_node(LibraryConnection& conn, const Json& node) {
  std::string requested = requested_canvas_node_id(node);
  return sqlite_try([&]() -> Result<std::optional<ExistingRow>> {
    std::string id = requested;
    {
      auto stmt = conn.cached("SELECT canvas_id FROM canvas_nodes WHERE id = ?1 LIMIT 1");
      stmt->bind(1, requested);
      if (!stmt->executeStep()) return std::optional<ExistingRow>{};
      if (stmt->isColumnNull(0) || stmt->getColumn(0).getString() != kDefaultCanvasId) {
        id = canvas_scoped_node_id(requested, kDefaultCanvasId);
      }
    }
    auto stmt =
        conn.cached("SELECT deleted_at, updated_at FROM canvas_nodes WHERE id = ?1 AND canvas_id = ?2");
    stmt->bind(1, id);
    stmt->bind(2, kDefaultCanvasId);
    if (!stmt->executeStep()) return std::optional<ExistingRow>{};
    ExistingRow row;
    row.deleted = !stmt->isColumnNull(0);
    row.updated_at = stmt->isColumnNull(1) ? 0 : stmt->getColumn(1).getInt64();
    return std::optional<ExistingRow>(row);
  });
}

}  // namespace

Status write_folder_row(LibraryConnection& conn, const Json& folder, int64_t position, int64_t now) {
  if (!folder.is_object()) return fail(kFolderMissingId);
  auto id = record_text(folder, "id");
  if (!id) return fail(kFolderMissingId);
  auto parent = record_text(folder, "parentId");
  std::string name = record_text(folder, "name").value_or("Folder");
  int64_t created_at = record_integer(folder, "createdAt").value_or(now);
  std::string metadata = dump_json(folder);
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT OR REPLACE INTO folders (id, library_id, parent_id, name, sort_order, created_at, "
        "updated_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    stmt->bind(1, *id);
    stmt->bind(2, kDefaultLibraryId);
    if (parent) {
      stmt->bind(3, *parent);
    } else {
      stmt->bind(3);
    }
    stmt->bind(4, name);
    stmt->bind(5, position);
    stmt->bind(6, created_at);
    stmt->bind(7, now);
    stmt->bind(8, metadata);
    stmt->exec();
  });
}

Status import_legacy_canvas_items(LibraryConnection& conn, const Json& canvas_state, int64_t now) {
  if (!canvas_state.is_object()) return {};
  const Json* items = json::find(canvas_state, "items");
  if (!items || !items->is_array() || items->empty()) return {};
  const Json list = *items;
  for (size_t begin = 0; begin < list.size(); begin += kBatchSize) {
    size_t end = std::min(list.size(), begin + kBatchSize);
    QY_TRY(tx, BatchTransaction::begin(conn));
    for (size_t i = begin; i < end; ++i) {
      const Json& node = list[i];
      QY_TRY(existing, existing_default_node(conn, node));
      if (existing && (existing->deleted || !record_is_newer(node, *existing))) continue;
      int64_t z = 0;
      if (node.is_object()) {
        if (auto value = record_integer(node, "zIndex")) {
          z = *value;
        } else if (auto other = record_integer(node, "z_index")) {
          z = *other;
        }
      }
      auto written = upsert_canvas_node_row(conn, kDefaultCanvasId, node, now, z);
      if (!written) return fail(std::move(written).error());
    }
    QY_CHECK(tx.commit());
  }
  return {};
}

namespace {

// What one batch of items did, applied to the run's counts once the batch is committed.
struct ItemBatch {
  int64_t imported = 0;
  int64_t failed = 0;
  std::vector<std::pair<std::string, bool>> outcomes;  // id of each imported item, whether it ends live
};

// Writes items [begin, end) inside the open transaction. With `isolated`, each item runs in a
// savepoint, so a refused item leaves nothing behind and the others go on. Without, a refusal
// that SQLite made ends the batch with none (the caller rolls back and writes it again
// isolated): most batches refuse nothing, and a savepoint per item cost a copy of every page it
// touched. An item without an id is refused before anything is written, either way.
Result<std::optional<ItemBatch>> write_item_batch(LibraryConnection& conn, const JsonList& items, size_t begin,
                                                  size_t end, const ImportLog& log, int64_t started_at,
                                                  bool isolated) {
  ItemBatch batch;
  for (size_t i = begin; i < end; ++i) {
    const Json& item = items[i];
    std::optional<std::string> id = item.is_object() ? record_text(item, "id") : std::nullopt;
    bool live = false;
    Status written = fail(kAssetMissingIdError);
    if (id && isolated) {
      QY_TRY(outcome, within_savepoint(conn, [&] { return import_asset(conn, item, started_at, live); }));
      written = std::move(outcome);
    } else if (id) {
      written = import_asset(conn, item, started_at, live);
      if (!written) return std::optional<ItemBatch>{};
    }
    if (written) {
      ++batch.imported;
      batch.outcomes.emplace_back(std::move(*id), live);
      continue;
    }
    QY_CHECK(record_import_error(conn, log, fmt::format("{}-{}", log.id, i + 1), item_path_text(item),
                                 written.error()));
    ++batch.failed;
  }
  return std::optional<ItemBatch>(std::move(batch));
}

}  // namespace

Result<ImportCounts> import_json_into_sqlite(LibraryConnection& conn, const JsonList& items,
                                             const JsonList& folders, const Json& canvas_state,
                                             int64_t started_at) {
  QY_CHECK(insert_default_rows(conn, started_at));
  const ImportLog log{fmt::format("migration-error-{}", started_at), "migration",
                      static_cast<int64_t>(items.size()), started_at};

  ImportCounts counts;
  QY_CHECK(import_folders(conn, folders, log, started_at, counts.expected_folders));

  std::unordered_set<std::string> live_ids;
  const MigrationCounts base{static_cast<int64_t>(items.size()), 0, 0, 0};
  for (size_t begin = 0; begin < items.size(); begin += kBatchSize) {
    size_t end = std::min(items.size(), begin + kBatchSize);
    std::optional<ItemBatch> batch;
    for (bool isolated : {false, true}) {
      QY_TRY(tx, BatchTransaction::begin(conn));
      QY_TRY(written, write_item_batch(conn, items, begin, end, log, started_at, isolated));
      if (!written) continue;  // rolled back: written again item by item
      // The progress row goes with the batch: a commit of its own cost as much as the batch's.
      MigrationCounts progress = base;
      progress.processed = static_cast<int64_t>(end);
      progress.success = counts.imported + written->imported;
      progress.failed = counts.failed + written->failed;
      QY_CHECK(upsert_migration_row(
          conn, {kFirstImport, "running", progress, std::nullopt, std::nullopt, started_at, std::nullopt}));
      QY_CHECK(tx.commit());
      batch = std::move(written);
      break;
    }
    counts.processed = static_cast<int64_t>(end);
    counts.imported += batch->imported;
    counts.failed += batch->failed;
    for (auto& [id, live] : batch->outcomes) {
      if (live) {
        live_ids.insert(std::move(id));
      } else {
        live_ids.erase(id);
      }
    }
  }
  counts.expected_live_assets = static_cast<int64_t>(live_ids.size());

  QY_CHECK(import_legacy_canvas_items(conn, canvas_state, started_at));
  return counts;
}

Result<int64_t> count_library_assets(LibraryConnection& conn) {
  return count_where(conn, "SELECT COUNT(*) FROM assets WHERE library_id = ?1 AND deleted_at IS NULL");
}

Result<int64_t> count_library_folders(LibraryConnection& conn) {
  return count_where(conn, "SELECT COUNT(*) FROM folders WHERE library_id = ?1");
}

Status backup_json_files(const fs::path& data_dir) {
  QY_CHECK(backup_legacy_library(data_dir, kMigrationBackupPrefix, true));
  return {};
}

namespace {

Result<MigrationStatus> run_migration(const fs::path& data_dir, std::optional<JsonList> items_read) {
  QY_CHECK(backup_json_files(data_dir));
  QY_TRY(conn, open_library_database(data_dir));
  QY_CHECK(ensure_migration_progress_columns(conn));
  QY_CHECK(use_memory_statement_journals(conn));
  const int64_t started_at = now_ms();

  if (!items_read) {
    QY_TRY(read, legacy::read_items_file(data_dir));
    items_read = std::move(read);
  }
  const JsonList items = std::move(*items_read);
  QY_TRY(folders, legacy::read_folders_file(data_dir));
  Json canvas_state = legacy::read_canvas_file(data_dir).value_or(Json::object());
  const int64_t total = static_cast<int64_t>(items.size());

  // A library already in the database stays there when a later run fails: only a library that
  // was never migrated falls back to the JSON files.
  QY_TRY(already_migrated, migration_succeeded(conn, kFirstImport.id));
  QY_CHECK(upsert_migration_row(
      conn,
      {kFirstImport, "running", {total, 0, 0, 0}, std::nullopt, std::nullopt, started_at, std::nullopt}));

  auto fail_run = [&](const MigrationCounts& counts, const std::string& message) -> Result<MigrationStatus> {
    if (!already_migrated) QY_CHECK(set_json_storage_mode(data_dir, true));
    return fail(record_migration_failure(conn, counts, started_at, message));
  };

  // Into a library that holds no more asset rows than the list brings, the aids are built once
  // from all the rows at the end instead of row by row. When they cannot be set aside the rows
  // are written with them.
  const auto aside = set_asset_query_aids_aside(conn, total);
  const bool aids_aside = aside && *aside;
  auto imported = import_json_into_sqlite(conn, items, folders, canvas_state, started_at);
  // The outcome is written before the aids come back: their rebuild holds the write lock.
  auto outcome = [&]() -> Result<MigrationStatus> {
    if (!imported) return fail_run({total, 0, 0, total}, imported.error());
    const MigrationCounts counts{total, imported->processed, imported->imported, imported->failed};
    if (imported->failed > 0) {
      // A library already in the database keeps SQLite mode; the text says which mode it kept.
      return fail_run(counts, fmt::format("migration preserved {} mode because {} assets failed to import",
                                          already_migrated ? "SQLite" : "JSON", imported->failed));
    }

    QY_TRY(asset_count, count_library_assets(conn));
    QY_TRY(folder_count, count_library_folders(conn));
    if (asset_count < imported->expected_live_assets || folder_count < imported->expected_folders) {
      return fail_run(counts, fmt::format("validation failed: sqlite assets {}, expected at least "
                                          "{}; folders {}, expected at least {}",
                                          asset_count, imported->expected_live_assets, folder_count,
                                          imported->expected_folders));
    }

    const int64_t finished_at = now_ms();
    QY_CHECK(upsert_migration_row(
        conn, {kFirstImport, "success", counts, std::nullopt, std::nullopt, started_at, finished_at}));
    QY_CHECK(upsert_migration_row(
        conn, {kLateReconciliation, "success", counts, std::nullopt, std::nullopt, started_at, finished_at}));
    QY_CHECK(set_json_storage_mode(data_dir, false));
    return read_migration_status(data_dir);
  }();
  if (aids_aside) {
    end_asset_load(conn);
    // The application's keeper builds them behind the reply; without one they are built here.
    // Without them every read is still exact, and the next start builds them.
    if (!notify_asset_search_keeper(data_dir)) {
      if (auto rebuilt = upgrade_asset_query_schema(conn); !rebuilt)
        log_info(kMigrationLogTag, "library query aids will be rebuilt at the next start: {}", rebuilt.error());
    }
  }
  return outcome;
}

}  // namespace

Result<MigrationStatus> run_json_to_sqlite_migration(const fs::path& data_dir) {
  return run_migration(data_dir, std::nullopt);
}

Result<MigrationStatus> run_json_to_sqlite_migration(const fs::path& data_dir, JsonList items) {
  return run_migration(data_dir, std::move(items));
}

}  // namespace quillory::migration
