#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// `get_migration_status`, `rollback_to_json_mode` (Sync), `ensure_sqlite_asset_library` and
// `migrate_json_to_sqlite` (Async).
void register_migration_commands(CommandTable& table);

}  // namespace quillory
