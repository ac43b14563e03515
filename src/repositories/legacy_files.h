#pragma once
// The JSON data files of older libraries (items, folders, canvas) in the application data
// folder: paths, lenient readers, the crash-safe writer, removal of embedded image data, the
// folder order, and the recovery of folder lists and canvases from backup copies.
//
// Legacy JSON is read leniently (a member of the wrong type counts as absent) and written as
// compact JSON with object keys in ascending byte order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/asset_repository.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::legacy {

inline constexpr std::string_view kItemsFileName = "mobrel_items.json";
inline constexpr std::string_view kFoldersFileName = "mobrel_folders.json";
inline constexpr std::string_view kCanvasFileName = "mobrel_canvas.json";
inline constexpr std::string_view kFoldersEmptyMarkerName = "mobrel_folders.empty_confirmed.txt";
inline constexpr std::string_view kCanvasEmptyMarkerName = "mobrel_canvas.empty_confirmed.txt";
inline constexpr std::string_view kJsonBackupsDirName = "json_backups";
inline constexpr std::string_view kSchemaBackupsDirName = "canvas_schema_backups";

std::filesystem::path items_file_path(const std::filesystem::path& data_dir);
std::filesystem::path folders_file_path(const std::filesystem::path& data_dir);
std::filesystem::path canvas_file_path(const std::filesystem::path& data_dir);
std::filesystem::path empty_confirmed_marker_path(const std::filesystem::path& data_dir);
std::filesystem::path canvas_empty_confirmed_marker_path(const std::filesystem::path& data_dir);

// Serialises every read-modify-write of the legacy files within the process: the legacy
// commands run off the main thread, beside the library commands that write the folder file.
std::recursive_mutex& legacy_files_mutex();

// ---- lenient reading helpers ----

// Trims Unicode white space at both ends.
std::string_view trim_ws(std::string_view s);
// A JSON number without fraction or exponent that fits a signed 64-bit integer.
std::optional<int64_t> json_integer(const Json& value);
std::optional<int64_t> integer_member(const Json& object, std::string_view key);
// The text of a member, when it is one.
std::optional<std::string_view> text_member(const Json& object, std::string_view key);
// Full Unicode lower-casing of UTF-8 text (one code point to one code point).
std::string lower_unicode(std::string_view s);

// ---- reading and writing whole files ----

// The whole file as UTF-8 text; the I/O error's text, or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);
// One JSON document, objects in ascending key order; the reader's "{} at line {} column {}".
Result<Json> parse_legacy_json(std::string_view text);
// Compact JSON with object keys in ascending byte order.
std::string legacy_json_text(const Json& value);

// The item list, cleaned of embedded image data; a missing file or a document that is not an
// array reads as an empty list.
Result<JsonList> read_items_file(const std::filesystem::path& data_dir);
// The folder list as stored (deleted and malformed records included).
Result<JsonList> read_folders_file(const std::filesystem::path& data_dir);
// The canvas document, cleaned, whatever its type; a missing file reads as an empty object.
Result<Json> read_canvas_file(const std::filesystem::path& data_dir);

// A legacy file that exists but does not read as JSON (cut short, emptied, not UTF-8, not JSON
// at all) may still hold what the user saved: it is renamed to "<stem>.damaged.<ms>.json" beside
// itself, so that the save that follows writes a new file instead of replacing it. Gives the
// kept path, or none when the file is missing or sound; a file that cannot be read at all (no
// permission, a folder) is an error and stays where it is.
Result<std::optional<std::filesystem::path>> keep_damaged_file_aside(const std::filesystem::path& file);

// Replaces `target` with `bytes` through write_file_atomic (support/files.h): a temporary beside
// it named `temp_prefix`, the writer's own part and `temp_suffix`, flushed, then renamed over the
// target, which holds the old or the new content at every moment. A failed write removes the
// temporary; a failed rename leaves it beside the target when `keep_temp_on_failed_rename`.
Status replace_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           std::string temp_prefix, std::string temp_suffix, bool keep_temp_on_failed_rename);
// Creates the parent folders, then replaces `path` with the value as legacy JSON through the
// sibling "<name>.json.tmp.<ms>.<writer>"; a failed rename leaves it.
Status write_json_atomic(const std::filesystem::path& path, const Json& value);
// Removes the temporary siblings a crash left beside the legacy files and their markers
// ("<name>.tmp.<t>...", "<name>.json.tmp.<t>..." for "<name>.json", ".<name>.<writer>.tmp"); the
// number removed.
size_t remove_leftover_temporaries(const std::filesystem::path& data_dir);
// Test seam: called after the temporary file is flushed and before it replaces the target.
using ReplaceHook =
    std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)>;
void set_before_replace_hook(ReplaceHook hook);

// ---- embedded image data ----

void strip_embedded_data_urls(Json& value);
void strip_embedded_data_urls_in_item(Json& value);
// Removes `member` when it is text that starts (after white space) with "data:image/", any
// case; with the size gate only when the whole text is longer than 98,304 bytes.
void remove_data_image_field(Json& object, std::string_view member, bool size_gate);

// Last modification in Unix milliseconds (links followed); 0 on any failure or before 1970.
int64_t file_modified_millis(const std::filesystem::path& path);

// Integer sortOrder ascending (missing or non-integer last), then trimmed name byte order.
bool compare_folders_json_order(const Json& a, const Json& b);

// ---- folder list recovery ----

// deletedAt decides when it is an integer (deleted above 0), else deleted_at likewise.
bool json_folder_is_deleted(const Json& folder);
// An object with non-blank text id and name that is not deleted.
bool is_live_folder_entry(const Json& value);
size_t count_live_folder_entries(const Json& value);
size_t count_live_folder_entries(const JsonList& list);
JsonList live_folder_entries(const Json& list);

struct FolderListCandidate {
  JsonList list;
  size_t live_count = 0;
  int64_t time = 0;  // file modification, or when a database list was read
};

// A regular file holding a list with live entries gives a candidate of those entries; any
// other file gives none; only a read failure of an existing regular file is an error.
Result<std::optional<FolderListCandidate>> read_folder_list_file(const std::filesystem::path& path);
// Walks `folder` (links followed, each folder once, bounded depth) and appends a candidate for
// every usable "mobrel_folders.json". Unreadable folders and files below it are logged and
// skipped; only an unreadable `folder` itself is an error.
Status collect_folder_backups(const std::filesystem::path& folder, std::vector<FolderListCandidate>& out);
// Best first: folder_list_score, then live count, then time; ties keep their order.
void sort_folder_candidates(std::vector<FolderListCandidate>& candidates);
JsonList merge_folder_candidates(const JsonList& best, const std::vector<FolderListCandidate>& all);

// Deepest folder level below a backup root that the walk enters.
inline constexpr int kMaxBackupWalkDepth = 32;

// ---- canvas recovery ----

// An object whose `items` is a non-empty array.
bool canvas_state_has_items(const Json& state);
// The newest backup canvas in the first level of "json_backups" that has items, marked with
// `recoveredFrom` and given a size that holds its nodes.
Result<std::optional<Json>> recover_json_backup(const std::filesystem::path& data_dir);
// recover_json_backup, else the live node rows of canvas "default" in library.db.
Result<std::optional<Json>> recover_canvas_from_sqlite(const std::filesystem::path& data_dir);
// Live node rows of canvas "default".
Result<int64_t> count_live_default_canvas_nodes(const std::filesystem::path& data_dir);

}  // namespace quillory::legacy
