#pragma once
// Bookkeeping of the moves from the legacy JSON files into library.db: the rows of the
// `migrations` table with their progress columns, and the status record every migration
// command replies with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::migration {

struct MigrationId {
  const char* id;
  int64_t version;
  const char* name;
};

inline constexpr MigrationId kFirstImport{"json-to-sqlite-v1", 1, "JSON to SQLite migration"};
inline constexpr MigrationId kLateReconciliation{"json-to-sqlite-v2-reconcile", 2,
                                                 "Late JSON asset reconciliation"};
inline constexpr MigrationId kCanvasOnlyRepair{"canvas-only-asset-visibility-v2", 4,
                                               "Separate canvas-only references from mobrel assets"};
inline constexpr MigrationId kEmbeddedSourceRepair{"embedded-asset-sources-to-files-v1", 5,
                                                   "Move legacy embedded asset sources to files"};

struct MigrationCounts {
  int64_t total = 0;
  int64_t processed = 0;
  int64_t success = 0;
  int64_t failed = 0;
};

struct MigrationRow {
  MigrationId migration;
  std::string status;  // "running", "success", "failed"
  MigrationCounts counts;
  std::optional<std::string> current_file;
  std::optional<std::string> error;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
};

struct MigrationStatus {
  std::string mode;  // "sqlite" or "json"
  std::string database_path;
  bool database_exists = false;
  bool json_mode_forced = false;
  std::string status;  // "not_started", "schema_ready" or the chosen row's status
  MigrationCounts counts;
  std::optional<std::string> current_file;
  std::optional<std::string> error;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
};

// {mode, databasePath, databaseExists, jsonModeForced, status, totalCount, processedCount,
//  successCount, failedCount, currentFile, error, startedAt, finishedAt}
Json migration_status_json(const MigrationStatus& status);

// The mode and the state of the newest migration row (the reconciliation's before the first
// import's). Creates no database when there is none.
Result<MigrationStatus> read_migration_status(const std::filesystem::path& data_dir);

// Inserts the row or replaces every column of it; outside any transaction of its own.
Status upsert_migration_row(LibraryConnection& conn, const MigrationRow& row);

// The row with this id says "success".
Result<bool> migration_succeeded(LibraryConnection& conn, std::string_view id);

// Marks the first import failed with `message` and the given counts; returns the text the
// caller fails with: `message`, or the database's text when the row cannot be written.
std::string record_migration_failure(LibraryConnection& conn, const MigrationCounts& counts,
                                     int64_t started_at, const std::string& message);

// Adds the five progress columns that older tables lack. A column added meanwhile by another
// connection counts as added.
Status ensure_migration_progress_columns(LibraryConnection& conn);

}  // namespace quillory::migration
