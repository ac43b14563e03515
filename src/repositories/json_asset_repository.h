#pragma once
// The asset repository over the legacy JSON files, for libraries that still live in
// mobrel_items.json, mobrel_folders.json and mobrel_canvas.json. Every operation reads its file
// anew; asset and node writes refuse (the pages write those files whole through save_items and
// save_canvas_state), folder writes replace mobrel_folders.json.
#include <filesystem>

#include "repositories/asset_repository.h"

namespace quillory {

class JsonAssetRepository final : public AssetRepository {
 public:
  explicit JsonAssetRepository(std::filesystem::path data_dir);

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
  std::filesystem::path data_dir_;
};

// Keeps, in file order, the items that pass every filter of `options` (paging aside).
void filter_json_assets(JsonList& items, const AssetListOptions& options);

// Makes open_asset_repository build a JsonAssetRepository in JSON storage mode.
void install_json_asset_repository();

}  // namespace quillory
