/*
 * Turns JSON asset records into rows of the SQLite library and rows back into JSON. Writing goes
 * through one function that fits a loose record to the columns, filling gaps from other fields,
 * then stores the asset row, its thumbnail and its tag links in that order. The readers take a
 * statement standing on a row and pick columns by position, so a SELECT must list its columns in
 * the order the reader expects. A column of the wrong storage type ends the reading with an error
 * that names it, while unreadable folder or canvas node metadata is replaced by a default.
 */
#include "repositories/asset_records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "repositories/library_schema.h"
#include "repositories/record_ids.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory {
namespace {

// SQLite has five storage classes, so once the four cases are ruled out the default stands for
// NULL.
const char* column_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// The index counts from 0. A folder row whose fourth column is NULL gives "Invalid column type
// Null at index: 3, name: name", when the query calls that column name.
std::string invalid_column_error(const SQLite::Statement& row, int index) {
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     column_type_name(row.getColumn(index).getType()), index, row.getColumnName(index));
}

namespace {

// The type is tested before the text is read because SQLite would otherwise convert a number to
// text without complaint. NULL is an error here too; nullable columns go through
// optional_text_column.
Result<std::string> column_text(const SQLite::Statement& row, int index) {
  auto col = row.getColumn(index);
  if (col.getType() != SQLITE_TEXT) return fail(invalid_column_error(row, index));
  const char* text = col.getText();
  auto bytes = static_cast<size_t>(col.getBytes());  // after getText, as SQLite asks
  // The length is passed along so that text holding a NUL character is not cut short at it.
  return std::string(text, bytes);
}

// A real such as 5.0 is refused rather than truncated, and so is text that looks like a number.
Result<int64_t> column_i64(const SQLite::Statement& row, int index) {
  auto col = row.getColumn(index);
  if (col.getType() != SQLITE_INTEGER) return fail(invalid_column_error(row, index));
  return col.getInt64();
}

}  // namespace

// Only NULL becomes the empty optional; a number or blob is still an error, as in column_text.
Result<std::optional<std::string>> optional_text_column(const SQLite::Statement& row, int index) {
  if (row.isColumnNull(index)) return std::optional<std::string>{};
  QY_TRY(text, column_text(row, index));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<int64_t>> optional_integer_column(const SQLite::Statement& row, int index) {
  if (row.isColumnNull(index)) return std::optional<int64_t>{};
  QY_TRY(value, column_i64(row, index));
  return std::optional<int64_t>(value);
}

namespace {

// Integers are accepted as well, since a whole number may be stored as one; past 2^53 the
// conversion to double can round. NULL is refused, so a caller with a nullable column has to test
// for it first.
Result<double> column_f64(const SQLite::Statement& row, int index) {
  auto col = row.getColumn(index);
  int type = col.getType();
  if (type == SQLITE_INTEGER) return static_cast<double>(col.getInt64());
  if (type != SQLITE_FLOAT) return fail(invalid_column_error(row, index));
  return col.getDouble();
}

// JSON has no notation for infinity or NaN, so such a value is sent as null.
Json number_json(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Copies a value level by level into the sorted type, where each object orders its own keys.
// Arrays keep their order, because there the order is part of the value.
SortedJson to_sorted(const Json& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (const auto& [key, item] : value.items()) out[key] = to_sorted(item);
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (const auto& item : value) out.push_back(to_sorted(item));
    return out;
  }
  // Signed, unsigned and floating numbers are copied each as its own kind: 1 does not turn into
  // 1.0, and an unsigned value above the int64 range does not wrap to a negative one.
  switch (value.type()) {
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::binary:
      return SortedJson::binary(value.get_binary());
    default:
      return nullptr;
  }
}

// An absent value is bound as NULL instead of being skipped, because resetting a SQLite statement
// keeps its earlier bindings and a reused one could carry the previous record's value.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index);
  }
}

// There are 22 columns but 20 placeholders, as duration and deleted_at are fixed to NULL. Writing
// an id that is already there therefore also brings a deleted asset back. The conflict clause
// updates the row in place, so unlike a REPLACE it does not delete the row first. A new column has
// to be added to the column list, the values and the update list alike.
constexpr const char* kUpsertAssetSql =
    "INSERT INTO assets (id, library_id, folder_id, file_path, file_name, file_ext, file_type, "
    "file_size, width, height, duration, hash, quick_hash, source_url, note, rating, created_at, "
    "updated_at, imported_at, modified_at, deleted_at, metadata_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, NULL, ?20) "
    "ON CONFLICT(id) DO UPDATE SET library_id = excluded.library_id, "
    "folder_id = excluded.folder_id, file_path = excluded.file_path, "
    "file_name = excluded.file_name, file_ext = excluded.file_ext, "
    "file_type = excluded.file_type, file_size = excluded.file_size, width = excluded.width, "
    "height = excluded.height, duration = NULL, hash = excluded.hash, "
    "quick_hash = excluded.quick_hash, source_url = excluded.source_url, note = excluded.note, "
    "rating = excluded.rating, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at, imported_at = excluded.imported_at, "
    "modified_at = excluded.modified_at, deleted_at = NULL, "
    "metadata_json = excluded.metadata_json";

}  // namespace

// A missing key, a value that is not a string and a blank string all give nullopt, so callers can
// chain fallbacks without testing for empty text.
std::optional<std::string> record_text(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Floating values are refused, even 5.0, and the caller's default then applies.
std::optional<int64_t> record_integer(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  if (!value) return std::nullopt;
  // Unsigned has to be tested first: is_number_integer is true for unsigned values as well, and
  // reading one above the int64 maximum as signed would wrap it.
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

// Takes integers and floats alike, so 5 gives 5.0; a number written as a string gives nullopt.
std::optional<double> record_number(const Json& record, std::string_view key) {
  const Json* value = json::find(record, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Gives the last real part of a path split at "/" alone. "a/b/" gives "b" and "a/." gives "a",
// while "a/..", "/" and the empty path give nullopt.
std::optional<std::string> path_file_name(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  bool first = true;
  // The search sets next to the path's size when no "/" is left, so pos then becomes size + 1 and
  // the loop ends; an empty path takes one pass.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // A leading "." (as in "./x") counts; any later "." is dropped.
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    // Cleared even after an empty part, so the "." in "/./x" is not a leading one and is dropped.
    first = false;
    pos = next + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// A remark names a tag only when it starts with "#" after trimming. " ##  red " is trimmed to "##
// red", loses its two hashes and is trimmed again to "red"; a plain "red" gives nullopt.
std::optional<std::string> tag_name_of_remark(std::string_view remark) {
  std::string_view text = trim_unicode(remark);
  if (text.empty() || text.front() != '#' || text == "#") return std::nullopt;
  size_t hashes = text.find_first_not_of('#');
  // For text made of hashes alone nothing else is found, and substr would throw on npos, so an
  // empty view stands in.
  std::string_view name = hashes == std::string_view::npos ? std::string_view{} : text.substr(hashes);
  name = trim_unicode(name);
  // "##" and "#  " would make a tag without a name.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The id depends on the name alone, so assets that share a tag name arrive at the same tag row
// without looking it up.
std::string tag_id_for_name(std::string_view name) {
  return "tag-" + stable_hash_hex(name);
}

// Written on one line without padding. Invalid UTF-8 is replaced by the replacement character,
// where the default handler would throw.
std::string compact_sorted_json(const Json& value) {
  return to_sorted(value).dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

Json default_folder_json(std::string_view id, std::string_view name) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["name"] = std::string(name);
  out["color"] = kDefaultFolderColor;
  return out;
}

// The id is checked and the values are worked out before any statement runs, so a record without a
// usable id changes nothing. The row goes to the default library whatever the record says. `now`
// is used for the thumbnail and tag times, and for the asset's creation time when the record has
// none.
Status write_asset_row(LibraryConnection& conn, const Json& record, int64_t now) {
  if (!record.is_object()) return fail(kAssetMissingIdError);
  auto id = record_text(record, "id");
  if (!id) return fail(kAssetMissingIdError);

  auto folder_id = record_text(record, "folderId");
  std::string file_path;
  // Without a usable path the trimmed url is taken, and without either the column gets an empty
  // string, not NULL.
  if (auto path = record_text(record, "path")) {
    file_path = *path;
  } else if (const Json* url = json::find(record, "url"); url && url->is_string()) {
    file_path = std::string(trim_unicode(url->get_ref<const std::string&>()));
  }
  std::string file_name;
  // The name falls back to the content, then to the last part of the path, then to "asset": with
  // neither name nor content, "/pics/cat.png" is stored as "cat.png".
  if (auto name = record_text(record, "name")) {
    file_name = *name;
  } else if (auto content = record_text(record, "content")) {
    file_name = *content;
  } else {
    file_name = path_file_name(file_path).value_or("asset");
  }
  // Taken from the name chosen above, not from the path, so the two columns agree.
  std::string file_ext = file_extension(file_name);
  std::string file_type = record_text(record, "type").value_or("file");
  int64_t file_size = record_integer(record, "fileSize").value_or(0);
  int64_t width = record_integer(record, "width").value_or(0);
  int64_t height = record_integer(record, "height").value_or(0);
  auto hash = record_text(record, "hash");
  auto quick_hash = record_text(record, "fingerprint");
  auto source_url = record_text(record, "sourceUrl");
  if (!source_url) source_url = record_text(record, "originalUrl");
  auto note = record_text(record, "remark");
  int64_t rating = record_integer(record, "rating").value_or(0);
  // The later times lean on this one: a record with only createdAt 1000 gets 1000 for its update
  // and import times too, and 0 for modified_at. A record without createdAt gets a new creation
  // time at each write, since the upsert overwrites the column.
  int64_t created_at = record_integer(record, "createdAt").value_or(now);
  int64_t updated_at = record_integer(record, "updatedAt").value_or(created_at);
  int64_t imported_at = record_integer(record, "importedAt").value_or(created_at);
  int64_t modified_at = record_integer(record, "modifiedAt").value_or(0);
  // The whole record is kept as given, so fields that have no column survive and metadata_json_row
  // can hand them back.
  std::string metadata = dump_json(record);
  auto thumbnail = record_text(record, "thumbnail");

  return sqlite_try([&] {
    {
      // The asset row is written first because the thumbnail and tag links below refer to its id.
      // The block ends the use of this cached statement before the next one is taken.
      auto stmt = conn.cached(kUpsertAssetSql);
      stmt->bind(1, *id);
      stmt->bind(2, kDefaultLibraryId);
      bind_optional(*stmt, 3, folder_id);
      stmt->bind(4, file_path);
      stmt->bind(5, file_name);
      stmt->bind(6, file_ext);
      stmt->bind(7, file_type);
      stmt->bind(8, file_size);
      stmt->bind(9, width);
      stmt->bind(10, height);
      bind_optional(*stmt, 11, hash);
      bind_optional(*stmt, 12, quick_hash);
      bind_optional(*stmt, 13, source_url);
      bind_optional(*stmt, 14, note);
      stmt->bind(15, rating);
      stmt->bind(16, created_at);
      stmt->bind(17, updated_at);
      stmt->bind(18, imported_at);
      stmt->bind(19, modified_at);
      stmt->bind(20, metadata);
      stmt->exec();
    }
    {
      // The links are rebuilt from the remarks at each write, so a tag taken out of the record
      // loses its link here. A record without remarks ends with none; the rows in tags stay.
      auto stmt = conn.cached("DELETE FROM asset_tags WHERE asset_id = ?1");
      stmt->bind(1, *id);
      stmt->exec();
    }
    // The id is built from the asset's, such as "a1:512", so a later write replaces the row
    // instead of adding another. The width and height stored are the asset's own. A record without
    // a thumbnail leaves an earlier row as it is.
    if (thumbnail) {
      auto stmt = conn.cached(
          "INSERT OR REPLACE INTO thumbnails (id, asset_id, size, path, width, height, format, "
          "file_size, created_at, source_modified_at) "
          "VALUES (?1, ?2, 512, ?3, ?4, ?5, 'unknown', 0, ?6, ?7)");
      stmt->bind(1, *id + ":512");
      stmt->bind(2, *id);
      stmt->bind(3, *thumbnail);
      stmt->bind(4, width);
      stmt->bind(5, height);
      stmt->bind(6, now);
      stmt->bind(7, modified_at);
      stmt->exec();
    }
    const Json* remarks = json::find(record, "remarks");
    if (remarks && remarks->is_array()) {
      for (const Json& remark : *remarks) {
        // Entries that are not strings, and remarks that name no tag, are passed over without
        // failing the write.
        if (!remark.is_string()) continue;
        auto name = tag_name_of_remark(remark.get_ref<const std::string&>());
        if (!name) continue;
        std::string tag_id = tag_id_for_name(*name);
        {
          // The tag has to exist before it is linked. For a known id the insert is ignored, which
          // keeps that tag's colour and times; a new tag starts with an empty colour and `now` for
          // both times.
          auto stmt = conn.cached(
              "INSERT OR IGNORE INTO tags (id, library_id, name, color, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, '', ?4, ?4)");
          stmt->bind(1, tag_id);
          stmt->bind(2, kDefaultLibraryId);
          stmt->bind(3, *name);
          stmt->bind(4, now);
          stmt->exec();
        }
        // "#red" and "##red" in one record lead to the same tag, and OR IGNORE passes over the
        // repeated link.
        auto stmt = conn.cached("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)");
        stmt->bind(1, *id);
        stmt->bind(2, tag_id);
        stmt->exec();
      }
    }
  });
}

// Here the stored record is the whole answer, so text that does not parse is an error, not
// replaced by a default as in folder_row_json.
Result<Json> metadata_json_row(const SQLite::Statement& row) {
  QY_TRY(text, column_text(row, 0));
  return parse_json(text);
}

// The stored metadata is the base and the columns are laid over it, so where both hold a value the
// column wins. Keys known only to the metadata are passed through.
Result<Json> folder_row_json(const SQLite::Statement& row) {
  QY_TRY(id, column_text(row, 0));
  QY_TRY(library_id, column_text(row, 1));
  QY_TRY(parent_id, optional_text_column(row, 2));
  QY_TRY(name, column_text(row, 3));
  QY_TRY(sort_order, column_i64(row, 4));
  QY_TRY(metadata, optional_text_column(row, 5));
  QY_TRY(deleted_at, optional_integer_column(row, 6));

  Json out;
  bool usable = false;
  if (metadata) {
    // Metadata that fails to parse, or is valid JSON but not an object, leaves `usable` false, and
    // the folder is still returned with the default colour.
    if (auto parsed = parse_json(*metadata); parsed && parsed->is_object()) {
      out = std::move(*parsed);
      usable = true;
    }
  }
  if (!usable) out = default_folder_json(id, name);
  out["id"] = id;
  out["name"] = name;
  out["libraryId"] = library_id;
  out["sortOrder"] = sort_order;
  // A NULL or blank parent id both mean a folder without a parent.
  std::string_view parent = parent_id ? trim_unicode(*parent_id) : std::string_view{};
  if (!parent.empty()) {
    out["parentId"] = std::string(parent);
  } else {
    // The metadata may still hold a parent from before a move, so the key is removed, not merely
    // left unset.
    out.erase("parentId");
  }
  if (deleted_at) {
    out["deletedAt"] = *deleted_at;
  } else {
    // Likewise a deletion time left in the metadata must not outlive a NULL column, or a restored
    // folder would still look deleted.
    out.erase("deletedAt");
  }
  return out;
}

// Every column is required: a single NULL or wrongly typed one fails the whole row.
Result<Json> thumbnail_row_json(const SQLite::Statement& row) {
  QY_TRY(id, column_text(row, 0));
  QY_TRY(asset_id, column_text(row, 1));
  QY_TRY(size, column_i64(row, 2));
  QY_TRY(path, column_text(row, 3));
  QY_TRY(width, column_i64(row, 4));
  QY_TRY(height, column_i64(row, 5));
  QY_TRY(format, column_text(row, 6));
  QY_TRY(file_size, column_i64(row, 7));
  QY_TRY(created_at, column_i64(row, 8));
  QY_TRY(source_modified_at, column_i64(row, 9));
  Json out = Json::object();
  out["id"] = id;
  out["assetId"] = asset_id;
  out["size"] = size;
  out["path"] = path;
  out["width"] = width;
  out["height"] = height;
  out["format"] = format;
  out["fileSize"] = file_size;
  out["createdAt"] = created_at;
  out["sourceModifiedAt"] = source_modified_at;
  return out;
}

// A NULL colour is reported as an empty string, the same value write_asset_row gives a new tag.
Result<Json> tag_row_json(const SQLite::Statement& row) {
  QY_TRY(id, column_text(row, 0));
  QY_TRY(name, column_text(row, 1));
  QY_TRY(color, optional_text_column(row, 2));
  QY_TRY(created_at, column_i64(row, 3));
  QY_TRY(updated_at, column_i64(row, 4));
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["color"] = color.value_or("");
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  return out;
}

Result<Json> tag_count_row(const SQLite::Statement& row) {
  QY_TRY(tag_id, column_text(row, 0));
  QY_TRY(count, column_i64(row, 1));
  Json out = Json::object();
  out["tagId"] = tag_id;
  out["count"] = count;
  return out;
}

// A NULL folder id is a group of its own and is reported as JSON null, so its count is not lost.
Result<Json> folder_count_row(const SQLite::Statement& row) {
  QY_TRY(folder_id, optional_text_column(row, 0));
  QY_TRY(count, column_i64(row, 1));
  Json out = Json::object();
  out["folderId"] = folder_id ? Json(*folder_id) : Json(nullptr);
  out["count"] = count;
  return out;
}

// Position and size must be numbers, and a NULL there fails the row. Rotation, stacking order,
// asset and metadata may be NULL and become 0, 0, null and an empty object.
Result<Json> canvas_node_row_json(const SQLite::Statement& row) {
  QY_TRY(id, column_text(row, 0));
  QY_TRY(canvas_id, column_text(row, 1));
  QY_TRY(asset_id, optional_text_column(row, 2));
  QY_TRY(x, column_f64(row, 3));
  QY_TRY(y, column_f64(row, 4));
  QY_TRY(width, column_f64(row, 5));
  QY_TRY(height, column_f64(row, 6));
  double rotation = 0;
  // Tested before the read because column_f64 treats NULL as an error.
  if (!row.isColumnNull(7)) {
    QY_TRY(r, column_f64(row, 7));
    rotation = r;
  }
  QY_TRY(z_index, optional_integer_column(row, 8));
  QY_TRY(metadata_text, optional_text_column(row, 9));
  Json metadata = Json::object();
  // Text that does not parse leaves the empty object in place. Unlike folder metadata, any valid
  // JSON is taken as it is, so a stored array stays an array.
  if (metadata_text) {
    if (auto parsed = parse_json(*metadata_text)) metadata = std::move(*parsed);
  }
  Json out = Json::object();
  out["id"] = id;
  out["canvasId"] = canvas_id;
  out["assetId"] = asset_id ? Json(*asset_id) : Json(nullptr);
  out["x"] = number_json(x);
  out["y"] = number_json(y);
  out["width"] = number_json(width);
  out["height"] = number_json(height);
  out["rotation"] = number_json(rotation);
  out["zIndex"] = z_index.value_or(0);
  out["metadata"] = std::move(metadata);
  return out;
}

}  // namespace quillory
