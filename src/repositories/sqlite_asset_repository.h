#pragma once
// AssetRepository over library.db: one owned connection, no other state.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "repositories/asset_query_planner.h"
#include "repositories/asset_repository.h"
#include "repositories/library_database.h"
#include "support/stored_json.h"

namespace quillory {

// Most values bound to one statement of an id list; longer lists run in slices.
inline constexpr size_t kIdSliceSize = 500;

// metadata_json_row (column 0) with the quick parse for ordinary stored text.
Result<Json> stored_json_row(const SQLite::Statement& row);

// Binds `values` to placeholders 1..n of `statement`, from `first` on.
void bind_sql_values(SQLite::Statement& statement, const std::vector<SqlValue>& values, int first = 1);

// A deferred transaction that rolls back unless committed. Throws SQLite::Exception.
class LibraryTransaction {
 public:
  explicit LibraryTransaction(LibraryConnection& conn);
  ~LibraryTransaction();
  LibraryTransaction(const LibraryTransaction&) = delete;
  LibraryTransaction& operator=(const LibraryTransaction&) = delete;
  void commit();

 private:
  LibraryConnection& conn_;
  bool done_ = false;
};

// The items a canvas shows in a rectangle grown by the margin: node metadata, else the linked
// asset's record; back-most first, at most 2000. Shared by both repositories.
Result<JsonList> query_canvas_viewport(LibraryConnection& conn, const ViewportOptions& options);

class SqliteAssetRepository final : public AssetRepository {
 public:
  explicit SqliteAssetRepository(LibraryConnection conn);

  LibraryConnection& connection() { return conn_; }
  // Whether the file has the query aids (older files gain them on their first open here).
  bool has_query_aids();

  Result<JsonList> list_assets(const AssetListOptions& options) override;
  Result<std::optional<Json>> get_asset_by_id(const std::string& id) override;
  Result<int64_t> count_assets(const AssetListOptions& options) override;
  Result<int64_t> upsert_assets(const JsonList& assets) override;
  Result<std::optional<Json>> update_asset(const std::string& id, const AssetUpdatePatch& patch) override;
  Result<JsonList> update_assets_batch(const std::vector<AssetBatchUpdate>& updates) override;
  Result<bool> delete_asset(const std::string& id) override;
  Result<int64_t> delete_assets_batch(const std::vector<std::string>& ids) override;
  Result<int64_t> move_assets_from_folders(const std::vector<std::string>& source_folder_ids,
                                           const std::optional<std::string>& destination_folder_id) override;
  Result<JsonList> get_assets_by_ids(const std::vector<std::string>& ids) override;
  Result<JsonList> get_assets_in_viewport(const ViewportOptions& options) override;
  Result<Json> debug_list_canvas_nodes(const DebugCanvasNodesOptions& options) override;
  Result<int64_t> upsert_canvas_nodes(const std::string& canvas_id, const JsonList& nodes) override;
  Result<JsonList> list_folders(const std::optional<std::string>& library_id) override;
  Result<JsonList> replace_folders(const std::optional<std::string>& library_id,
                                   const JsonList& folders) override;
  Result<JsonList> move_folders(const MoveFoldersOptions& options) override;
  Result<JsonList> list_tags(const std::optional<std::string>& library_id) override;
  Result<JsonList> get_folder_asset_counts(const std::optional<std::string>& library_id) override;
  Result<JsonList> get_tag_asset_counts(const std::optional<std::string>& library_id) override;
  Result<Json> get_glimra_analysis_counts(const std::optional<std::string>& library_id) override;
  Result<JsonList> get_asset_thumbnails(const std::string& asset_id) override;

 private:
  LibraryConnection conn_;
  std::optional<bool> query_aids_;
};

// The shared step of update_asset and update_assets_batch, inside the caller's transaction:
// the patched record, or none when no live asset has the id.
Result<std::optional<Json>> patch_asset_row(LibraryConnection& conn, const std::string& id,
                                            const AssetUpdatePatch& patch);

// A folder row as the folder operations read it.
struct FolderRow {
  std::string id;
  std::string library_id;
  std::optional<std::string> parent_id;  // trimmed; none when NULL or blank
  std::string name;
  int64_t sort_order = 0;
  Json stored;  // the stored object, or made from the columns
  std::optional<int64_t> deleted_at;
  Json record;  // FolderRecord
};

// Whether `folders` has the column deleted_at (the schema adds it; a library opened read-only
// is read as it is).
Result<bool> folders_deleted_at_column_exists(LibraryConnection& conn);
// Every folder row of the library, deleted ones included, in sort order.
Result<std::vector<FolderRow>> select_folder_rows(LibraryConnection& conn, const std::string& library_id);
// The live ones as FolderRecords.
Result<JsonList> load_folder_records(LibraryConnection& conn, const std::string& library_id);
// The largest sort order among the live siblings under `target` that are not being moved.
std::optional<int64_t> max_sibling_sort_order(const std::vector<FolderRow>& rows,
                                              const std::vector<std::string>& moved_ids,
                                              const std::optional<std::string>& target);
using FolderRowsById = std::unordered_map<std::string, const FolderRow*>;
FolderRowsById index_folder_rows(const std::vector<FolderRow>& rows);
// Walks up from `start`; true at `ancestor` or on a parent loop.
bool is_descendant_folder(const FolderRowsById& rows, const std::string& start, const std::string& ancestor);
Json build_moved_folder_json(const FolderRow& row, const std::string& library_id,
                             const std::optional<std::string>& target, int64_t sort_order, int64_t now);

}  // namespace quillory
