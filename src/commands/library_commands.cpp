/*
 * Connects the library commands to the asset and canvas repositories, turning JSON arguments into
 * typed values and repository results back into JSON. A handler first decodes its arguments, then
 * opens a store through with_assets or with_canvases, runs one operation and passes the result to
 * the reply_ helper that fits its shape. Because decoding comes first, a malformed call fails
 * before a store is opened. list_folders and replace_folders differ: they hand the data directory
 * to free functions instead of opening a repository here. Nothing is kept between calls, and every
 * command is registered through add, which puts them all in one lane.
 */
#include "commands/library_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "repositories/asset_repository.h"
#include "repositories/canvas_repository.h"

namespace quillory {
namespace {

// to_value_list and reply_list both use the array storage inside a Json directly as a JsonList.
// That works only while the two names mean the same type, so a change to either one has to stop
// the build here.
static_assert(std::is_same_v<JsonList, Json::array_t>);

// The array of the arguments itself: node and asset lists can be large.
Result<std::reference_wrapper<const JsonList>> to_value_list(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  // get_ref throws when the stored type differs, so the array check above must stay in front of
  // it; it turns a wrong type into an ordinary command error.
  return std::cref(v.get_ref<const Json::array_t&>());
}

// Moves the whole list into the reply, so a large result is not copied element by element.
CommandReply reply_list(Result<JsonList> r) {
  if (!r) return fail(std::move(r).error());
  // A default Json is null, and asking null for an array reference throws. Starting from an empty
  // array provides storage to assign into, and an empty result goes out as [] rather than null.
  Json out = Json::array();
  out.get_ref<Json::array_t&>() = std::move(*r);
  return out;
}

// Unwraps two layers with different meanings: a failed Result becomes a command error, while a
// successful Result holding an empty optional becomes a JSON null. Callers can therefore tell "no
// record" from "the lookup failed".
CommandReply reply_optional(Result<std::optional<Json>> r) {
  if (!r) return fail(std::move(r).error());
  if (!*r) return Json(nullptr);
  return std::move(**r);
}

// Passes the repository's document through unchanged. There is no separate empty case, so this
// suits operations that answer with an object, such as create_canvas; those that may have nothing
// to return use reply_optional.
CommandReply reply_value(Result<Json> r) {
  if (!r) return fail(std::move(r).error());
  return std::move(*r);
}

// T is deduced from the repository method's Result, and the Json constructor picks the JSON type
// from it: a Result<bool> holding true is sent as true, and an integer count of 3 as 3.
template <class T>
CommandReply reply_scalar(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return Json(*r);
}

// Asset commands: read the arguments, open the store, run one operation.
template <class F>
CommandReply with_assets(CommandCall& call, F&& run) {
  // The opened repository belongs to this local and is released when the function returns. run
  // therefore has to finish its work inside the call and return a reply that refers to nothing in
  // the repository.
  auto repo = open_asset_repository(call.app.data_dir);
  if (!repo) return fail(std::move(repo).error());
  return run(**repo);
}

// The canvas-store counterpart of with_assets, with the same lifetime rule: the reference given to
// run ends with this call.
template <class F>
CommandReply with_canvases(CommandCall& call, F&& run) {
  auto repo = open_canvas_repository(call.app.data_dir);
  if (!repo) return fail(std::move(repo).error());
  return run(**repo);
}

// Both ids are optional, and an absent one stays an empty optional in the scope instead of
// becoming an empty string. The canvas commands that work on a project or library share this
// reader, so they accept the same two keys.
Result<CanvasScope> read_scope(const CommandArgs& args) {
  QY_TRY(project_id, args.optional_string("projectId"));
  QY_TRY(library_id, args.optional_string("libraryId"));
  return CanvasScope{std::move(project_id), std::move(library_id)};
}

// Copies the strings out of the arguments, so the result owns its data, unlike value_list_arg,
// which only borrows.
Result<std::vector<std::string>> string_list_arg(const CommandArgs& args, std::string_view key) {
  return args.required_as<std::vector<std::string>>(key, json::to_string_list);
}

// The result refers into the call's own arguments. Handlers unwrap it with get() and pass it on
// within the same call; keeping it after the handler returns would leave it dangling.
Result<std::reference_wrapper<const JsonList>> value_list_arg(const CommandArgs& args, std::string_view key) {
  return args.required_as<std::reference_wrapper<const JsonList>>(key, to_value_list);
}

// A field of MoveFoldersOptions may come under its camel-case key, its snake-case key or both;
// the camel-case value wins when both are given.
template <class T, class F>
Result<std::optional<T>> either_field(const Json& obj, std::string_view camel, std::string_view snake,
                                      F&& decode) {
  // Both spellings are decoded before one is chosen, so a bad value under the snake-case key fails
  // the call even when the camel-case one is good. With sortOrder 3 and sort_order 5 the result is
  // 3. The test below is for presence and not for value, so a sortOrder of 0 also wins over 5.
  QY_TRY(a, json::optional_field<T>(obj, camel, decode));
  QY_TRY(b, json::optional_field<T>(obj, snake, decode));
  if (a) return a;
  return b;
}

// Fixes the mode and the lane in one place. A command added with table.add directly would have to
// pass kLibraryDatabaseLane itself to share the lane with the others.
void add(CommandTable& table, const char* name, const char* shape, CommandHandler handler) {
  table.add(name, CommandMode::SyncOffMain, shape, std::move(handler), kLibraryDatabaseLane);
}

// Option records, read by their own keys with the decoder's error texts.
Result<AssetListOptions> read_asset_list_options(const Json& v) {
  // Refused before any key is looked up, so the error names the expected record and not one of its
  // fields.
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AssetListOptions"));
  AssetListOptions o;
  // Each filter is optional, so an empty object is valid and leaves all of them unset. Fields are
  // decoded in this order and the first bad one ends the read, so with several bad fields the
  // caller sees the error of the earliest. The keys are snake case only: unlike in
  // read_move_folders_options, a folderId key is not looked for.
  QY_TRY(library_id, json::optional_field<std::string>(v, "library_id", json::to_string));
  QY_TRY(folder_id, json::optional_field<std::string>(v, "folder_id", json::to_string));
  QY_TRY(folder_ids, json::optional_field<std::vector<std::string>>(v, "folder_ids", json::to_string_list));
  QY_TRY(keyword, json::optional_field<std::string>(v, "keyword", json::to_string));
  QY_TRY(file_type, json::optional_field<std::string>(v, "file_type", json::to_string));
  QY_TRY(glimra_status, json::optional_field<std::string>(v, "glimra_status", json::to_string));
  QY_TRY(quick_access, json::optional_field<bool>(v, "quick_access", json::to_bool));
  QY_TRY(rating, json::optional_field<int64_t>(v, "rating", json::to_i64));
  QY_TRY(tags, json::optional_field<std::vector<std::string>>(v, "tags", json::to_string_list));
  QY_TRY(sort, json::optional_field<std::string>(v, "sort", json::to_string));
  QY_TRY(limit, json::optional_field<int64_t>(v, "limit", json::to_i64));
  QY_TRY(offset, json::optional_field<int64_t>(v, "offset", json::to_i64));
  o.library_id = std::move(library_id);
  o.folder_id = std::move(folder_id);
  o.folder_ids = std::move(folder_ids);
  o.keyword = std::move(keyword);
  o.file_type = std::move(file_type);
  o.glimra_status = std::move(glimra_status);
  o.quick_access = quick_access;
  o.rating = rating;
  o.tags = std::move(tags);
  o.sort = std::move(sort);
  o.limit = limit;
  o.offset = offset;
  return o;
}

// Read the same way for the asset-store and the canvas-store viewport commands, so a change here
// affects both. The canvas id and the four rectangle values are required; only buffer may be
// absent, and it then stays an empty optional instead of turning into 0.
Result<ViewportOptions> read_viewport_options(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ViewportOptions"));
  ViewportOptions o;
  QY_TRY(canvas_id, json::field<std::string>(v, "canvas_id", json::to_string));
  QY_TRY(x, json::field<double>(v, "viewport_x", json::to_f64));
  QY_TRY(y, json::field<double>(v, "viewport_y", json::to_f64));
  QY_TRY(w, json::field<double>(v, "viewport_width", json::to_f64));
  QY_TRY(h, json::field<double>(v, "viewport_height", json::to_f64));
  QY_TRY(buffer, json::optional_field<double>(v, "buffer", json::to_f64));
  o.canvas_id = std::move(canvas_id);
  o.viewport_x = x;
  o.viewport_y = y;
  o.viewport_width = w;
  o.viewport_height = h;
  o.buffer = buffer;
  return o;
}

// Both fields are optional, so {} is accepted and sets neither a canvas nor a limit. The options
// argument itself is still required by the command.
Result<DebugCanvasNodesOptions> read_debug_canvas_nodes_options(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct DebugCanvasNodesOptions"));
  QY_TRY(canvas_id, json::optional_field<std::string>(v, "canvas_id", json::to_string));
  QY_TRY(limit, json::optional_field<int64_t>(v, "limit", json::to_i64));
  return DebugCanvasNodesOptions{std::move(canvas_id), limit};
}

// Pairs one patch with a list of ids, and both must be present. The patch goes through
// read_asset_update_patch, the decoder update_asset also uses, so a patch is read alike in the
// single and the batch command.
Result<AssetBatchUpdate> read_asset_batch_update(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AssetBatchUpdate"));
  QY_TRY(ids, json::field<std::vector<std::string>>(v, "ids", json::to_string_list));
  QY_TRY(patch, json::field<AssetUpdatePatch>(v, "patch", read_asset_update_patch));
  return AssetBatchUpdate{std::move(ids), std::move(patch)};
}

Result<MoveFoldersOptions> read_move_folders_options(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct MoveFoldersOptions"));
  MoveFoldersOptions o;
  // The folder list refuses null under either key; absent under both is an empty list.
  std::optional<std::vector<std::string>> folder_ids;
  // The camel-case key comes first in the list, and the first list found is kept: folderIds ["a"]
  // with folder_ids ["b"] gives ["a"]. The second list is still decoded, so an error in it fails
  // the call.
  for (std::string_view key : {std::string_view("folderIds"), std::string_view("folder_ids")}) {
    if (const Json* f = json::find(v, key)) {
      auto list = json::to_string_list(*f);
      if (!list) return fail(std::move(list).error());
      // Tests whether a list was found, not whether it has entries. An empty folderIds therefore
      // still wins over a filled folder_ids.
      if (!folder_ids) folder_ids = std::move(*list);
    }
  }
  // Unlike the folder list, these fields keep the difference between absent and given: with
  // neither spelling present, the repository receives an empty optional.
  QY_TRY(new_parent_id, either_field<std::string>(v, "newParentId", "new_parent_id", json::to_string));
  QY_TRY(insert_position, either_field<int64_t>(v, "insertPosition", "insert_position", json::to_i64));
  QY_TRY(sort_order, either_field<int64_t>(v, "sortOrder", "sort_order", json::to_i64));
  QY_TRY(library_id, either_field<std::string>(v, "libraryId", "library_id", json::to_string));
  o.folder_ids = folder_ids.value_or(std::vector<std::string>{});
  o.new_parent_id = std::move(new_parent_id);
  o.insert_position = insert_position;
  o.sort_order = sort_order;
  o.library_id = std::move(library_id);
  return o;
}

}  // namespace

// The handlers capture nothing and get all they need from the CommandCall. The inner lambdas
// capture the handler's locals by reference, which holds because with_assets and with_canvases
// call them before returning; they must not be stored or run later.
void register_library_commands(CommandTable& table) {
  // Asset store.
  add(table, "list_assets", "{options: object} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(options, c.args.required_as<AssetListOptions>("options", read_asset_list_options));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.list_assets(options)); });
  });
  add(table, "get_asset_by_id", "{id: string} -> object | null", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("id"));
    return with_assets(c, [&](AssetRepository& r) { return reply_optional(r.get_asset_by_id(id)); });
  });
  add(table, "get_asset_count", "{options: object} -> integer", [](CommandCall& c) -> CommandReply {
    // Uses the same decoder as list_assets, so one options object can be sent to both commands,
    // for example to fetch a page and the count that goes with it.
    QY_TRY(options, c.args.required_as<AssetListOptions>("options", read_asset_list_options));
    return with_assets(c, [&](AssetRepository& r) { return reply_scalar(r.count_assets(options)); });
  });
  add(table, "upsert_assets", "{assets: object[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(assets, value_list_arg(c.args, "assets"));
    return with_assets(c, [&](AssetRepository& r) { return reply_scalar(r.upsert_assets(assets.get())); });
  });
  add(table, "update_asset", "{id: string, patch: object} -> object | null", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("id"));
    QY_TRY(patch, c.args.required_as<AssetUpdatePatch>("patch", read_asset_update_patch));
    // A null reply means that the repository returned no asset for the update; it is not reported
    // as an error.
    return with_assets(c, [&](AssetRepository& r) { return reply_optional(r.update_asset(id, patch)); });
  });
  add(table, "update_assets_batch", "{updates: object[]} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(updates, c.args.required_as<std::vector<AssetBatchUpdate>>(
                        "updates", [](const Json& v) -> Result<std::vector<AssetBatchUpdate>> {
                          // Needed because a range loop over Json also accepts other types: over
                          // an object it visits the values, over null it runs zero times. Without
                          // this check a null would pass as an empty batch.
                          if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
                          std::vector<AssetBatchUpdate> out;
                          for (const Json& e : v) {
                            // The whole list is decoded before the store is opened, so one bad
                            // entry refuses the batch. If the third of three updates lacks its
                            // ids, the first two are not applied either.
                            QY_TRY(u, read_asset_batch_update(e));
                            out.push_back(std::move(u));
                          }
                          return out;
                        }));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.update_assets_batch(updates)); });
  });
  add(table, "delete_asset", "{id: string} -> boolean", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("id"));
    return with_assets(c, [&](AssetRepository& r) { return reply_scalar(r.delete_asset(id)); });
  });
  add(table, "delete_assets_batch", "{ids: string[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(ids, string_list_arg(c.args, "ids"));
    return with_assets(c, [&](AssetRepository& r) { return reply_scalar(r.delete_assets_batch(ids)); });
  });
  add(table, "move_assets_from_folders", "{destinationFolderId?: string, sourceFolderIds: string[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(sources, string_list_arg(c.args, "sourceFolderIds"));
    // An absent destination reaches the repository as an empty optional, which keeps it distinct
    // from a folder whose id is an empty string.
    QY_TRY(destination, c.args.optional_string("destinationFolderId"));
    return with_assets(c, [&](AssetRepository& r) {
      return reply_scalar(r.move_assets_from_folders(sources, destination));
    });
  });
  add(table, "get_assets_by_ids", "{ids: string[]} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(ids, string_list_arg(c.args, "ids"));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.get_assets_by_ids(ids)); });
  });
  add(table, "get_assets_in_viewport", "{options: object} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(options, c.args.required_as<ViewportOptions>("options", read_viewport_options));
    // Asks the asset store; get_canvas_nodes_in_viewport takes the same options but asks the
    // canvas store.
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.get_assets_in_viewport(options)); });
  });
  add(table, "debug_get_all_canvas_nodes", "{options: object} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(options, c.args.required_as<DebugCanvasNodesOptions>("options", read_debug_canvas_nodes_options));
    return with_assets(c,
                       [&](AssetRepository& r) { return reply_value(r.debug_list_canvas_nodes(options)); });
  });
  // Writes nodes through the asset store, whereas update_canvas_nodes and patch_canvas_nodes below
  // go through the canvas store.
  add(table, "upsert_canvas_nodes", "{canvasId: string, nodes: object[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(canvas_id, c.args.string("canvasId"));
    QY_TRY(nodes, value_list_arg(c.args, "nodes"));
    return with_assets(
        c, [&](AssetRepository& r) { return reply_scalar(r.upsert_canvas_nodes(canvas_id, nodes.get())); });
  });
  add(table, "list_folders", "{libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    return reply_list(repository_list_folders(c.app.data_dir, library_id));
  });
  add(table, "replace_folders", "{libraryId?: string, folders: object[]} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    QY_TRY(folders, value_list_arg(c.args, "folders"));
    // The reply is the list the repository returns, not an echo of the argument, so a caller
    // should take its folders from the reply.
    return reply_list(repository_replace_folders(c.app.data_dir, library_id, folders.get()));
  });
  add(table, "move_folders", "{options: object} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(options, c.args.required_as<MoveFoldersOptions>("options", read_move_folders_options));
    // Unlike list_folders and replace_folders, this goes through an opened asset repository.
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.move_folders(options)); });
  });
  add(table, "list_tags", "{libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.list_tags(library_id)); });
  });
  add(table, "get_folder_asset_counts", "{libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    return with_assets(c,
                       [&](AssetRepository& r) { return reply_list(r.get_folder_asset_counts(library_id)); });
  });
  add(table, "get_tag_asset_counts", "{libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.get_tag_asset_counts(library_id)); });
  });
  add(table, "get_glimra_analysis_counts", "{libraryId?: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(library_id, c.args.optional_string("libraryId"));
    return with_assets(
        c, [&](AssetRepository& r) { return reply_value(r.get_glimra_analysis_counts(library_id)); });
  });
  add(table, "get_asset_thumbnails", "{assetId: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(asset_id, c.args.string("assetId"));
    return with_assets(c, [&](AssetRepository& r) { return reply_list(r.get_asset_thumbnails(asset_id)); });
  });

  // Canvas store.
  add(table, "list_canvases", "{projectId?: string, libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(scope, read_scope(c.args));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_list(r.list_canvases(scope)); });
  });
  add(table, "list_deleted_canvases", "{projectId?: string, libraryId?: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(scope, read_scope(c.args));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_list(r.list_deleted_canvases(scope)); });
  });
  add(table, "get_canvas", "{canvasId: string} -> object | null", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_optional(r.get_canvas(id)); });
  });
  add(table, "create_canvas", "{name: string, projectId?: string, libraryId?: string} -> object", [](CommandCall& c) -> CommandReply {
    // The scope is read before the name, so when both are wrong the caller sees the error about
    // the scope.
    QY_TRY(scope, read_scope(c.args));
    QY_TRY(name, c.args.string("name"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_value(r.create_canvas(scope, name)); });
  });
  add(table, "duplicate_canvas", "{canvasId: string, newName: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    QY_TRY(name, c.args.string("newName"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_value(r.duplicate_canvas(id, name)); });
  });
  add(table, "save_canvas_snapshot", "{canvasId: string, snapshotName: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    QY_TRY(name, c.args.string("snapshotName"));
    return with_canvases(c,
                         [&](CanvasRepository& r) { return reply_value(r.save_canvas_snapshot(id, name)); });
  });
  add(table, "rename_canvas", "{canvasId: string, name: string} -> object | null", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    QY_TRY(name, c.args.string("name"));
    // Null is a normal answer here, as it is for get_canvas and restore_canvas. The two delete
    // commands reply through reply_value instead and have no null case of their own.
    return with_canvases(c, [&](CanvasRepository& r) { return reply_optional(r.rename_canvas(id, name)); });
  });
  add(table, "soft_delete_canvas", "{canvasId: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_value(r.soft_delete_canvas(id)); });
  });
  add(table, "restore_canvas", "{canvasId: string} -> object | null", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_optional(r.restore_canvas(id)); });
  });
  add(table, "permanently_delete_canvas", "{canvasId: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c,
                         [&](CanvasRepository& r) { return reply_value(r.permanently_delete_canvas(id)); });
  });
  add(table, "get_canvas_trash_count", "{projectId?: string, libraryId?: string} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(scope, read_scope(c.args));
    // Takes the same scope as list_deleted_canvases, so one pair of ids serves both the trash list
    // and its count.
    return with_canvases(c,
                         [&](CanvasRepository& r) { return reply_scalar(r.get_canvas_trash_count(scope)); });
  });
  add(table, "set_active_canvas", "{canvasId: string, projectId?: string, libraryId?: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(scope, read_scope(c.args));
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_value(r.set_active_canvas(scope, id)); });
  });
  add(table, "get_active_canvas", "{projectId?: string, libraryId?: string} -> object", [](CommandCall& c) -> CommandReply {
    QY_TRY(scope, read_scope(c.args));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_value(r.get_active_canvas(scope)); });
  });
  add(table, "list_canvas_nodes", "{canvasId: string} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    return with_canvases(c, [&](CanvasRepository& r) { return reply_list(r.list_canvas_nodes(id)); });
  });
  add(table, "get_canvas_nodes_in_viewport", "{options: object} -> object[]", [](CommandCall& c) -> CommandReply {
    QY_TRY(options, c.args.required_as<ViewportOptions>("options", read_viewport_options));
    return with_canvases(
        c, [&](CanvasRepository& r) { return reply_list(r.get_canvas_nodes_in_viewport(options)); });
  });
  add(table, "update_canvas_nodes", "{canvasId: string, allowEmpty?: boolean, nodes: object[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    QY_TRY(nodes, value_list_arg(c.args, "nodes"));
    // An empty list empties a canvas only when the caller says so (as the legacy empty-save guard).
    QY_TRY(allow_empty, c.args.optional_boolean("allowEmpty"));
    // The repository takes the opposite sense of the argument. An absent or false allowEmpty gives
    // keep_live true, and only an explicit true gives false.
    const bool keep_live = !allow_empty.value_or(false);
    return with_canvases(c, [&](CanvasRepository& r) {
      return reply_scalar(r.update_canvas_nodes(id, nodes.get(), keep_live));
    });
  });
  // Has no allowEmpty argument and passes no such flag on: the choice about empty lists belongs to
  // update_canvas_nodes alone.
  add(table, "patch_canvas_nodes", "{canvasId: string, nodes: object[]} -> integer", [](CommandCall& c) -> CommandReply {
    QY_TRY(id, c.args.string("canvasId"));
    QY_TRY(nodes, value_list_arg(c.args, "nodes"));
    return with_canvases(
        c, [&](CanvasRepository& r) { return reply_scalar(r.patch_canvas_nodes(id, nodes.get())); });
  });
}

}  // namespace quillory
