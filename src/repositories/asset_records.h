#pragma once
// Asset rows and the row readers of the library database.
//
// write_asset_row is the one writer of whole assets: it copies chosen fields of the record into
// the indexed columns, stores the record as received in metadata_json, rebuilds the asset's tag
// links from its "#" remarks and writes its 512 thumbnail row. It runs on the caller's
// connection and inside the caller's transaction, if any.
//
// The readers map the current row of a query (columns in the order given at each) to one JSON
// value. A NULL where a plain text or integer is read is an error that ends the query:
// "Invalid column type Null at index: {i}, name: {column}".
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory {

inline constexpr const char* kAssetMissingIdError = "asset missing id";
inline constexpr const char* kDefaultFolderColor = "#10b981";

// Writes one AssetRecord with the caller's `now`. Not an object or no non-empty `id`:
// "asset missing id", nothing written. Otherwise SQLite's text of the first failing statement.
Status write_asset_row(LibraryConnection& conn, const Json& record, int64_t now);

// metadata_json -> the parsed stored record (parser text on invalid JSON).
Result<Json> metadata_json_row(const SQLite::Statement& row);
// id, library_id, parent_id?, name, sort_order, metadata_json?, deleted_at? -> FolderRecord
Result<Json> folder_row_json(const SQLite::Statement& row);
// id, asset_id, size, path, width, height, format, file_size, created_at, source_modified_at
Result<Json> thumbnail_row_json(const SQLite::Statement& row);
// id, name, color?, created_at, updated_at -> {id, name, color ("" for NULL), createdAt, updatedAt}
Result<Json> tag_row_json(const SQLite::Statement& row);
// tag_id, count -> {tagId, count}
Result<Json> tag_count_row(const SQLite::Statement& row);
// folder_id?, count -> {folderId (null = unfiled), count}
Result<Json> folder_count_row(const SQLite::Statement& row);
// id, canvas_id, asset_id?, x, y, width, height, rotation?, z_index?, metadata_json?
//   -> {id, canvasId, assetId, x, y, width, height, rotation, zIndex, metadata}
Result<Json> canvas_node_row_json(const SQLite::Statement& row);

// "Invalid column type {Integer|Real|Text|Blob|Null} at index: {i}, name: {column}" for the
// current row's column `index`.
std::string invalid_column_error(const SQLite::Statement& row, int index);
// NULL -> none; text -> its bytes; another type -> invalid_column_error.
Result<std::optional<std::string>> optional_text_column(const SQLite::Statement& row, int index);
// NULL -> none; integer -> its value; another type -> invalid_column_error.
Result<std::optional<int64_t>> optional_integer_column(const SQLite::Statement& row, int index);

// {id, name, color: "#10b981"}: the folder record when stored metadata is unusable.
Json default_folder_json(std::string_view id, std::string_view name);

// ---- Record field reads shared by the row writers ----

// A string value trimmed of Unicode white space, when non-empty; other types count as absent.
std::optional<std::string> record_text(const Json& record, std::string_view key);
// A number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<int64_t> record_integer(const Json& record, std::string_view key);
// Any JSON number as a double.
std::optional<double> record_number(const Json& record, std::string_view key);

// The last part of a path split at "/" (empty parts and non-leading "." parts dropped); none for
// an empty path, "/" only, or a last part "." or "..". A URL keeps its query string.
std::optional<std::string> path_file_name(std::string_view path);

// The tag name of a remark: trimmed, begins with "#", leading "#" run removed, trimmed again;
// none when not a tag or when the name is empty ("#", "##").
std::optional<std::string> tag_name_of_remark(std::string_view remark);
// "tag-" + stable_hash_hex(name)
std::string tag_id_for_name(std::string_view name);

// Compact JSON text with object keys in ascending byte order at every level (the form hashed
// into derived ids).
std::string compact_sorted_json(const Json& value);

}  // namespace quillory
