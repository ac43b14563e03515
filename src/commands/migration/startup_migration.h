#pragma once
// What `ensure_sqlite_asset_library` does at every start: repairs older databases once, moves
// a legacy JSON library into library.db on the first start, reconciles later JSON saves until
// that has succeeded once, and says which store the library runs on.
#include <filesystem>

#include "commands/migration/migration_status.h"
#include "support/result.h"

namespace quillory::migration {

inline constexpr const char* kMigrationLogTag = "MobrelMigration";

Result<MigrationStatus> ensure_sqlite_asset_library(const std::filesystem::path& data_dir);

// Forces JSON mode, but only for a library that was never moved into the database; otherwise
// the mode is left alone so that the next start tries the database again. A database that
// cannot be opened for a passing reason (its lock held elsewhere, a full disk, a folder that
// cannot be written) fails with that reason and leaves the mode alone too.
Result<MigrationStatus> rollback_to_json_mode(const std::filesystem::path& data_dir);

}  // namespace quillory::migration
