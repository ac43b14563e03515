#pragma once
// CanvasRepository over the canvases and canvas_nodes tables of library.db: one owned
// connection, no other state.
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

#include "repositories/canvas_repository.h"
#include "repositories/library_database.h"

namespace quillory {

// The columns every canvas read selects, in the order canvas_record_json reads them.
inline constexpr const char* kCanvasColumns =
    "id, project_id, library_id, name, description, thumbnail_path, sort_order, is_active, is_snapshot, "
    "source_canvas_id, created_at, updated_at, last_opened_at, deleted_at";

// One row of kCanvasColumns as a CanvasRecord; a stored value of the wrong type fails.
Result<Json> canvas_record_json(const SQLite::Statement& row);

// The resolved (trimmed, "default" when blank) project and library of a scope.
struct ResolvedScope {
  std::string project_id;
  std::string library_id;
};
ResolvedScope resolve_canvas_scope(const CanvasScope& scope);

class SqliteCanvasRepository final : public CanvasRepository {
 public:
  explicit SqliteCanvasRepository(LibraryConnection conn);

  LibraryConnection& connection() { return conn_; }

  Result<JsonList> list_canvases(const CanvasScope& scope) override;
  Result<JsonList> list_deleted_canvases(const CanvasScope& scope) override;
  Result<std::optional<Json>> get_canvas(const std::string& id) override;
  Result<Json> create_canvas(const CanvasScope& scope, const std::string& name) override;
  Result<Json> duplicate_canvas(const std::string& id, const std::string& new_name) override;
  Result<Json> save_canvas_snapshot(const std::string& id, const std::string& snapshot_name) override;
  Result<std::optional<Json>> rename_canvas(const std::string& id, const std::string& name) override;
  Result<Json> soft_delete_canvas(const std::string& id) override;
  Result<std::optional<Json>> restore_canvas(const std::string& id) override;
  Result<Json> permanently_delete_canvas(const std::string& id) override;
  Result<int64_t> get_canvas_trash_count(const CanvasScope& scope) override;
  Result<Json> set_active_canvas(const CanvasScope& scope, const std::string& id) override;
  Result<Json> get_active_canvas(const CanvasScope& scope) override;
  Result<JsonList> list_canvas_nodes(const std::string& canvas_id) override;
  Result<JsonList> get_canvas_nodes_in_viewport(const ViewportOptions& options) override;
  Result<int64_t> update_canvas_nodes(const std::string& canvas_id, const JsonList& nodes,
                                      bool keep_live_nodes = false) override;
  Result<int64_t> patch_canvas_nodes(const std::string& canvas_id, const JsonList& nodes) override;

  // Building blocks.
  Result<std::optional<Json>> get_canvas_record(const std::string& id, bool live_only);
  Result<Json> ensure_default_canvas(const CanvasScope& scope);
  Result<int64_t> next_canvas_sort_order(const std::string& project_id, const std::string& library_id);
  Result<std::optional<std::string>> next_active_canvas_id(const std::string& project_id,
                                                           const std::string& library_id,
                                                           const std::string& excluded_id);
  Result<Json> copy_canvas_with_nodes(const std::string& source_id, const std::string& name, bool snapshot);
  // Copies the live nodes of `source_id` onto `target_id` inside the caller's transaction.
  Status copy_canvas_nodes(const std::string& source_id, const std::string& target_id, int64_t now);

 private:
  LibraryConnection conn_;
};

}  // namespace quillory
