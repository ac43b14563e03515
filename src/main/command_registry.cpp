#include "main/command_registry.h"

#include "ai_gateway/ai_commands.h"
#include "commands/legacy_storage_commands.h"
#include "commands/library_commands.h"
#include "commands/media_file_commands.h"
#include "commands/migration/migration_commands.h"
#include "commands/settings_commands.h"
#include "intake/mobile_pairing.h"
#include "intake/web_image_fetch.h"
#include "media/media_commands.h"
#include "media/save_item_source.h"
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
  register_media_file_commands(table);
  register_save_item_source_commands(table);
  register_web_image_commands(table);
  intake::register_mobile_pairing_commands(table);
  register_ai_gateway_commands(table);
  register_window_commands(table);
  return table;
}
}  // namespace

const CommandTable& application_command_table() {
  static const CommandTable table = build_table();
  return table;
}

}  // namespace quillory
