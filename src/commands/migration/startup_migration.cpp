#include "commands/migration/startup_migration.h"

#include <sys/stat.h>

#include <limits>
#include <optional>

#include "commands/migration/json_import.h"
#include "commands/migration/late_reconciliation.h"
#include "commands/migration/legacy_repairs.h"
#include "media/file_names.h"
#include "repositories/legacy_files.h"
#include "repositories/library_database.h"
#include "repositories/storage_mode.h"
#include "support/log.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

namespace {

// The item file's modification time in ms; none when unreadable or before the epoch.
std::optional<int64_t> items_file_cutoff(const fs::path& data_dir) {
  struct stat st {};
  if (::stat(legacy::items_file_path(data_dir).c_str(), &st) != 0) return std::nullopt;
  int64_t sec = st.st_mtim.tv_sec;
  int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (sec > (kMax - nsec / 1'000'000) / 1000) return kMax;
  return sec * 1000 + nsec / 1'000'000;
}

MigrationRow done_row(const MigrationId& id, int64_t count, int64_t started_at, int64_t finished_at) {
  return {id, "success", {count, count, count, 0}, std::nullopt, std::nullopt, started_at, finished_at};
}

Result<int64_t> count_default_live_assets(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM assets WHERE library_id = ?1 AND deleted_at IS NULL");
    stmt->bind(1, "default");
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

// The first import's row status; none when no run ever recorded one.
Result<std::optional<std::string>> first_import_row_status(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT status FROM migrations WHERE id = ?1");
    stmt->bind(1, kFirstImport.id);
    if (!stmt->executeStep() || stmt->isColumnNull(0)) return std::optional<std::string>{};
    return std::optional<std::string>(stmt->getColumn(0).getString());
  });
}

}  // namespace

Result<MigrationStatus> ensure_sqlite_asset_library(const fs::path& data_dir) {
  if (is_json_mode_forced(data_dir)) return read_migration_status(data_dir);

  std::optional<LibraryConnection> conn;
  {
    QY_TRY(opened, open_library_database(data_dir));
    conn.emplace(std::move(opened));
  }
  QY_CHECK(ensure_migration_progress_columns(*conn));
  QY_TRY(live_assets, count_default_live_assets(*conn));
  QY_TRY(first_import_done, migration_succeeded(*conn, kFirstImport.id));
  QY_TRY(reconciliation_done, migration_succeeded(*conn, kLateReconciliation.id));
  QY_TRY(canvas_repair_done, migration_succeeded(*conn, kCanvasOnlyRepair.id));
  QY_TRY(embedded_repair_done, migration_succeeded(*conn, kEmbeddedSourceRepair.id));
  QY_TRY(first_import_status, first_import_row_status(*conn));

  // The item list as the repair read it, for the first import below (read once: parsing a
  // large list costs a good part of the import).
  std::optional<JsonList> items_read;
  if (!canvas_repair_done) {
    auto cutoff = items_file_cutoff(data_dir);
    auto items = legacy::read_items_file(data_dir);
    if (!items) {
      log_info(kMigrationLogTag, "canvas-only visibility repair will retry: {}", items.error());
    } else {
      QY_CHECK(separate_canvas_only_assets(*conn, *items, cutoff));
      int64_t now = now_ms();
      auto count = static_cast<int64_t>(items->size());
      QY_CHECK(upsert_migration_row(*conn, done_row(kCanvasOnlyRepair, count, now, now)));
      items_read = std::move(*items);
    }
  }

  if (!embedded_repair_done) {
    int64_t started_at = now_ms();
    auto rewritten = move_embedded_sources_to_files(data_dir, *conn);
    if (!rewritten) {
      log_info(kMigrationLogTag, "embedded asset source repair will retry: {}", rewritten.error());
    } else {
      QY_CHECK(upsert_migration_row(
          *conn, done_row(kEmbeddedSourceRepair, *rewritten, started_at, now_ms())));
    }
  }

  // An import that was cut short left some assets but not the rest (canvas nodes come last):
  // the rows, not the asset count, tell that it has to run again.
  if (first_import_status && !first_import_done) {
    conn.reset();
    if (items_read) return run_json_to_sqlite_migration(data_dir, std::move(*items_read));
    return run_json_to_sqlite_migration(data_dir);
  }

  if (live_assets > 0) {
    if (!first_import_done) {
      int64_t now = now_ms();
      QY_CHECK(upsert_migration_row(*conn, done_row(kFirstImport, live_assets, now, now)));
    }
    conn.reset();
    if (!reconciliation_done) {
      if (auto reconciled = run_late_json_reconciliation(data_dir); !reconciled) {
        log_info(kMigrationLogTag, "late JSON reconciliation will retry on next startup: {}",
                 reconciled.error());
      }
    }
    QY_CHECK(set_json_storage_mode(data_dir, false));
    return read_migration_status(data_dir);
  }

  if (first_import_done) {
    conn.reset();
    if (!reconciliation_done) QY_CHECK(run_late_json_reconciliation(data_dir));
    return read_migration_status(data_dir);
  }

  conn.reset();
  if (!items_read) {
    QY_TRY(items, legacy::read_items_file(data_dir));
    items_read = std::move(items);
  }
  if (!items_read->empty()) return run_json_to_sqlite_migration(data_dir, std::move(*items_read));

  {
    QY_TRY(again, open_library_database(data_dir));
    QY_CHECK(ensure_migration_progress_columns(again));
    int64_t now = now_ms();
    QY_CHECK(upsert_migration_row(again, done_row(kFirstImport, 0, now, now)));
    QY_CHECK(upsert_migration_row(again, done_row(kLateReconciliation, 0, now, now)));
  }
  QY_CHECK(set_json_storage_mode(data_dir, false));
  return read_migration_status(data_dir);
}

// Changes nothing but the mode: no data goes back to the JSON files and no migration row is
// touched. The page asks for it only when a start failed for a reason that does not pass (not
// a lock, a full disk or a folder that cannot be written).
Result<MigrationStatus> rollback_to_json_mode(const fs::path& data_dir) {
  QY_CHECK(set_json_storage_mode(data_dir, true));
  return read_migration_status(data_dir);
}

}  // namespace quillory::migration
