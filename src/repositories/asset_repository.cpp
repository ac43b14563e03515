#include "repositories/asset_repository.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "repositories/asset_records.h"
#include "repositories/library_database.h"
#include "repositories/sqlite_asset_repository.h"
#include "repositories/storage_mode.h"
#include "support/text.h"

namespace quillory {
namespace {

// A function-local static is built on first use, so a factory can be installed even from another
// file's static initialiser.
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}

// Takes no lock itself: every access must hold factory_mutex. The slot starts as an empty
// std::function, which means "none installed".
JsonAssetRepositoryFactory& factory_slot() {
  static JsonAssetRepositoryFactory f;
  return f;
}

// JSON mode before the legacy storage has installed its repository: an empty library that
// refuses every write.
class UnavailableJsonAssetRepository final : public AssetRepository {
 public:
  Result<JsonList> list_assets(const AssetListOptions&) override { return JsonList{}; }
  Result<std::optional<Json>> get_asset_by_id(const std::string&) override { return std::optional<Json>{}; }
  Result<int64_t> count_assets(const AssetListOptions&) override { return 0; }
  Result<int64_t> upsert_assets(const JsonList&) override { return refuse(kJsonReadOnlyUpsertAssets); }
  Result<std::optional<Json>> update_asset(const std::string&, const AssetUpdatePatch&) override {
    return refuse(kJsonReadOnlyUpdateAsset);
  }
  Result<JsonList> update_assets_batch(const std::vector<AssetBatchUpdate>&) override {
    return refuse(kJsonReadOnlyUpdateAssetsBatch);
  }
  Result<bool> delete_asset(const std::string&) override { return refuse(kJsonReadOnlyDeleteAsset); }
  Result<int64_t> delete_assets_batch(const std::vector<std::string>&) override {
    return refuse(kJsonReadOnlyDeleteAssetsBatch);
  }
  Result<int64_t> move_assets_from_folders(const std::vector<std::string>&,
                                           const std::optional<std::string>&) override {
    return refuse(kJsonReadOnlyMoveAssets);
  }
  Result<JsonList> get_assets_by_ids(const std::vector<std::string>&) override { return JsonList{}; }
  Result<JsonList> get_assets_in_viewport(const ViewportOptions&) override { return JsonList{}; }
  // Answers as an empty canvas instead of an error and ignores the limit. The requested id is
  // echoed unchanged, so an empty string stays empty and only an absent id becomes "default".
  Result<Json> debug_list_canvas_nodes(const DebugCanvasNodesOptions& o) override {
    Json out = Json::object();
    out["mode"] = "json";
    out["canvasId"] = o.canvas_id.value_or("default");
    out["count"] = 0;
    out["nodes"] = Json::array();
    return out;
  }
  Result<int64_t> upsert_canvas_nodes(const std::string&, const JsonList&) override {
    return refuse(kJsonReadOnlyCanvasNodes);
  }
  Result<JsonList> list_folders(const std::optional<std::string>&) override { return JsonList{}; }
  Result<JsonList> replace_folders(const std::optional<std::string>&, const JsonList&) override {
    return refuse(kUnavailable);
  }
  Result<JsonList> move_folders(const MoveFoldersOptions&) override { return refuse(kUnavailable); }
  Result<JsonList> list_tags(const std::optional<std::string>&) override { return JsonList{}; }
  Result<JsonList> get_folder_asset_counts(const std::optional<std::string>&) override { return JsonList{}; }
  Result<JsonList> get_tag_asset_counts(const std::optional<std::string>&) override { return JsonList{}; }
  Result<Json> get_glimra_analysis_counts(const std::optional<std::string>&) override {
    Json out = Json::object();
    out["total"] = 0;
    out["analyzed"] = 0;
    out["waitingRetry"] = 0;
    out["skipped"] = 0;
    return out;
  }
  Result<JsonList> get_asset_thumbnails(const std::string&) override { return JsonList{}; }

 private:
  // Used for the folder writes, which have no read-only text of their own among the shared
  // constants.
  static constexpr std::string_view kUnavailable = "legacy JSON storage is not available in this build";
  // Returning the bare unexpected lets one helper serve every Result type above, whatever its
  // value type.
  static std::unexpected<Error> refuse(std::string_view text) { return fail(std::string(text)); }
};

std::unique_ptr<AssetRepository> make_json_repository(const std::filesystem::path& data_dir) {
  JsonAssetRepositoryFactory factory;
  {
    // The lock covers only the copy. The factory then runs unlocked, so one that itself calls
    // set_json_asset_repository_factory does not deadlock on this non-recursive mutex.
    std::lock_guard lock(factory_mutex());
    factory = factory_slot();
  }
  if (factory) {
    if (auto repo = factory(data_dir)) return repo;
  }
  return std::make_unique<UnavailableJsonAssetRepository>();
}

// Strings, null and fractional numbers give none, which makes the caller try the other spelling of
// the key and finally treat the folder as live.
std::optional<int64_t> folder_deleted_marker(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  return std::nullopt;
}

}  // namespace

void set_json_asset_repository_factory(JsonAssetRepositoryFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

Result<std::unique_ptr<AssetRepository>> open_asset_repository(const std::filesystem::path& data_dir) {
  // Returns before the database is touched, so JSON mode opens no connection.
  if (asset_storage_choice(data_dir) == AssetStorage::Json) return make_json_repository(data_dir);
  auto conn = open_library_database(data_dir);
  // A failed open is reported to the caller; there is no fallback to the JSON repository, which
  // could show different data.
  if (!conn) return fail(std::move(conn).error());
  return std::unique_ptr<AssetRepository>(std::make_unique<SqliteAssetRepository>(std::move(*conn)));
}

Result<JsonList> repository_list_folders(const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& library_id) {
  QY_TRY(repo, open_asset_repository(data_dir));
  return repo->list_folders(library_id);
}

Result<JsonList> repository_replace_folders(const std::filesystem::path& data_dir,
                                            const std::optional<std::string>& library_id,
                                            const JsonList& folders) {
  QY_TRY(repo, open_asset_repository(data_dir));
  return repo->replace_folders(library_id, folders);
}

// Fields are decoded one after another and the first failure ends the decoding, so this order
// decides which error is reported when several fields are wrong.
Result<AssetUpdatePatch> read_asset_update_patch(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AssetUpdatePatch"));
  AssetUpdatePatch p;
  QY_TRY(name, json::optional_field<std::string>(v, "name", json::to_string));
  QY_TRY(note, json::optional_field<std::string>(v, "note", json::to_string));
  QY_TRY(content, json::optional_field<std::string>(v, "content", json::to_string));
  QY_TRY(folder_id, json::optional_field<std::string>(v, "folder_id", json::to_string));
  QY_TRY(rating, json::optional_field<int64_t>(v, "rating", json::to_i64));
  p.name = std::move(name);
  p.note = std::move(note);
  p.content = std::move(content);
  p.folder_id = std::move(folder_id);
  p.rating = rating;
  // Accepts any non-null value as it stands; the type is not checked at this point.
  if (const Json* m = json::find(v, "metadata"); m && !m->is_null()) p.metadata = *m;
  // Absent means false; null is refused.
  if (const Json* c = json::find(v, "clear_glimra_analysis_failure")) {
    QY_TRY(flag, json::to_bool(*c));
    p.clear_glimra_analysis_failure = flag;
  }
  return p;
}

std::vector<std::string> normalize_id_list(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    std::string t(trim_unicode(id));
    // insert copies the text, so it is still intact for the move below. Trimming comes first, so
    // {" a ", "a", "", "b"} gives {"a", "b"}.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> normalize_folder_id(const std::optional<std::string>& folder_id) {
  if (!folder_id) return std::nullopt;
  std::string t(trim_unicode(*folder_id));
  // Compared after trimming and case-sensitively: " all " means the root, while "All" is kept as a
  // folder id.
  if (t.empty() || t == "all") return std::nullopt;
  return t;
}

// The record's texts are trimmed here but the arguments are not, so callers must pass a trimmed
// library id, moved ids and target parent, with none for the root.
bool is_sibling_folder_json(const Json& folder, std::string_view library_id,
                            const std::vector<std::string>& moved_ids,
                            const std::optional<std::string>& target_parent_id) {
  if (!folder.is_object()) return false;
  // A missing, blank or non-string libraryId places the folder in "default".
  std::string library = record_text(folder, "libraryId").value_or("default");
  if (library != library_id) return false;

  std::optional<int64_t> deleted;
  if (const Json* d = json::find(folder, "deletedAt")) deleted = folder_deleted_marker(*d);
  // The second spelling is read only when the first gave no integer. With deletedAt 0 and
  // deleted_at 5 the first one wins and the folder counts as live.
  if (!deleted) {
    if (const Json* d = json::find(folder, "deleted_at")) deleted = folder_deleted_marker(*d);
  }
  if (deleted && *deleted > 0) return false;

  auto id = record_text(folder, "id");
  // A folder without a usable id is never a sibling.
  if (!id || std::find(moved_ids.begin(), moved_ids.end(), *id) != moved_ids.end()) return false;

  std::optional<std::string> parent = record_text(folder, "parentId");
  // Stored "all" means the root, so it must become none to equal a root target in the comparison
  // below.
  if (parent && *parent == "all") parent.reset();
  return parent == target_parent_id;
}

std::string target_folder_not_found_error() {
  return "target folder not found";
}

int64_t folder_list_score(const Json& value) {
  if (!value.is_array()) return 0;
  std::unordered_set<std::string> ids;
  // Ids are gathered in a pass of their own because a child may stand before its parent in the
  // list.
  for (const Json& e : value)
    if (e.is_object())
      if (auto id = record_text(e, "id")) ids.insert(*id);
  int64_t linked = 0;
  // An entry naming itself as parent counts as linked too.
  for (const Json& e : value)
    if (e.is_object())
      if (auto parent = record_text(e, "parentId"); parent && ids.count(*parent)) ++linked;
  // Entries that are not objects still add 100 each. For a, b with parent a, and c with an
  // unlisted parent: 3 * 100 + 1 * 1000 = 1300.
  return 100 * static_cast<int64_t>(value.size()) + 1000 * linked;
}

}  // namespace quillory
