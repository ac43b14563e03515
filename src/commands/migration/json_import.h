#pragma once
// The move of a legacy JSON library (items, folders, canvas) into library.db in one run, in
// batches, with its progress rows, its log of refused records and a check by counting rows.
//
// Rows the database already has are kept: a run inserts what is missing, replaces a row only
// with a strictly newer record, never brings a soft-deleted row back, and stores legacy records
// that carry a deletion time as deleted.
#include <cstdint>
#include <filesystem>

#include "commands/migration/migration_status.h"
#include "repositories/asset_repository.h"
#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::migration {

inline constexpr const char* kMigrationBackupPrefix = "migration_";

struct ImportCounts {
  int64_t processed = 0;             // items offered to the asset writer
  int64_t imported = 0;              // items written, or kept because the database holds them already
  int64_t failed = 0;                // items refused
  int64_t expected_live_assets = 0;  // distinct ids of imported items that end up live
  int64_t expected_folders = 0;      // distinct folder ids of the folder list
};

// The whole run: backups, import, check, then SQLite mode (success) or JSON mode (failure of a
// library that was never migrated before).
Result<MigrationStatus> run_json_to_sqlite_migration(const std::filesystem::path& data_dir);
// The same run with the item list its caller has just read (the file is not read again).
Result<MigrationStatus> run_json_to_sqlite_migration(const std::filesystem::path& data_dir, JsonList items);

// Copies library.db and the three legacy files into json_backups/migration_<ms>.
Status backup_json_files(const std::filesystem::path& data_dir);

Result<ImportCounts> import_json_into_sqlite(LibraryConnection& conn, const JsonList& items,
                                             const JsonList& folders, const Json& canvas_state,
                                             int64_t started_at);

// Inserts or replaces one folder row of library "default" at `position`; "folder missing id"
// for a record without a non-blank text id.
Status write_folder_row(LibraryConnection& conn, const Json& folder, int64_t position, int64_t now);

// Canvas items of the legacy canvas as nodes of canvas "default", in batches; existing nodes
// are kept unless the item is strictly newer.
Status import_legacy_canvas_items(LibraryConnection& conn, const Json& canvas_state, int64_t now);

Result<int64_t> count_library_assets(LibraryConnection& conn);   // live, library "default"
Result<int64_t> count_library_folders(LibraryConnection& conn);  // library "default", any state

}  // namespace quillory::migration
