#pragma once
// The item, folder and canvas commands over the legacy JSON files (load_items, save_items,
// load_folders, save_folders, load_canvas_state, save_canvas_state), with the protection of
// folder lists and canvases against empty saves and their recovery from backups.
#include "shell/dispatcher.h"

namespace quillory {

// Adds the six commands (off the main thread: they walk backup folders) and installs the JSON
// asset repository that open_asset_repository uses in JSON storage mode.
void register_legacy_storage_commands(CommandTable& table);

}  // namespace quillory
