#pragma once
// The one writer of canvas_nodes rows. It decides the node id (the node's own, or a stable hash
// of its JSON; a different id when the node id is taken on another canvas), finds the library
// asset the node shows from its `item` (sourceItemId, id, path/url, hash, quickHash/fingerprint,
// name/content with fileSize, first hit wins, most recently updated asset on ties), marks it an
// orphan when `item.id` matches nothing, and inserts or updates the row (reviving a deleted one).
#include <cstdint>
#include <string>
#include <string_view>

#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory {

inline constexpr const char* kCanvasNodeOrphanReason = "canvas asset id could not be matched to assets table";

// Writes one CanvasNodeRecord on `canvas_id` inside the caller's transaction (it starts none).
// `default_z_index` is used when neither `zIndex` nor `z_index` is an integer. Returns the final
// node id, or SQLite's / the serialiser's error text.
Result<std::string> upsert_canvas_node_row(LibraryConnection& conn, std::string_view canvas_id,
                                           const Json& node, int64_t now, int64_t default_z_index);

// The id a node asks for: its non-empty `id` text, else "canvas-node-" + the hash of its
// compact sorted JSON.
std::string requested_canvas_node_id(const Json& node);

// The id a requested node id takes on `canvas_id` when that id is used on another canvas:
// "<canvas_id>-" + stable_hash_hex("<node_id>:<canvas_id>").
std::string canvas_scoped_node_id(std::string_view node_id, std::string_view canvas_id);

}  // namespace quillory
