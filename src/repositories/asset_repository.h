#pragma once
// The one storage interface of the library commands for assets, folders, tags, thumbnails and
// the canvas nodes the library needs. Two implementations: SqliteAssetRepository over
// library.db and JsonAssetRepository over the legacy JSON files. A repository lives for one
// command; every operation returns its result or an error text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory {

using JsonList = std::vector<Json>;

// Options of list_assets and count_assets; every field optional.
struct AssetListOptions {
  std::optional<std::string> library_id;               // absent = "default"; used unchanged
  std::optional<std::string> folder_id;                // "all" = in no folder; empty = any folder
  std::optional<std::vector<std::string>> folder_ids;  // wins over folder_id when usable
  std::optional<std::string> keyword;
  std::optional<std::string> file_type;
  std::optional<std::string> glimra_status;  // "analyzed" "unprocessed" "retryable" "skipped"
  std::optional<bool> quick_access;
  std::optional<int64_t> rating;
  std::optional<std::vector<std::string>> tags;  // tag ids the asset must all carry
  std::optional<std::string> sort;
  std::optional<int64_t> limit;   // absent = 200, else clamped to 1..1000
  std::optional<int64_t> offset;  // absent or negative = 0
};

// Field-by-field change of a stored asset. Null values count as absent; texts are not trimmed.
struct AssetUpdatePatch {
  std::optional<std::string> name;
  std::optional<std::string> content;
  std::optional<std::string> note;       // sets "remark"
  std::optional<std::string> folder_id;  // "" sets "folderId" to null
  std::optional<int64_t> rating;
  std::optional<Json> metadata;  // top-level keys merged over the stored object
  bool clear_glimra_analysis_failure = false;
};

struct AssetBatchUpdate {
  std::vector<std::string> ids;
  AssetUpdatePatch patch;
};

struct ViewportOptions {
  std::string canvas_id;
  double viewport_x = 0;
  double viewport_y = 0;
  double viewport_width = 0;
  double viewport_height = 0;
  std::optional<double> buffer;  // absent = 300; below 0 or NaN = 0
};

struct DebugCanvasNodesOptions {
  std::optional<std::string> canvas_id;  // absent = "default"
  std::optional<int64_t> limit;          // absent = 20, else clamped to 1..200
};

struct MoveFoldersOptions {
  std::vector<std::string> folder_ids;       // in the order they are to be placed
  std::optional<std::string> new_parent_id;  // absent, empty or "all" = the root
  std::optional<int64_t> insert_position;
  std::optional<int64_t> sort_order;
  std::optional<std::string> library_id;
};

// The 21 operations, in their fixed order.
class AssetRepository {
 public:
  virtual ~AssetRepository() = default;

  virtual Result<JsonList> list_assets(const AssetListOptions& options) = 0;       // 0
  virtual Result<std::optional<Json>> get_asset_by_id(const std::string& id) = 0;  // 1
  virtual Result<int64_t> count_assets(const AssetListOptions& options) = 0;       // 2
  virtual Result<int64_t> upsert_assets(const JsonList& assets) = 0;               // 3
  virtual Result<std::optional<Json>> update_asset(const std::string& id,
                                                   const AssetUpdatePatch& patch) = 0;             // 4
  virtual Result<JsonList> update_assets_batch(const std::vector<AssetBatchUpdate>& updates) = 0;  // 5
  virtual Result<bool> delete_asset(const std::string& id) = 0;                                    // 6
  virtual Result<int64_t> delete_assets_batch(const std::vector<std::string>& ids) = 0;            // 7
  virtual Result<int64_t> move_assets_from_folders(
      const std::vector<std::string>& source_folder_ids,
      const std::optional<std::string>& destination_folder_id) = 0;                          // 8
  virtual Result<JsonList> get_assets_by_ids(const std::vector<std::string>& ids) = 0;       // 9
  virtual Result<JsonList> get_assets_in_viewport(const ViewportOptions& options) = 0;       // 10
  virtual Result<Json> debug_list_canvas_nodes(const DebugCanvasNodesOptions& options) = 0;  // 11
  virtual Result<int64_t> upsert_canvas_nodes(const std::string& canvas_id,
                                              const JsonList& nodes) = 0;                   // 12
  virtual Result<JsonList> list_folders(const std::optional<std::string>& library_id) = 0;  // 13
  virtual Result<JsonList> replace_folders(const std::optional<std::string>& library_id,
                                           const JsonList& folders) = 0;                               // 14
  virtual Result<JsonList> move_folders(const MoveFoldersOptions& options) = 0;                        // 15
  virtual Result<JsonList> list_tags(const std::optional<std::string>& library_id) = 0;                // 16
  virtual Result<JsonList> get_folder_asset_counts(const std::optional<std::string>& library_id) = 0;  // 17
  virtual Result<JsonList> get_tag_asset_counts(const std::optional<std::string>& library_id) = 0;     // 18
  // {"total", "analyzed", "waitingRetry", "skipped"}
  virtual Result<Json> get_glimra_analysis_counts(const std::optional<std::string>& library_id) = 0;  // 19
  virtual Result<JsonList> get_asset_thumbnails(const std::string& asset_id) = 0;                     // 20
};

// The refusals of the JSON repository, which never writes assets or nodes.
inline constexpr std::string_view kJsonReadOnlyUpsertAssets =
    "JSON repository is read-only for command upserts; use legacy save_items for rollback mode";
inline constexpr std::string_view kJsonReadOnlyUpdateAsset =
    "JSON repository is read-only for command updates; use legacy save_items for rollback mode";
inline constexpr std::string_view kJsonReadOnlyUpdateAssetsBatch =
    "JSON repository is read-only for command batch updates; use legacy save_items for rollback "
    "mode";
inline constexpr std::string_view kJsonReadOnlyDeleteAsset =
    "JSON repository is read-only for command deletes; use legacy save_items for rollback mode";
inline constexpr std::string_view kJsonReadOnlyDeleteAssetsBatch =
    "JSON repository is read-only for command batch deletes; use legacy save_items for rollback "
    "mode";
inline constexpr std::string_view kJsonReadOnlyMoveAssets =
    "JSON repository is read-only for folder asset moves; use legacy save_items for rollback mode";
inline constexpr std::string_view kJsonReadOnlyCanvasNodes =
    "JSON repository is read-only for canvas node upserts; use legacy save_canvas_state for "
    "rollback mode";

// Repository choice for the data folder (AppContext::data_dir), made afresh for every command:
// the JSON repository when library.db is missing or JSON mode is forced, else the SQLite one on
// a connection of its own (one kept from an earlier command when there is one).
Result<std::unique_ptr<AssetRepository>> open_asset_repository(const std::filesystem::path& data_dir);

// The legacy storage installs its JsonAssetRepository maker here (building it never fails).
// Until one is installed, JSON mode answers with a stand-in that refuses every write with the
// texts above and reads as an empty library.
using JsonAssetRepositoryFactory =
    std::function<std::unique_ptr<AssetRepository>(const std::filesystem::path& data_dir)>;
void set_json_asset_repository_factory(JsonAssetRepositoryFactory factory);

// open_asset_repository, then one folder operation.
Result<JsonList> repository_list_folders(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& library_id);
Result<JsonList> repository_replace_folders(const std::filesystem::path& data_dir,
                                            const std::optional<std::string>& library_id,
                                            const JsonList& folders);

// Decodes an AssetUpdatePatch from a JSON object (wrong types give the decoder's text).
Result<AssetUpdatePatch> read_asset_update_patch(const Json& value);

// Each id trimmed, empty ones dropped, repeats dropped after their first occurrence.
std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids);
// Trimmed; absent, empty or exactly "all" give none (the root).
std::optional<std::string> normalize_folder_id(const std::optional<std::string>& folder_id);

// Folder rules shared with the legacy JSON storage.
// Whether `folder` is a live sibling (same library, same parent `target`, not being moved).
bool is_sibling_folder_json(const Json& folder, std::string_view library_id,
                            const std::vector<std::string>& moved_ids,
                            const std::optional<std::string>& target_parent_id);
// "target folder not found"
std::string target_folder_not_found_error();
// 100 per entry plus 1000 per entry whose parentId names an entry of the same list; 0 for a
// value that is not a list.
int64_t folder_list_score(const Json& value);

}  // namespace quillory
