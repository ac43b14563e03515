#pragma once
// The library commands: assets, folders, tags and nodes on the asset store; canvases and their
// nodes on the canvas store. All synchronous; each opens its own store for one operation.
#include "commands/dispatcher.h"
#include "repositories/asset_repository.h"

namespace quillory {

void register_library_commands(CommandTable& table);

// Option-record readers with the record's own keys and the decoder's error texts.
Result<AssetListOptions> read_asset_list_options(const Json& value);
Result<ViewportOptions> read_viewport_options(const Json& value);
Result<DebugCanvasNodesOptions> read_debug_canvas_nodes_options(const Json& value);
Result<AssetBatchUpdate> read_asset_batch_update(const Json& value);
Result<MoveFoldersOptions> read_move_folders_options(const Json& value);

}  // namespace quillory
