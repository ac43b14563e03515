/*
 * Registers the four migration commands, which take an empty object, use only the data directory
 * of the call and share one reply form. Each lambda runs a migration function and hands its result
 * to the same converter.
 */
#include "commands/migration/migration_commands.h"

#include "commands/migration/json_import.h"
#include "commands/migration/migration_status.h"
#include "commands/migration/startup_migration.h"

namespace quillory {

namespace {

// Only an error result fails the command. A status record that says "failed" is still a normal
// reply, so callers must look at its `status` member.
CommandReply status_reply(Result<migration::MigrationStatus> status) {
  if (!status) return fail(std::move(status).error());
  return migration::migration_status_json(*status);
}

}  // namespace

void register_migration_commands(CommandTable& table) {
  // The two SyncOffMain commands are registered on the library database lane; the two Async ones
  // below name no lane.
  table.add(
      "get_migration_status", CommandMode::SyncOffMain, "{} -> object",
      [](CommandCall& call) { return status_reply(migration::read_migration_status(call.app.data_dir)); },
      kLibraryDatabaseLane);
  table.add(
      "rollback_to_json_mode", CommandMode::SyncOffMain, "{} -> object",
      [](CommandCall& call) { return status_reply(migration::rollback_to_json_mode(call.app.data_dir)); },
      kLibraryDatabaseLane);
  table.add("ensure_sqlite_asset_library", CommandMode::Async, "{} -> object", [](CommandCall& call) {
    return status_reply(migration::ensure_sqlite_asset_library(call.app.data_dir));
  });
  table.add("migrate_json_to_sqlite", CommandMode::Async, "{} -> object", [](CommandCall& call) {
    return status_reply(migration::run_json_to_sqlite_migration(call.app.data_dir));
  });
}

}  // namespace quillory
