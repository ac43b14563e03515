#pragma once
// The canvas store: named workspaces of positioned nodes, one project and one library each,
// with one active canvas per scope. SQLite only; a repository lives for one command.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "repositories/asset_repository.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory {

// Blank or missing parts stand for "default"; values are trimmed.
struct CanvasScope {
  std::optional<std::string> project_id;
  std::optional<std::string> library_id;
};

// The 17 operations, in their fixed order. Canvas records are JSON objects (CanvasRecord).
class CanvasRepository {
 public:
  virtual ~CanvasRepository() = default;

  virtual Result<JsonList> list_canvases(const CanvasScope& scope) = 0;                           // 0
  virtual Result<JsonList> list_deleted_canvases(const CanvasScope& scope) = 0;                   // 1
  virtual Result<std::optional<Json>> get_canvas(const std::string& id) = 0;                      // 2
  virtual Result<Json> create_canvas(const CanvasScope& scope, const std::string& name) = 0;      // 3
  virtual Result<Json> duplicate_canvas(const std::string& id, const std::string& new_name) = 0;  // 4
  virtual Result<Json> save_canvas_snapshot(const std::string& id,
                                            const std::string& snapshot_name) = 0;  // 5
  virtual Result<std::optional<Json>> rename_canvas(const std::string& id,
                                                    const std::string& name) = 0;  // 6
  // {"deletedCanvasId", "activeCanvasId"}
  virtual Result<Json> soft_delete_canvas(const std::string& id) = 0;             // 7
  virtual Result<std::optional<Json>> restore_canvas(const std::string& id) = 0;  // 8
  // {"deletedCanvasId", "deletedNodeCount"}
  virtual Result<Json> permanently_delete_canvas(const std::string& id) = 0;                    // 9
  virtual Result<int64_t> get_canvas_trash_count(const CanvasScope& scope) = 0;                 // 10
  virtual Result<Json> set_active_canvas(const CanvasScope& scope, const std::string& id) = 0;  // 11
  virtual Result<Json> get_active_canvas(const CanvasScope& scope) = 0;                         // 12
  virtual Result<JsonList> list_canvas_nodes(const std::string& canvas_id) = 0;                 // 13
  virtual Result<JsonList> get_canvas_nodes_in_viewport(const ViewportOptions& options) = 0;    // 14
  // With `keep_live_nodes`, an empty list is refused while the canvas holds live nodes.
  virtual Result<int64_t> update_canvas_nodes(const std::string& canvas_id, const JsonList& nodes,
                                              bool keep_live_nodes = false) = 0;  // 15
  virtual Result<int64_t> patch_canvas_nodes(const std::string& canvas_id,
                                             const JsonList& nodes) = 0;  // 16
};

// A SqliteCanvasRepository on a fresh connection to library.db, whatever the storage mode.
Result<std::unique_ptr<CanvasRepository>> open_canvas_repository(const std::filesystem::path& data_dir);

}  // namespace quillory
