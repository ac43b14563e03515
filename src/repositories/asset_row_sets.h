#pragma once
// Kept row sets: for a library filter, the set of matching rows (by rowid) and their number,
// kept by this process and brought up to date from the change log (asset_changes, written by
// triggers on every change of an asset row) before each use. The filter's own SQL decides
// every row: the first time on every row, later on the rows changed since; so a count or a page
// is exactly what the plain statement would give on the same snapshot, without reading the
// other rows again.
//
//   RowSetQuery q{key, where, where_values, [&] { return rows_statement(); }};
//   int64_t n = 0;
//   auto kept = with_kept_rows(conn, q, [&](const KeptRows& rows) -> Status { n = rows.count(); return {}; });
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/asset_query_planner.h"
#include "support/result.h"

namespace quillory {

class KeptRows {
 public:
  bool contains(int64_t row) const {
    if (row < 0) return false;
    const auto word = static_cast<size_t>(row >> 6);
    return word < bits_.size() && ((bits_[word] >> (row & 63)) & 1U) != 0;
  }
  int64_t count() const { return count_; }
  // Every row in rowid order.
  std::vector<int64_t> rows() const;

  void add(int64_t row);
  void remove(int64_t row);

 private:
  std::vector<uint64_t> bits_;
  int64_t count_ = 0;
};

// A statement that selects the rowid of every matching row, in the quickest form, and its
// values; `none` when no row can match.
struct RowsStatement {
  bool none = false;
  std::string sql;
  std::vector<SqlValue> values;
  // Whether the statement reads the whole table and takes " AND assets.rowid >= ? AND
  // assets.rowid < ?" after it: it is then run in parts side by side.
  bool splits = false;
};

// The rows of a filter as of an older entry of the change log, which the set is then brought
// forward from (`through` 0: before the log's first entry).
struct SeededRows {
  KeptRows rows;
  std::string token;
  int64_t through = 0;
  int64_t through_row = 0;
};

struct RowSetQuery {
  // The filter's identity within the library file (its plain WHERE clause and values).
  std::string key;
  // The plain filter on `assets` ("WHERE ...") and its values: decides each changed row.
  std::string where;
  std::vector<SqlValue> where_values;
  // Asked only when the set is made, inside the same read transaction.
  std::function<Result<RowsStatement>()> rows;
  // Optional, asked first when the set is made: the rows from a source quicker than the
  // statement, or nullopt (the statement then makes the set).
  std::function<Result<std::optional<SeededRows>>()> seed;
};


// How many parts a whole-table read is run in (1: one piece).
unsigned whole_table_parts();

// Rowids past which a set is not kept (its bits would take too much memory).
inline constexpr int64_t kMaxKeptRowid = int64_t{1} << 26;

// Runs `use` with the rows of `query` as of the connection's snapshot, inside one read
// transaction (unless the connection is already in one). The set is made on first use or when
// the log no longer reaches back to it, else brought forward by the rows changed since.
// False (and `use` not run) when the rowids run past kMaxKeptRowid; an error when a statement
// fails (also one of `use`).
Result<bool> with_kept_rows(LibraryConnection& conn, const RowSetQuery& query,
                            const std::function<Status(const KeptRows&)>& use);

// Kept order positions, beside the sets: for a filter's order (`key`, with the file), the sort
// keys of rows at known places (the ends of pages given), as of the change log's entry
// `through`. Any later entry of the log (which names every change of a sort key) makes them
// unknown again.
std::optional<OrderMark> kept_order_mark(const std::string& key, const std::string& token, int64_t through,
                                         int64_t offset);
void keep_order_marks(const std::string& key, const std::string& token, int64_t through,
                      const std::vector<OrderMark>& marks);

// Forgets every kept set and order mark (tests).
void forget_kept_row_sets();

// How many sets this process keeps and how often each was made from nothing (tests).
struct KeptRowSetStats {
  int64_t sets = 0;
  int64_t made = 0;
  int64_t made_in_parts = 0;
  int64_t brought_forward = 0;
  int64_t seeded = 0;
  int64_t marks_found = 0;  // order marks found for a page
};
KeptRowSetStats kept_row_set_stats();

}  // namespace quillory
