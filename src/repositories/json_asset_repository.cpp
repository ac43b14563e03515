/*
 * Answers asset, folder, tag and canvas queries from the legacy JSON files, reading the file
 * concerned again on a call instead of keeping a cache; the data folder path is the object's one
 * piece of state. Asset queries load the items, narrow them with filter_json_assets or tally them,
 * and build a fresh result. Asset and canvas node writes fail with a fixed text. replace_folders
 * and move_folders do write, and hold the legacy files' lock from their first file access to the
 * atomic write, so two folder changes cannot overwrite each other's work.
 */
#include "repositories/json_asset_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "repositories/legacy_files.h"
#include "repositories/record_ids.h"
#include "support/time.h"

namespace quillory {
namespace fs = std::filesystem;
using namespace legacy;

namespace {

constexpr int64_t kDefaultPageSize = 200;
constexpr int64_t kMaxPageSize = 1000;
constexpr int64_t kDefaultCanvasNodes = 20;
constexpr int64_t kMaxCanvasNodes = 200;
// Read by passes_status and get_glimra_analysis_counts alike, so the filter and the counts draw
// the line between retryable and skipped at the same number of attempts.
constexpr int64_t kSkipAfterAttempts = 3;
// Reported as the size by get_asset_thumbnails; the picture itself is not measured.
constexpr int64_t kThumbnailSize = 512;

// Merges a missing member, a non-text one and an empty text into one case. The view points into
// `item`, so it must not outlive a change to that member.
std::string_view text_or_empty(const Json& item, std::string_view key) {
  return text_member(item, key).value_or(std::string_view());
}

// Trimmed, with blank and "all" meaning the top level.
std::optional<std::string> normalized_parent(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  std::string_view t = trim_ws(*id);
  if (t.empty() || t == "all") return std::nullopt;
  return std::string(t);
}

// Stored parents follow the same rule as the move target, so a folder whose parentId is "all" or
// blank ends the ancestor walk in move_folders as a top-level one.
std::optional<std::string> folder_parent(const Json& folder) {
  return normalized_parent(text_member(folder, "parentId"));
}

// A folder without a usable id is left out of move_folders' lookup maps, so it can be neither
// moved nor chosen as a target, but it stays in the file.
std::optional<std::string> folder_id_of(const Json& folder) {
  auto id = text_member(folder, "id");
  if (!id) return std::nullopt;
  std::string_view t = trim_ws(*id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Blank and missing both become "default", the fallback move_folders also uses for the requested
// library, so the two compare equal.
std::string folder_library_id(const Json& folder) {
  std::string_view lib = trim_ws(text_or_empty(folder, "libraryId"));
  return lib.empty() ? std::string("default") : std::string(lib);
}

JsonList drop_deleted_folders(const JsonList& folders) {
  JsonList out;
  out.reserve(folders.size());
  for (const auto& f : folders)
    if (!json_folder_is_deleted(f)) out.push_back(f);
  return out;
}

// ---- analysis state ----

bool json_asset_is_analyzed(const Json& item) {
  // Either of two signs is enough: an aiTags entry with a non-blank name, or an integer
  // analysisVersion of 2 or more. A profile with no tags and version 1 is not analysed.
  const Json* profile = json::find(item, "glimraProfile");
  if (!profile || !profile->is_object()) return false;
  if (const Json* tags = json::find(*profile, "aiTags"); tags && tags->is_array()) {
    for (const auto& tag : *tags) {
      auto name = text_member(tag, "name");
      if (name && !trim_ws(*name).empty()) return true;
    }
  }
  auto version = integer_member(*profile, "analysisVersion");
  return version && *version >= 2;
}

// The key's presence decides, not its value: a null failure still counts, with zero attempts by
// analysis_attempts.
bool has_analysis_failure(const Json& item) {
  return item.is_object() && item.contains("glimraAnalysisFailure");
}

int64_t analysis_attempts(const Json& item) {
  const Json* failure = json::find(item, "glimraAnalysisFailure");
  if (!failure || !failure->is_object()) return 0;
  return integer_member(*failure, "attempts").value_or(0);
}

// Being analysed outranks a recorded failure, so an asset that failed twice and then succeeded is
// "analyzed" and nothing else. Otherwise a failure with fewer than three attempts is retryable and
// one with three or more is skipped. An unknown status reaches the final return and filters
// nothing.
bool passes_status(const Json& item, std::string_view status) {
  if (status == "analyzed") return json_asset_is_analyzed(item);
  if (status == "unprocessed") return !json_asset_is_analyzed(item) && !has_analysis_failure(item);
  if (status == "retryable")
    return !json_asset_is_analyzed(item) && has_analysis_failure(item) &&
           analysis_attempts(item) < kSkipAfterAttempts;
  // No has_analysis_failure test is needed: without a failure object the attempts are 0, below the
  // threshold.
  if (status == "skipped")
    return !json_asset_is_analyzed(item) && analysis_attempts(item) >= kSkipAfterAttempts;
  return true;
}

// The caller must pass the keyword already lowered. It is searched as a substring of the lowered
// fields, so "CAT" finds "Concatenate".
bool matches_keyword(const Json& item, std::string_view lowered_keyword) {
  for (std::string_view key : {"name", "content", "remark", "sourceUrl", "originalUrl"}) {
    if (lower_unicode(text_or_empty(item, key)).find(lowered_keyword) != std::string::npos) return true;
  }
  return false;
}

// A tag entry of `remarks`: "#name" (leading "#" removed, trimmed).
std::optional<std::string> remark_tag_name(const Json& entry) {
  if (!entry.is_string()) return std::nullopt;
  std::string_view t = trim_ws(entry.get_ref<const std::string&>());
  // A lone "#" names nothing. "## cats" loses both marks and the space and gives "cats".
  if (t.size() < 2 || t.front() != '#') return std::nullopt;
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return std::string(trim_ws(t));
}

// Caps at the largest int64, because signed overflow is undefined. Only the upper side is guarded;
// the callers here add 1 or an index.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Going through the sorted form puts the keys back in ascending order after members were set or
// erased, the order parse_legacy_json gives.
void resort_keys(Json& value) {
  value = sorted(SortedJson(value));
}

}  // namespace

// Normalises the options once, then drops the items that fail a test. A blank text option counts
// as not given. Erasing in place keeps the file order that list_assets pages over.
void filter_json_assets(JsonList& items, const AssetListOptions& options) {
  std::unordered_set<std::string> folder_set;
  if (options.folder_ids)
    for (const auto& id : *options.folder_ids) {
      std::string_view t = trim_ws(id);
      if (!t.empty()) folder_set.emplace(t);
    }
  std::optional<std::string> folder;
  // A list with at least one non-blank id wins over the single folder id; a list of blanks counts
  // as none and lets folder_id apply.
  if (folder_set.empty() && options.folder_id) {
    std::string_view t = trim_ws(*options.folder_id);
    if (!t.empty()) folder = std::string(t);
  }
  std::optional<std::string> file_type;
  if (options.file_type) {
    std::string_view t = trim_ws(*options.file_type);
    if (!t.empty()) file_type = std::string(t);
  }
  std::string status = options.glimra_status ? std::string(trim_ws(*options.glimra_status)) : "";
  std::string keyword = options.keyword ? lower_unicode(trim_ws(*options.keyword)) : "";

  auto keep = [&](const Json& item) {
    auto folder_id = text_member(item, "folderId");
    if (!folder_set.empty()) {
      if (!folder_id || !folder_set.count(std::string(*folder_id))) return false;
    } else if (folder) {
      // Here "all" means the top level: it keeps assets whose folderId is missing, empty or not
      // text, not the assets of every folder.
      if (*folder == "all") {
        if (folder_id && !folder_id->empty()) return false;
      } else if (!folder_id || *folder_id != *folder) {
        return false;
      }
    }
    if (file_type && text_member(item, "type") != std::optional<std::string_view>(*file_type)) return false;
    // A missing or non-integer rating counts as 0, so asking for 0 also finds unrated assets.
    if (options.rating && integer_member(item, "rating").value_or(0) != *options.rating) return false;
    if (options.quick_access) {
      const Json* quick = json::find(item, "isQuickAccess");
      bool is_quick = quick && quick->is_boolean() && quick->get<bool>();
      if (is_quick != *options.quick_access) return false;
    }
    if (!status.empty() && !passes_status(item, status)) return false;
    if (!keyword.empty() && !matches_keyword(item, keyword)) return false;
    return true;
  };
  std::erase_if(items, [&](const Json& item) { return !keep(item); });
}

JsonAssetRepository::JsonAssetRepository(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Result<JsonList> JsonAssetRepository::list_assets(const AssetListOptions& options) {
  QY_TRY(items, read_items_file(data_dir_));
  filter_json_assets(items, options);
  size_t skip = 0;
  // Filtering came first, so the offset counts matching assets. A missing or negative one starts
  // at 0, and one past the end is cut to the size, which gives an empty page instead of an invalid
  // iterator.
  if (options.offset && *options.offset > 0)
    skip = std::min(items.size(), static_cast<size_t>(*options.offset));
  // A limit of 0 becomes 1 and 5000 becomes 1000. With 450 matches, offset 400 and no limit, `end`
  // is min(450, 600), so 50 assets come back.
  int64_t limit = options.limit ? std::clamp<int64_t>(*options.limit, 1, kMaxPageSize) : kDefaultPageSize;
  size_t end = std::min(items.size(), skip + static_cast<size_t>(limit));
  return JsonList(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Takes the first exact, untrimmed match in file order; an unknown id gives an empty optional, not
// an error.
Result<std::optional<Json>> JsonAssetRepository::get_asset_by_id(const std::string& id) {
  QY_TRY(items, read_items_file(data_dir_));
  for (auto& item : items)
    if (text_member(item, "id") == std::optional<std::string_view>(id))
      return std::optional<Json>(std::move(item));
  return std::optional<Json>{};
}

// Offset and limit play no part, so this is the total that list_assets pages through.
Result<int64_t> JsonAssetRepository::count_assets(const AssetListOptions& options) {
  QY_TRY(items, read_items_file(data_dir_));
  filter_json_assets(items, options);
  return static_cast<int64_t>(items.size());
}

// Refuses before a file is touched, even for an empty list, as do the other methods that return a
// kJsonReadOnly text.
Result<int64_t> JsonAssetRepository::upsert_assets(const JsonList&) {
  return fail(std::string(kJsonReadOnlyUpsertAssets));
}

Result<std::optional<Json>> JsonAssetRepository::update_asset(const std::string&, const AssetUpdatePatch&) {
  return fail(std::string(kJsonReadOnlyUpdateAsset));
}

Result<JsonList> JsonAssetRepository::update_assets_batch(const std::vector<AssetBatchUpdate>&) {
  return fail(std::string(kJsonReadOnlyUpdateAssetsBatch));
}

Result<bool> JsonAssetRepository::delete_asset(const std::string&) {
  return fail(std::string(kJsonReadOnlyDeleteAsset));
}

Result<int64_t> JsonAssetRepository::delete_assets_batch(const std::vector<std::string>&) {
  return fail(std::string(kJsonReadOnlyDeleteAssetsBatch));
}

Result<int64_t> JsonAssetRepository::move_assets_from_folders(const std::vector<std::string>&,
                                                              const std::optional<std::string>&) {
  return fail(std::string(kJsonReadOnlyMoveAssets));
}

// The answer follows the file's order, not that of `ids`. An unknown id is left out without an
// error, and an empty request returns without reading the file.
Result<JsonList> JsonAssetRepository::get_assets_by_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return JsonList{};
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  QY_TRY(items, read_items_file(data_dir_));
  JsonList out;
  for (auto& item : items) {
    auto id = text_member(item, "id");
    // `id` points into the item, so the lookup copies it before the item is moved out.
    if (id && wanted.count(std::string(*id))) out.push_back(std::move(item));
  }
  return out;
}

Result<JsonList> JsonAssetRepository::get_assets_in_viewport(const ViewportOptions&) {
  return JsonList{};
}

// `count` is the number of nodes in the file, while `nodes` holds the first few: with 50 nodes and
// no limit it reports 50 and shows 20. The canvas id is echoed back and selects nothing.
Result<Json> JsonAssetRepository::debug_list_canvas_nodes(const DebugCanvasNodesOptions& options) {
  QY_TRY(state, read_canvas_file(data_dir_));
  Json nodes = Json::array();
  size_t count = 0;
  if (const Json* items = json::find(state, "items"); items && items->is_array()) {
    count = items->size();
    int64_t shown =
        options.limit ? std::clamp<int64_t>(*options.limit, 1, kMaxCanvasNodes) : kDefaultCanvasNodes;
    for (size_t i = 0; i < count && i < static_cast<size_t>(shown); ++i) nodes.push_back((*items)[i]);
  }
  Json out = Json::object();
  out["mode"] = "json";
  out["canvasId"] = options.canvas_id.value_or("default");
  out["count"] = static_cast<int64_t>(count);
  out["nodes"] = std::move(nodes);
  return out;
}

Result<int64_t> JsonAssetRepository::upsert_canvas_nodes(const std::string&, const JsonList&) {
  return fail(std::string(kJsonReadOnlyCanvasNodes));
}

Result<JsonList> JsonAssetRepository::list_folders(const std::optional<std::string>&) {
  return read_folders_file(data_dir_);
}

// Writes the given list as the whole file without merging, so the caller must pass the complete
// list. Entries marked deleted are written too; only the reply omits them.
Result<JsonList> JsonAssetRepository::replace_folders(const std::optional<std::string>&,
                                                      const JsonList& folders) {
  std::lock_guard lock(legacy_files_mutex());
  // In JSON mode the file is the only store: a damaged one is kept aside, never replaced.
  QY_TRY(kept, keep_damaged_file_aside(folders_file_path(data_dir_)));
  (void)kept;
  QY_CHECK(write_json_atomic(folders_file_path(data_dir_), Json(folders)));
  return drop_deleted_folders(folders);
}

// Checks the request against the file, then gives the folders their new parent and consecutive
// sort orders in memory. A failure on the way returns before the write and leaves the file as it
// was.
Result<JsonList> JsonAssetRepository::move_folders(const MoveFoldersOptions& options) {
  std::vector<std::string> moving;
  {
    std::unordered_set<std::string> seen;
    for (const auto& raw : options.folder_ids) {
      std::string id(trim_ws(raw));
      // First mention wins: " a", "b", "a" gives a, b. The order is kept because it sets the sort
      // orders below.
      if (id.empty() || !seen.insert(id).second) continue;
      moving.push_back(std::move(id));
    }
  }
  if (moving.empty()) return fail("folder_ids cannot be empty");
  std::string library = options.library_id ? std::string(trim_ws(*options.library_id)) : "";
  if (library.empty()) library = "default";
  std::optional<std::string> target =
      options.new_parent_id ? normalized_parent(*options.new_parent_id) : std::nullopt;

  std::lock_guard lock(legacy_files_mutex());
  QY_TRY(folders, read_folders_file(data_dir_));

  // Holds indexes into `folders`, valid until the sort near the end. When an id occurs twice in
  // the file, the later entry is the one found.
  std::unordered_map<std::string, size_t> position;
  std::unordered_map<std::string, std::optional<std::string>> parent_of;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (auto id = folder_id_of(folders[i])) {
      position[*id] = i;
      parent_of[*id] = folder_parent(folders[i]);
    }
  }

  for (const auto& id : moving) {
    auto it = position.find(id);
    if (it == position.end()) return fail(fmt::format("folder not found: {}", id));
    const Json& folder = folders[it->second];
    if (json_folder_is_deleted(folder)) {
      std::string_view name = trim_ws(text_or_empty(folder, "name"));
      return fail(fmt::format("folder has been deleted: {}", name.empty() ? std::string_view(id) : name));
    }
    if (folder_library_id(folder) != library) return fail("folders must belong to the same library");
  }

  if (target) {
    const std::string& p = *target;
    if (std::find(moving.begin(), moving.end(), p) != moving.end())
      return fail("cannot move a folder into itself");
    auto it = position.find(p);
    if (it == position.end()) return fail(target_folder_not_found_error());
    if (json_folder_is_deleted(folders[it->second])) return fail("target folder has been deleted");
    if (folder_library_id(folders[it->second]) != library)
      return fail("target folder belongs to a different library");
    // Walks up from the target; a loop in the stored parents counts as reaching the folder.
    auto chain_reaches = [&](const std::string& moved) {
      std::unordered_set<std::string> visited;
      // With a above b above c, moving a under c visits c, b, a and is refused; moving c under a
      // visits a, finds no parent and passes.
      std::string current = p;
      while (true) {
        if (current == moved) return true;
        if (!visited.insert(current).second) return true;
        auto up = parent_of.find(current);
        if (up == parent_of.end() || !up->second) return false;
        current = *up->second;
      }
    };
    for (const auto& id : moving)
      if (chain_reaches(id)) return fail("cannot move a folder into its own descendant");
  }

  // Stays empty when no sibling has an integer sortOrder, and the first moved folder then gets 0.
  // With a highest of 4, two moved folders take 5 and 6.
  std::optional<int64_t> highest;
  for (const auto& folder : folders) {
    if (!is_sibling_folder_json(folder, library, moving, target)) continue;
    if (auto order = integer_member(folder, "sortOrder"))
      highest = std::max(highest.value_or(*order), *order);
  }
  int64_t next = highest ? saturating_add(*highest, 1) : 0;
  // An explicit sort_order beats insert_position, which beats the place after the last sibling.
  // Siblings are not renumbered, so an explicit value may equal one in use; the name then decides
  // the order.
  int64_t base = options.sort_order.value_or(options.insert_position.value_or(next));
  if (base < 0) base = 0;

  int64_t t = std::max<int64_t>(now_ms(), 0);
  for (size_t i = 0; i < moving.size(); ++i) {
    Json& folder = folders[position.at(moving[i])];
    if (!folder.is_object()) return fail(fmt::format("invalid folder payload: {}", moving[i]));
    folder["libraryId"] = library;
    folder["sortOrder"] = saturating_add(base, static_cast<int64_t>(i));
    folder["updatedAt"] = t;
    // Top level is stored as the absence of parentId.
    if (target)
      folder["parentId"] = *target;
    else
      folder.erase("parentId");
    resort_keys(folder);
  }

  std::stable_sort(folders.begin(), folders.end(), compare_folders_json_order);
  QY_CHECK(write_json_atomic(folders_file_path(data_dir_), Json(folders)));
  return drop_deleted_folders(folders);
}

Result<JsonList> JsonAssetRepository::list_tags(const std::optional<std::string>&) {
  return JsonList{};
}

// `counts` tallies by trimmed id while `order` remembers first appearance, because an
// unordered_map has no dependable order to report. Assets with a missing or blank folderId share
// one row with a null id, which exists only when there is such an asset.
Result<JsonList> JsonAssetRepository::get_folder_asset_counts(const std::optional<std::string>&) {
  QY_TRY(items, read_items_file(data_dir_));
  std::vector<std::optional<std::string>> order;
  std::unordered_map<std::string, int64_t> counts;
  int64_t without_folder = 0;
  bool seen_without = false;
  for (const auto& item : items) {
    std::string_view folder = trim_ws(text_or_empty(item, "folderId"));
    if (folder.empty()) {
      if (!seen_without) order.push_back(std::nullopt);
      seen_without = true;
      ++without_folder;
      continue;
    }
    auto [it, inserted] = counts.try_emplace(std::string(folder), 0);
    if (inserted) order.push_back(it->first);
    ++it->second;
  }
  JsonList out;
  out.reserve(order.size());
  for (const auto& key : order) {
    Json row = Json::object();
    row["folderId"] = key ? Json(*key) : Json(nullptr);
    row["count"] = key ? counts.at(*key) : without_folder;
    out.push_back(std::move(row));
  }
  return out;
}

Result<JsonList> JsonAssetRepository::get_tag_asset_counts(const std::optional<std::string>&) {
  QY_TRY(items, read_items_file(data_dir_));
  std::vector<std::string> order;
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& item : items) {
    const Json* remarks = json::find(item, "remarks");
    if (!remarks || !remarks->is_array()) continue;
    // Kept per asset, so a tag written twice counts once: "#cat" and "##cat" give the same name,
    // hence the same id.
    std::unordered_set<std::string> seen;
    for (const auto& entry : *remarks) {
      auto name = remark_tag_name(entry);
      if (!name) continue;
      std::string tag_id = "tag-" + stable_hash_hex(*name);
      if (!seen.insert(tag_id).second) continue;
      auto [it, inserted] = counts.try_emplace(tag_id, 0);
      if (inserted) order.push_back(tag_id);
      ++it->second;
    }
  }
  JsonList out;
  out.reserve(order.size());
  for (const auto& id : order) {
    Json row = Json::object();
    row["tagId"] = id;
    row["count"] = counts.at(id);
    out.push_back(std::move(row));
  }
  return out;
}

// Looks at images alone. Of ten images with six analysed, one failed once and one failed three
// times, it reports total 10, analyzed 6, waitingRetry 1 and skipped 1; the two untouched ones
// show up only in the total.
Result<Json> JsonAssetRepository::get_glimra_analysis_counts(const std::optional<std::string>&) {
  QY_TRY(items, read_items_file(data_dir_));
  int64_t total = 0, analyzed = 0, waiting = 0, skipped = 0;
  for (const auto& item : items) {
    if (text_member(item, "type") != std::optional<std::string_view>("image")) continue;
    ++total;
    if (json_asset_is_analyzed(item)) {
      ++analyzed;
    } else if (has_analysis_failure(item)) {
      if (analysis_attempts(item) >= kSkipAfterAttempts)
        ++skipped;
      else
        ++waiting;
    }
  }
  Json out = Json::object();
  out["total"] = total;
  out["analyzed"] = analyzed;
  out["waitingRetry"] = waiting;
  out["skipped"] = skipped;
  return out;
}

// Gives at most one entry. An unknown asset and one without a thumbnail text both give an empty
// list.
Result<JsonList> JsonAssetRepository::get_asset_thumbnails(const std::string& asset_id) {
  QY_TRY(item, get_asset_by_id(asset_id));
  JsonList out;
  if (!item) return out;
  auto path = text_member(*item, "thumbnail");
  if (!path) return out;
  Json entry = Json::object();
  entry["asset_id"] = asset_id;
  entry["path"] = std::string(*path);
  entry["size"] = kThumbnailSize;
  out.push_back(std::move(entry));
  return out;
}

// Building the repository only stores the path, so a missing or damaged file shows when a method
// is called, not here.
void install_json_asset_repository() {
  set_json_asset_repository_factory([](const fs::path& data_dir) -> std::unique_ptr<AssetRepository> {
    return std::make_unique<JsonAssetRepository>(data_dir);
  });
}

}  // namespace quillory
