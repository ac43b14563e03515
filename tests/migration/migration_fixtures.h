/*
 * Writes the JSON files of a legacy library and looks into the library.db that the migration makes
 * of them. Items and folders are built in memory first and then written under the file names of
 * the legacy format. The database helpers take a folder, not a connection: each call opens its own
 * and closes it on return. They therefore see committed data only and can be used while a test
 * holds another connection.
 */
#pragma once
// Legacy libraries and library databases built by the migration tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "support/json.h"
#include "testing/test_support.h"

namespace quillory::testing {

inline void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_text(path, dump_json(value));
}

inline void write_items(const std::filesystem::path& dir, const Json& items) {
  write_json_file(dir / "mobrel_items.json", items);
}
inline void write_folders(const std::filesystem::path& dir, const Json& folders) {
  write_json_file(dir / "mobrel_folders.json", folders);
}
inline void write_canvas(const std::filesystem::path& dir, const Json& canvas) {
  write_json_file(dir / "mobrel_canvas.json", canvas);
}

// An image item as the legacy item file holds it.
inline Json legacy_item(const std::string& id, Json extra = Json::object()) {
  // Both times are 1000, so a test that depends on age or order has to pass its own.
  Json item = {
      {"id", id},          {"type", "image"},  {"name", id + ".png"}, {"path", "/pics/" + id + ".png"},
      {"createdAt", 1000}, {"updatedAt", 1000}};
  // Extra values are applied last, so they replace a default of the same key, as {"type", "video"}
  // does, or add a new one.
  for (auto& [key, value] : extra.items()) item[key] = value;
  return item;
}

// Ids count from zero: a count of 3 gives item-0, item-1 and item-2.
inline Json legacy_items(int count, const std::string& prefix = "item-") {
  Json items = Json::array();
  for (int i = 0; i < count; ++i) items.push_back(legacy_item(prefix + std::to_string(i)));
  return items;
}

inline Json legacy_folder(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"createdAt", 500}};
}

// A plain connection for looking at (or setting up) a library.db.
inline SQLite::Database inspect(const std::filesystem::path& dir) {
  return raw_database(dir / "library.db");
}

inline int64_t count_rows(const std::filesystem::path& dir, const std::string& sql) {
  auto db = inspect(dir);
  return query_i64(db, sql);
}

inline std::vector<std::string> rows(const std::filesystem::path& dir, const std::string& sql) {
  auto db = inspect(dir);
  return query_rows(db, sql);
}

inline void exec_sql(const std::filesystem::path& dir, const std::string& sql) {
  auto db = inspect(dir);
  db.exec(sql);
}

// A library.db with its schema and nothing else.
inline void create_library(const std::filesystem::path& dir) {
  auto conn = open_library_or_die(dir);
  (void)conn;
}

inline bool mode_file_exists(const std::filesystem::path& dir) {
  return std::filesystem::exists(dir / "library_storage_mode.txt");
}

}  // namespace quillory::testing
