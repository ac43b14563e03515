/*
 * Saves one canvas node, given as JSON, as a row of canvas_nodes. The node's id is settled first,
 * then its item is matched to a row of assets, and last the row is updated or, where there is none
 * to update, inserted. The whole node is also kept as JSON in metadata_json, carrying the id the
 * row really got and, when an item with an id matched no asset, a mark that it is an orphan. The
 * id returned can differ from the one in the node, so callers must go on with the returned one.
 */
#include "repositories/canvas_node_rows.h"

#include <optional>
#include <string>

#include "repositories/asset_records.h"
#include "repositories/record_ids.h"
#include "support/json.h"

namespace quillory {
namespace {

// The value of the first present key among `keys`, as non-empty text.
std::optional<std::string> first_text(const Json& item, std::initializer_list<const char*> keys) {
  // The order of `keys` is the preference: once one key yields text, the later ones are not looked
  // at, even if that text then matches no asset.
  for (const char* key : keys) {
    if (auto text = record_text(item, key)) return text;
  }
  return std::nullopt;
}

// SELECT EXISTS yields exactly one row, 0 or 1, so the step's result needs no check.
bool asset_exists(LibraryConnection& conn, const std::string& id) {
  auto stmt = conn.cached("SELECT EXISTS(SELECT 1 FROM assets WHERE id = ?1)");
  stmt->bind(1, id);
  stmt->executeStep();
  return stmt->getColumn(0).getInt64() != 0;
}

// `sql` must take the value as ?1 and select the id as its first column; its own ORDER BY decides
// which of several matches wins.
std::optional<std::string> latest_asset_where(LibraryConnection& conn, const char* sql,
                                              const std::string& value) {
  auto stmt = conn.cached(sql);
  stmt->bind(1, value);
  if (!stmt->executeStep()) return std::nullopt;
  return stmt->getColumn(0).getString();
}

// The asset behind a node's item: the first candidate that matches, most recently updated first.
std::optional<std::string> match_asset(LibraryConnection& conn, const Json& item) {
  // An id is taken only if its asset exists; a stale one falls through to the weaker clues below:
  // path, hash, quick hash, then name with size.
  if (auto source = record_text(item, "sourceItemId"); source && asset_exists(conn, *source)) {
    return source;
  }
  if (auto id = record_text(item, "id"); id && asset_exists(conn, *id)) return id;
  if (auto path = first_text(item, {"path", "url"})) {
    if (auto hit = latest_asset_where(
            conn, "SELECT id FROM assets WHERE file_path = ?1 ORDER BY updated_at DESC LIMIT 1", *path)) {
      return hit;
    }
  }
  if (auto hash = record_text(item, "hash")) {
    if (auto hit = latest_asset_where(
            conn, "SELECT id FROM assets WHERE hash = ?1 ORDER BY updated_at DESC LIMIT 1", *hash)) {
      return hit;
    }
  }
  if (auto quick = first_text(item, {"quickHash", "fingerprint"})) {
    if (auto hit = latest_asset_where(
            conn, "SELECT id FROM assets WHERE quick_hash = ?1 ORDER BY updated_at DESC LIMIT 1", *quick)) {
      return hit;
    }
  }
  if (auto name = first_text(item, {"name", "content"})) {
    auto stmt = conn.cached(
        "SELECT id FROM assets WHERE file_name = ?1 AND file_size = ?2 "
        "ORDER BY updated_at DESC LIMIT 1");
    stmt->bind(1, *name);
    // Without a readable fileSize the size compared is 0, so the name alone does not match an
    // asset of another size.
    stmt->bind(2, record_integer(item, "fileSize").value_or(0));
    if (stmt->executeStep()) return stmt->getColumn(0).getString();
  }
  return std::nullopt;
}

}  // namespace

// A node without an id gets one from its content. Keys are sorted before hashing, so their order
// does not change the id, but any changed value does.
std::string requested_canvas_node_id(const Json& node) {
  if (node.is_object()) {
    if (auto id = record_text(node, "id")) return *id;
  }
  return "canvas-node-" + stable_hash_hex(compact_sorted_json(node));
}

// Depends on nothing but its two arguments, so saving the same node to the same canvas again
// arrives at the same row. Node "n1" on canvas "c2" hashes "n1:c2" and becomes "c2-" plus the
// hash.
std::string canvas_scoped_node_id(std::string_view node_id, std::string_view canvas_id) {
  std::string seed = std::string(node_id) + ":" + std::string(canvas_id);
  return std::string(canvas_id) + "-" + stable_hash_hex(seed);
}

Result<std::string> upsert_canvas_node_row(LibraryConnection& conn, std::string_view canvas_id,
                                           const Json& node, int64_t now, int64_t default_z_index) {
  const std::string canvas(canvas_id);
  const std::string requested = requested_canvas_node_id(node);

  return sqlite_try([&]() -> Result<std::string> {
    std::string final_id = requested;
    {
      auto stmt = conn.cached("SELECT canvas_id FROM canvas_nodes WHERE id = ?1 LIMIT 1");
      stmt->bind(1, requested);
      // The id is already used by another canvas: that row must stay as it is, so this node takes
      // an id scoped to its own canvas.
      if (stmt->executeStep() && !stmt->isColumnNull(0) && stmt->getColumn(0).getString() != canvas) {
        final_id = canvas_scoped_node_id(requested, canvas);
      }
    }

    const Json* item = node.is_object() ? json::find(node, "item") : nullptr;
    std::optional<std::string> asset_id;
    if (item && item->is_object()) asset_id = match_asset(conn, *item);

    double x = node.is_object() ? record_number(node, "x").value_or(0) : 0;
    double y = node.is_object() ? record_number(node, "y").value_or(0) : 0;
    double width = node.is_object() ? record_number(node, "width").value_or(0) : 0;
    double height = node.is_object() ? record_number(node, "height").value_or(0) : 0;
    double rotation = node.is_object() ? record_number(node, "rotation").value_or(0) : 0;
    int64_t z_index = default_z_index;
    if (node.is_object()) {
      // zIndex wins over z_index; the caller's default holds only when neither gives an integer.
      if (auto z = record_integer(node, "zIndex")) {
        z_index = *z;
      } else if (auto z2 = record_integer(node, "z_index")) {
        z_index = *z2;
      }
    }

    Json stored = node;
    if (stored.is_object()) {
      // Keeps the id inside the JSON equal to the row's id, also when it was scoped above.
      stored["id"] = final_id;
      if (!asset_id && item && item->is_object()) {
        if (auto orphan = record_text(*item, "id")) {
          stored["orphanAssetId"] = *orphan;
          stored["orphanReason"] = kCanvasNodeOrphanReason;
        }
      }
    }
    std::string metadata = dump_json(stored);

    // Both statements below number their parameters alike, so one binder serves them; a change to
    // either list must be made in all three places.
    auto bind_values = [&](SQLite::Statement& stmt) {
      stmt.bind(1, final_id);
      stmt.bind(2, canvas);
      if (asset_id) {
        stmt.bind(3, *asset_id);
      } else {
        stmt.bind(3);
      }
      stmt.bind(4, x);
      stmt.bind(5, y);
      stmt.bind(6, width);
      stmt.bind(7, height);
      stmt.bind(8, rotation);
      stmt.bind(9, z_index);
      stmt.bind(10, now);
      stmt.bind(11, metadata);
    };
    int changed = 0;
    {
      // Setting deleted_at to NULL brings a deleted node back when it is saved again. created_at
      // is left alone.
      auto stmt = conn.cached(
          "UPDATE canvas_nodes SET canvas_id = ?2, asset_id = ?3, x = ?4, y = ?5, width = ?6, "
          "height = ?7, rotation = ?8, z_index = ?9, updated_at = ?10, deleted_at = NULL, "
          "metadata_json = ?11 WHERE id = ?1 AND canvas_id = ?2");
      bind_values(*stmt);
      changed = stmt->exec();
    }
    // SQLite counts a matched row as changed even if its values stay the same, so 0 means this
    // canvas has no such row yet. In the insert ?10 fills both created_at and updated_at.
    if (changed == 0) {
      auto stmt = conn.cached(
          "INSERT INTO canvas_nodes (id, canvas_id, asset_id, x, y, width, height, rotation, "
          "z_index, created_at, updated_at, deleted_at, metadata_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, NULL, ?11)");
      bind_values(*stmt);
      stmt->exec();
    }
    return final_id;
  });
}

}  // namespace quillory
