#include "main/command_registry.h"

#include "commands/legacy_storage_commands.h"
#include "commands/library_commands.h"
#include "commands/migration/migration_commands.h"
#include "commands/settings_commands.h"
#include "media/media_commands.h"
#include "windows/window_commands.h"

// Each subsystem's rows.

namespace quillory {

namespace {
CommandTable build_table() {
  CommandTable table;
  register_settings_commands(table);
  register_legacy_storage_commands(table);
  register_library_commands(table);
  register_migration_commands(table);
  register_media_thumbnail_commands(table);
  register_window_commands(table);
  return table;
}
}  // namespace

const CommandTable& application_command_table() {
  static const CommandTable table = build_table();
  return table;
}

}  // namespace quillory
