/*
 * Keeps the progress rows of the `migrations` table and turns them into the status record that is
 * sent as JSON. Writers replace a whole row at a time, and the reader picks one row out of the
 * first import's and the reconciliation's. The progress columns may be absent in older tables, so
 * they are added before the reader's query names them; the row writer does not add them itself and
 * needs them in place.
 */
#include "commands/migration/migration_status.h"

#include <fmt/format.h>

#include <array>

#include "media/file_names.h"
#include "repositories/storage_mode.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

namespace {

// An absent value becomes an explicit null, so the reply has the same keys in every state.
Json optional_text_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_i64_json(const std::optional<int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The one-argument `bind` sets NULL. Doing so explicitly keeps the parameter independent of what a
// reused statement held before.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);
  }
}

void bind_optional(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);
  }
}

// NULL is tested first because SQLite would convert it to an empty text, and "no error" could not
// be told from an empty one.
std::optional<std::string> column_optional_text(SQLite::Statement& stmt, int index) {
  if (stmt.isColumnNull(index)) return std::nullopt;
  return stmt.getColumn(index).getString();
}

// Without the test a NULL time would read as 0, a valid timestamp.
std::optional<int64_t> column_optional_i64(SQLite::Statement& stmt, int index) {
  if (stmt.isColumnNull(index)) return std::nullopt;
  return stmt.getColumn(index).getInt64();
}

}  // namespace

Json migration_status_json(const MigrationStatus& s) {
  Json out = Json::object();
  out["mode"] = s.mode;
  out["databasePath"] = s.database_path;
  out["databaseExists"] = s.database_exists;
  out["jsonModeForced"] = s.json_mode_forced;
  out["status"] = s.status;
  out["totalCount"] = s.counts.total;
  out["processedCount"] = s.counts.processed;
  out["successCount"] = s.counts.success;
  out["failedCount"] = s.counts.failed;
  out["currentFile"] = optional_text_json(s.current_file);
  out["error"] = optional_text_json(s.error);
  out["startedAt"] = optional_i64_json(s.started_at);
  out["finishedAt"] = optional_i64_json(s.finished_at);
  return out;
}

Result<MigrationStatus> read_migration_status(const fs::path& data_dir) {
  MigrationStatus status;
  // A file path may hold bytes that are not UTF-8, while this text ends up in a JSON reply.
  status.database_path = sanitize_utf8(library_database_path(data_dir).native());
  status.database_exists = library_database_exists(data_dir);
  status.json_mode_forced = is_json_mode_forced(data_dir);
  // Returns before the open call below, so asking for the status does not touch a database that is
  // not there.
  if (!status.database_exists) {
    status.mode = "json";
    status.status = "not_started";
    return status;
  }

  // A failed open is tolerated only in forced JSON mode. Otherwise the check after this branch
  // passes the error on and no status is returned.
  auto opened = open_library_database(data_dir);
  if (!opened && status.json_mode_forced) {
    // The legacy files answer while the database cannot be opened; the file waits for a repair.
    status.mode = "json";
    status.status = "failed";
    status.error = opened.error().text();
    return status;
  }
  QY_TRY(conn, std::move(opened));
  // Must run before the query below: preparing it fails on a table that lacks one of the named
  // columns.
  QY_CHECK(ensure_migration_progress_columns(conn));
  status.mode = status.json_mode_forced ? "json" : "sqlite";

  QY_CHECK(sqlite_try([&] {
    // With the first import "failed" and the reconciliation "success" the ranks are 0 and 1, so
    // the failure is reported. With both "success" they are 2 and 1, so the reconciliation is
    // reported. A first import that stands alone is found at either rank.
    auto stmt = conn.cached(
        "SELECT status, total_count, processed_count, success_count, failed_count, current_file, "
        "error, started_at, finished_at FROM migrations WHERE id IN (?1, ?2) "
        // A first import that did not succeed speaks over the reconciliation row.
        "ORDER BY CASE WHEN id = ?1 AND status <> 'success' THEN 0 WHEN id = ?2 THEN 1 ELSE 2 END "
        "LIMIT 1");
    stmt->bind(1, kFirstImport.id);
    stmt->bind(2, kLateReconciliation.id);
    // The database exists but neither migration has a row yet; counts stay 0 and the times stay
    // unset.
    if (!stmt->executeStep()) {
      status.status = "schema_ready";
      return;
    }
    status.status = stmt->getColumn(0).getString();
    // Columns added later by ALTER TABLE are NULL in the rows that already existed, and such
    // counts read as 0.
    status.counts.total = column_optional_i64(*stmt, 1).value_or(0);
    status.counts.processed = column_optional_i64(*stmt, 2).value_or(0);
    status.counts.success = column_optional_i64(*stmt, 3).value_or(0);
    status.counts.failed = column_optional_i64(*stmt, 4).value_or(0);
    status.current_file = column_optional_text(*stmt, 5);
    status.error = column_optional_text(*stmt, 6);
    status.started_at = column_optional_i64(*stmt, 7);
    status.finished_at = column_optional_i64(*stmt, 8);
  }));
  return status;
}

// An existing row keeps nothing of its former content: an unset `error` or `finished_at` clears
// the one from an earlier run, and counts left at their default overwrite stored ones with 0.
// Callers therefore pass the full state each time.
Status upsert_migration_row(LibraryConnection& conn, const MigrationRow& row) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO migrations (id, version, name, status, started_at, finished_at, error, "
        "total_count, processed_count, success_count, failed_count, current_file) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(id) DO UPDATE SET version = excluded.version, name = excluded.name, "
        "status = excluded.status, started_at = excluded.started_at, "
        "finished_at = excluded.finished_at, error = excluded.error, "
        "total_count = excluded.total_count, processed_count = excluded.processed_count, "
        "success_count = excluded.success_count, failed_count = excluded.failed_count, "
        "current_file = excluded.current_file");
    stmt->bind(1, row.migration.id);
    stmt->bind(2, row.migration.version);
    stmt->bind(3, row.migration.name);
    stmt->bind(4, row.status);
    stmt->bind(5, row.started_at);
    bind_optional(*stmt, 6, row.finished_at);
    bind_optional(*stmt, 7, row.error);
    stmt->bind(8, row.counts.total);
    stmt->bind(9, row.counts.processed);
    stmt->bind(10, row.counts.success);
    stmt->bind(11, row.counts.failed);
    bind_optional(*stmt, 12, row.current_file);
    stmt->exec();
  });
}

// EXISTS yields exactly one row, so an unknown id gives 0 and thus false, the same as a row with
// another status.
Result<bool> migration_succeeded(LibraryConnection& conn, std::string_view id) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT EXISTS(SELECT 1 FROM migrations WHERE id = ?1 AND status = 'success')");
    stmt->bind(1, std::string(id));
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() != 0;
  });
}

std::string record_migration_failure(LibraryConnection& conn, const MigrationCounts& counts,
                                     int64_t started_at, const std::string& message) {
  // The unset member is `current_file`, so a failed row no longer names a file; `message` goes
  // into `error`.
  MigrationRow row{kFirstImport, "failed", counts, std::nullopt, message, started_at, now_ms()};
  if (auto written = upsert_migration_row(conn, row); !written) return written.error().text();
  return message;
}

Status ensure_migration_progress_columns(LibraryConnection& conn) {
  // An ALTER statement cannot take column names as bound parameters. They are formatted into the
  // SQL, which is why they come from this constant list.
  static constexpr std::array<std::pair<const char*, const char*>, 5> kColumns{{
      {"total_count", "INTEGER"},
      {"processed_count", "INTEGER"},
      {"success_count", "INTEGER"},
      {"failed_count", "INTEGER"},
      {"current_file", "TEXT"},
  }};
  for (const auto& [name, type] : kColumns) {
    auto has_column = [&] {
      return sqlite_try([&] {
        auto stmt = conn.cached("SELECT COUNT(*) FROM pragma_table_info('migrations') WHERE name = ?1");
        stmt->bind(1, name);
        stmt->executeStep();
        return stmt->getColumn(0).getInt64() > 0;
      });
    };
    // A missing `migrations` table also counts 0 columns here. The ALTER then fails, the second
    // look-up finds nothing either, and the error of the ALTER is returned.
    auto present = has_column();
    if (!present) return fail(present.error());
    if (*present) continue;
    auto added =
        sqlite_try([&] { conn.exec(fmt::format("ALTER TABLE migrations ADD COLUMN {} {}", name, type)); });
    if (added) continue;
    // Another connection may have added it between the look-up and the ALTER.
    auto now_present = has_column();
    // Reports the error of the ALTER even when the second look-up itself failed, since that is the
    // first cause.
    if (!now_present || !*now_present) return added;
  }
  return {};
}

}  // namespace quillory::migration
