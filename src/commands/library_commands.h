#pragma once
// The library commands: assets, folders, tags and nodes on the asset store; canvases and their
// nodes on the canvas store. Synchronous in effect, run in the library database lane; each opens
// its own store for one operation.
#include "shell/dispatcher.h"

namespace quillory {

void register_library_commands(CommandTable& table);

}  // namespace quillory
