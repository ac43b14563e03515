#pragma once
// Small helpers for tests that look into library.db files directly.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/sqlite_asset_repository.h"
#include "support/json.h"

namespace quillory::testing {

// The "id" of each record ("?" where there is none), in list order.
inline std::vector<std::string> ids_of(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.value("id", std::string("?")));
  return out;
}

// The count the plain statement gives for a filter, for answers to be compared with.
inline int64_t plain_asset_count(SQLite::Database& db, const AssetListOptions& o) {
  AssetFilterSql f = build_asset_filter_sql(o);
  SQLite::Statement s(db, "SELECT COUNT(*) FROM assets " + f.where);
  bind_sql_values(s, f.values);
  s.executeStep();
  return s.getColumn(0).getInt64();
}

// open_library_database that fails the test on error.
inline LibraryConnection open_library_or_die(const std::filesystem::path& data_dir) {
  auto conn = open_library_database(data_dir);
  if (!conn) {
    ADD_FAILURE() << "open_library_database: " << conn.error().text();
    std::abort();
  }
  return std::move(*conn);
}

// A plain connection with none of the library's settings, for building and inspecting fixtures.
inline SQLite::Database raw_database(const std::filesystem::path& file) {
  return SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

inline int64_t query_i64(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  if (!stmt.executeStep()) throw std::runtime_error("no row: " + sql);
  return stmt.getColumn(0).getInt64();
}

inline int64_t query_i64(LibraryConnection& conn, const std::string& sql) {
  return query_i64(conn.db(), sql);
}

// Every row's columns joined with "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  std::vector<std::string> rows;
  while (stmt.executeStep()) {
    std::string row;
    for (int i = 0; i < stmt.getColumnCount(); ++i) {
      if (i) row += "|";
      auto col = stmt.getColumn(i);
      row += col.isNull() ? std::string("NULL") : col.getString();
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::vector<std::string> query_rows(LibraryConnection& conn, const std::string& sql) {
  return query_rows(conn.db(), sql);
}

inline std::string query_text(LibraryConnection& conn, const std::string& sql) {
  auto rows = query_rows(conn, sql);
  if (rows.size() != 1) throw std::runtime_error("expected one row: " + sql);
  return rows[0];
}

}  // namespace quillory::testing
