/*
 * Reads and writes the library's assets, folders, canvas nodes, tags and counts through one SQLite
 * connection, answering mostly with the JSON records kept in the rows. A page or count may come
 * from a kept set of the filter's rows; otherwise a planner picks the statement, asking
 * LibraryQueryFacts about the database. The counter tables, search index and change log are relied
 * on when has_query_aids finds the whole set, and the base tables serve otherwise. Multi-row
 * writes run inside a LibraryTransaction, which rolls back unless commit is reached, so an early
 * error return leaves no half-done change.
 */
#include "repositories/sqlite_asset_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <random>
#include <thread>
#include <unordered_set>

#include "repositories/asset_records.h"
#include "repositories/asset_row_sets.h"
#include "repositories/asset_search_text.h"
#include "repositories/canvas_node_rows.h"
#include "repositories/record_ids.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory {
namespace {

// Besides the library, this text stands in for a missing canvas id in debug_list_canvas_nodes, so
// a change here reaches further than the folder and count calls.
constexpr const char* kDefaultLibrary = "default";

// Library id of the folder and count operations: trimmed, "default" when absent or empty.
std::string resolve_library(const std::optional<std::string>& library_id) {
  if (!library_id) return kDefaultLibrary;
  std::string t(trim_unicode(*library_id));
  // An id of blanks only trims to nothing and so also means the default library.
  return t.empty() ? std::string(kDefaultLibrary) : t;
}

// Hands `fn` consecutive iterator ranges of at most kIdSliceSize ids; with a size of 100, 250 ids
// would come as 100, 100 and 50. An empty list calls nothing. `fn` cannot stop the loop, so a
// callback that has failed must return at once on the slices still to come. Callers bind a few
// values besides the ids, and the slice size has to leave room for them.
template <class F>
void for_each_slice(const std::vector<std::string>& ids, F&& fn) {
  for (size_t start = 0; start < ids.size(); start += kIdSliceSize) {
    size_t end = std::min(ids.size(), start + kIdSliceSize);
    fn(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

// A JSON integer within the signed 64-bit range.
std::optional<int64_t> json_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  // A float such as 3.0, a text or a null is not converted, so the caller's fallback applies: the
  // current time for a folder's timestamps, 0 for a node's z order.
  return std::nullopt;
}

// Keeps NULL apart from an empty text; getString alone would give an empty string for both.
std::optional<std::string> column_text(const SQLite::Statement& s, int i) {
  SQLite::Column c = s.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// "asset-upsert-{ms}" made unique: two upserts in one millisecond, in this process or another,
// must not share a log (or clash on their error rows).
std::string make_upsert_log_id(int64_t start_ms) {
  // Drawn once per process: two 32-bit draws fill the 64 bits. The nonce tells processes apart and
  // the sequence below tells calls within one process apart; the start time alone does neither.
  static const uint64_t process_nonce = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> sequence{0};
  // The atomic add gives each caller its own number even when two threads start an upsert
  // together.
  uint64_t n = sequence.fetch_add(1);
  return fmt::format("asset-upsert-{}-{}", start_ms,
                     stable_hash_hex(fmt::format("{}:{}:{}", start_ms, process_nonce, n)));
}

}  // namespace

// ---- stored JSON ----

Result<Json> stored_json_row(const SQLite::Statement& row) {
  // The record is expected in column 0, so a SELECT feeding this function must name it first and
  // put sort keys or other columns after it.
  SQLite::Column c = row.getColumn(0);
  if (c.getType() == SQLITE_TEXT) {
    const char* text = c.getText();
    // Asked for after getText, so the length belongs to the text form just fetched. Passing it
    // along also keeps a text with an embedded NUL whole, where a plain C string would end early.
    auto bytes = static_cast<size_t>(c.getBytes());
    if (auto v = parse_stored_json(std::string_view(text, bytes))) return std::move(*v);
  }
  // Whatever the quick path did not settle ends here: NULL, a blob, or a text that
  // parse_stored_json turned down. metadata_json_row then decides between a value and an error.
  return metadata_json_row(row);
}

namespace {
// Appends to a list the caller may pass in with its storage already reserved. The first record
// that cannot be read ends the loop with its error, and the rows gathered so far are dropped.
Result<JsonList> read_metadata_rows(CachedStatement& stmt, JsonList out = {}) {
  while (stmt->executeStep()) {
    QY_TRY(v, stored_json_row(stmt.get()));
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

// Fills consecutive parameters from `first` on, so the values must stand in the order of their
// placeholders. A statement with its own ?1 passes 2: three values then go to ?2, ?3 and ?4.
void bind_sql_values(SQLite::Statement& statement, const std::vector<SqlValue>& values, int first) {
  int i = first;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      statement.bind(i++, *s);
    } else {
      statement.bind(i++, static_cast<int64_t>(std::get<int64_t>(v)));
    }
  }
}

// ---- support ----

LibraryTransaction::LibraryTransaction(LibraryConnection& conn) : conn_(conn) {
  // SQLite does not nest BEGIN, so this cannot be used inside an open transaction. If BEGIN
  // throws, the object is never built and its destructor issues no ROLLBACK.
  conn_.exec("BEGIN IMMEDIATE");  // writers queue on the busy time-out, not fail at their first write
}

// Covers the early error returns as well as exceptions: any way out of the scope without a
// finished commit undoes the writes.
LibraryTransaction::~LibraryTransaction() {
  if (done_) return;
  // The destructor may run while another exception unwinds the stack, and a second one leaving it
  // would end the process.
  try {
    conn_.exec("ROLLBACK");
  } catch (...) {
    // Nothing to undo when SQLite already ended the transaction.
  }
}

void LibraryTransaction::commit() {
  conn_.exec("COMMIT");
  // Set after COMMIT has returned. If COMMIT throws, for example on a busy database, the flag
  // stays false and the destructor still rolls back.
  done_ = true;
}

Result<JsonList> query_canvas_viewport(LibraryConnection& conn, const ViewportOptions& o) {
  double margin = 300;
  // NaN needs its own test because `NaN < 0` is false. SQLite binds NaN as NULL, and a comparison
  // with NULL matches no row, so the view would come back empty.
  if (o.buffer) margin = (std::isnan(*o.buffer) || *o.buffer < 0) ? 0 : *o.buffer;
  // The viewport grown by the margin on each side. With x 1000, width 800 and margin 300 the range
  // is 700 to 2100; a node at x 600 with width 100 ends exactly at 700 and is still included.
  const double left = o.viewport_x - margin;
  const double top = o.viewport_y - margin;
  const double right = (o.viewport_x + o.viewport_width) + margin;
  const double bottom = (o.viewport_y + o.viewport_height) + margin;
  return sqlite_try([&]() -> Result<JsonList> {
    // The node's own record wins and the asset's fills in when the node has none; the LEFT JOIN
    // keeps nodes that have no asset row. The limit applies after the z order, so on a crowded
    // view the nodes with the lowest z_index are the ones returned.
    auto stmt = conn.cached(
        "SELECT COALESCE(canvas_nodes.metadata_json, assets.metadata_json) FROM canvas_nodes "
        "LEFT JOIN assets ON assets.id = canvas_nodes.asset_id "
        "WHERE canvas_nodes.canvas_id = ?1 AND canvas_nodes.deleted_at IS NULL "
        "AND canvas_nodes.x + canvas_nodes.width >= ?2 AND canvas_nodes.x <= ?3 "
        "AND canvas_nodes.y + canvas_nodes.height >= ?4 AND canvas_nodes.y <= ?5 "
        "ORDER BY canvas_nodes.z_index ASC, canvas_nodes.created_at ASC LIMIT 2000");
    stmt->bind(1, o.canvas_id);
    // The bounds are numbered by axis, left and right before top and bottom, not in the order they
    // were computed above.
    stmt->bind(2, left);
    stmt->bind(3, right);
    stmt->bind(4, top);
    stmt->bind(5, bottom);
    return read_metadata_rows(stmt);
  });
}

// ---- repository ----

SqliteAssetRepository::SqliteAssetRepository(LibraryConnection conn) : conn_(std::move(conn)) {}

// The answer is looked up once and kept for the life of this object, so aids created afterwards
// are not noticed by it. The aids count as one set: a single missing table or index sends the
// queries to their plain forms.
bool SqliteAssetRepository::has_query_aids() {
  if (!query_aids_) {
    auto present = sqlite_try([&] {
      auto s = conn_.cached(
          "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('asset_counts', 'assets_fts', 'tag_counts', "
          "'idx_assets_library_folder_key_created', 'idx_assets_library_deleted_order', "
          "'idx_assets_library_quick_access_updated', 'idx_assets_library_deleted_name_order', "
          "'idx_assets_library_deleted_size_order', 'idx_assets_library_deleted_created_asc_order', "
          "'idx_assets_library_deleted_updated_order', 'idx_assets_library_deleted_imported_order', "
          "'asset_search_pending', 'asset_changes', 'asset_change_origin', 'asset_analysis_counts')");
      s->executeStep();
      // Must equal the number of names in the list above. Adding or removing a name without
      // changing it makes the test fail on a complete database and turns the aids off without an
      // error.
      return s->getColumn(0).getInt64() == 15;
    });
    // A failed look-up is kept as "absent" too, so the callers get an answer from the base tables,
    // not an error.
    query_aids_ = present && *present;
  }
  return *query_aids_;
}

namespace {
// Where the change log stands, as order marks are kept against it: its origin with the row of
// its newest entry, and that entry.
Result<std::pair<std::string, int64_t>> order_log_state(LibraryConnection& conn) {
  // Gives the pair (origin, newest seq). With token "ab" and a newest entry of seq 42 for row 7 it
  // is ("ab:7", 42); an empty log gives "ab:-1" and 0. The row in the origin tells apart two logs
  // that share a token and reached the same seq with different entries.
  return sqlite_try([&] {
    auto s = conn.cached(
        "SELECT (SELECT token FROM asset_change_origin LIMIT 1), COALESCE(MAX(seq), 0), "
        "COALESCE((SELECT row FROM asset_changes ORDER BY seq DESC LIMIT 1), -1) FROM asset_changes");
    s->executeStep();
    const std::string token = s->getColumn(0).isNull() ? std::string() : s->getColumn(0).getString();
    return std::make_pair(fmt::format("{}:{}", token, s->getColumn(2).getInt64()),
                          s->getColumn(1).getInt64());
  });
}

// The sort keys a page row carries after its record, when each is an integer or a text.
std::optional<std::vector<SqlValue>> carried_keys(const SQLite::Statement& row, int columns) {
  // Column 0 holds the record, so the keys start at column 1; two key columns are columns 1 and 2.
  // One key that is NULL, a real or a blob discards the whole set, and the row then leaves no
  // order mark.
  std::vector<SqlValue> keys;
  for (int c = 1; c <= columns; ++c) {
    SQLite::Column v = row.getColumn(c);
    if (v.getType() == SQLITE_INTEGER)
      keys.emplace_back(v.getInt64());
    else if (v.getType() == SQLITE_TEXT)
      keys.emplace_back(v.getString());
    else
      return std::nullopt;
  }
  return keys;
}

// The planner's questions, answered from the file.
class LibraryQueryFacts final : public AssetQueryFacts {
 public:
  // Keeps a reference to the connection, so the facts object must not outlive it. The callers
  // build one on the stack for a single query.
  explicit LibraryQueryFacts(LibraryConnection& conn) : conn_(conn) {}

  // The range is half-open: {"ca", "cb"} takes in "ca" and "cat" but not "cb". The limit bounds
  // the work, so a result as long as the limit may be incomplete.
  Result<std::vector<std::string>> index_terms(const std::pair<std::string, std::string>& range,
                                               int64_t limit) override {
    return sqlite_try([&] {
      auto s = conn_.cached("SELECT term FROM assets_fts_terms WHERE term >= ?1 AND term < ?2 LIMIT ?3");
      s->bind(1, range.first);
      s->bind(2, range.second);
      s->bind(3, limit);
      std::vector<std::string> terms;
      while (s->executeStep()) terms.push_back(s->getColumn(0).getString());
      return terms;
    });
  }

  // EXISTS stops at the first queued row, so a long queue costs no more to test than a short one.
  Result<bool> rows_queued() override {
    return sqlite_try([&] {
      auto q = conn_.cached("SELECT EXISTS (SELECT 1 FROM asset_search_pending)");
      q->executeStep();
      return q->getColumn(0).getInt64() != 0;
    });
  }

  // Queued rows count as candidates whatever their text. The LIMIT covers the whole union, so
  // counting ends once the answer is known: 70 matches and 40 queued rows with a limit of 100
  // count to 100 and give true. A queued row that also matches counts twice, which makes this an
  // estimate from above.
  Result<bool> at_least_candidates(const std::string& match, int64_t limit) override {
    return sqlite_try([&] {
      auto s = conn_.cached(
          "SELECT COUNT(*) FROM (SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1 UNION ALL "
          "SELECT row FROM asset_search_pending LIMIT ?2)");
      s->bind(1, match);
      s->bind(2, limit);
      s->executeStep();
      return s->getColumn(0).getInt64() >= limit;
    });
  }

  // Adds up the library's count rows without reading an asset. SUM over no rows is NULL, hence the
  // COALESCE: a library without counts has a total of 0.
  Result<int64_t> library_total(const std::string& library) override {
    return sqlite_try([&] {
      auto s = conn_.cached("SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = ?1");
      s->bind(1, library);
      s->executeStep();
      return s->getColumn(0).getInt64();
    });
  }

  Result<int64_t> tag_total(const std::string& library, const std::string& tag) override {
    return sqlite_try([&] {
      auto s = conn_.cached("SELECT COALESCE(SUM(count), 0) FROM tag_counts WHERE library_id = ?1 AND tag_id = ?2");
      s->bind(1, library);
      s->bind(2, tag);
      s->executeStep();
      return s->getColumn(0).getInt64();
    });
  }

  // An empty optional is a normal answer here: the page is then planned without a mark. Failures
  // of the statements themselves are returned as errors.
  Result<std::optional<OrderMark>> order_mark(const AssetListOptions& o, const std::string& marks_key,
                                              int64_t offset) override {
    QY_TRY(log, order_log_state(conn_));
    // The database path leads the key, so marks of two libraries with the same filter and sort
    // stay apart. The log's origin and seq go along so that a mark can be judged against the log
    // as it stands now.
    auto mark = kept_order_mark(conn_.path().native() + "\n" + marks_key, log.first, log.second, offset);
    if (!mark) return std::optional<OrderMark>{};
    const AssetQuerySql nulls = order_mark_nulls_sql(o, *mark);
    QY_TRY(missed, sqlite_try([&] {
             auto s = conn_.cached(nulls.sql);
             bind_sql_values(*s, nulls.values);
             return s->executeStep();
           }));
    // A single row from this statement is enough to give up the mark, since the position it
    // records can then not be relied on.
    if (missed) return std::optional<OrderMark>{};
    return mark;
  }

  Result<std::optional<int64_t>> kept_count(const AssetQuerySql& counted) override {
    return sqlite_try([&] {
      auto s = conn_.cached(counted.sql);
      bind_sql_values(*s, counted.values);
      s->executeStep();
      return std::optional<int64_t>(s->getColumn(0).getInt64());
    });
  }

 private:
  LibraryConnection& conn_;
};

// One read snapshot for a plan's facts and its statement (a page walked from the far end counts
// on the kept count it read). Nests inside a caller's transaction.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(LibraryConnection& conn) : conn_(conn) {
    try {
      // A savepoint works both inside an open transaction and outside one, where BEGIN would fail
      // in the first case. Outside, it opens a deferred transaction, so the snapshot is taken by
      // the first read and not by this line.
      conn_.exec("SAVEPOINT asset_page");
      // Set after the savepoint exists, so the destructor does not release a name that was never
      // opened.
      open_ = true;
    } catch (...) {
      // Without it the statements still answer, each in its own snapshot.
    }
  }
  ~ReadSnapshot() {
    if (!open_) return;
    try {
      conn_.exec("RELEASE asset_page");
    } catch (...) {
      // Nothing was written under it.
    }
  }
  // A copy would release the same savepoint a second time.
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  LibraryConnection& conn_;
  bool open_ = false;
};

// Expects a statement that yields one row with the count in its first column, and whose parameters
// start at ?1.
Result<int64_t> count_with(LibraryConnection& conn, const AssetQuerySql& q) {
  return sqlite_try([&]() -> int64_t {
    auto stmt = conn.cached(q.sql);
    bind_sql_values(*stmt, q.values);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

// Declared ahead because it and keyword_seed need each other: the seed asks for the row set of the
// filter without its keyword. That inner filter has no keyword left, so it gets no seed of its own
// and the recursion ends there.
RowSetQuery row_set_query(LibraryConnection& conn, const AssetListOptions& o);

// Threads a scan of the search text runs in.
unsigned search_scan_parts() { return std::clamp(std::thread::hardware_concurrency(), 1U, 8U); }

// A keyword filter's rows from the search text: the rows whose text held the keyword when the
// text was written, among the rows the rest of the filter keeps now, and the rows the text
// leaves undecided tested here. The set is then brought forward from the text's log entry, so
// every row changed since is tested again by the plain filter. nullopt: no usable text.
Result<std::optional<SeededRows>> keyword_seed(LibraryConnection& conn, const AssetListOptions& o) {
  // Dereferences the keyword without a test, so it must be set; row_set_query installs this
  // function as a seed only after has_asset_keyword. A keyword that yields no needle leaves the
  // work to the ordinary statement.
  auto needle = asset_search_needle(trim_unicode(*o.keyword));
  if (!needle) return std::optional<SeededRows>{};
  {
    LibraryQueryFacts facts(conn);
    // Asked before the search text is touched, so a keyword for which the scan brings no gain
    // costs only the planner's questions.
    QY_TRY(helps, keyword_seed_helps(facts, o));
    if (!helps) return std::optional<SeededRows>{};
  }
  // A missing origin row gives an empty token and not an error; the scan receives it to compare
  // with the text's own.
  QY_TRY(token, sqlite_try([&] {
    auto s = conn.cached("SELECT token FROM asset_change_origin LIMIT 1");
    return s->executeStep() ? s->getColumn(0).getString() : std::string();
  }));
  // The filter without its keyword. The scan answers for the keyword, and this remainder decides
  // which of the rows found still belong to the result.
  AssetListOptions rest = o;
  rest.keyword.reset();
  const AssetFilterSql rest_sql = build_asset_filter_sql(rest);
  // Library, folder and type alone are decided on the text's keys, by the same clause run over
  // the list of keys in place of the table.
  std::optional<Error> key_error;
  AssetSearchKeyChoice choose;
  if (rest_sql.counted_keys_only) {
    // The callback can report a failure only as nullopt, so the error itself is parked in
    // key_error and picked up after the scan.
    choose = [&](std::string_view key_list) -> std::optional<std::vector<uint8_t>> {
      auto chosen = sqlite_try([&] {
        auto s = conn.cached(search_key_choice_sql(rest_sql));
        s->bind(1, std::string(key_list));
        // ?1 holds the list of keys, so the filter's own values start at ?2. The same order is
        // kept by the row test further down.
        bind_sql_values(*s, rest_sql.values, 2);
        std::vector<uint8_t> out;
        while (s->executeStep()) {
          const int64_t k = s->getColumn(0).getInt64();
          // Checked before the number becomes a size: a negative index would wrap to an enormous
          // one, and the upper bound caps how far the vector can be stretched.
          if (k < 0 || k > (int64_t{1} << 32)) continue;
          if (static_cast<size_t>(k) >= out.size()) out.resize(static_cast<size_t>(k) + 1, 0);
          // One byte per key position: if the statement returns 0 and 3, the vector is {1, 0, 0,
          // 1}. Positions the statement does not return stay 0, whatever order the rows arrive in.
          out[static_cast<size_t>(k)] = 1;
        }
        return out;
      });
      if (!chosen) {
        key_error = chosen.error();
        return std::nullopt;
      }
      return std::move(*chosen);
    };
  }
  // The thread count lies between 1 and 8: hardware_concurrency may report 0 when it does not
  // know, which the clamp raises to 1, and 64 cores give 8. `choose` stays empty when the rest of
  // the filter needs more than the counted keys.
  auto scan = scan_asset_search_text(conn.path(), *needle, token, search_scan_parts(), choose);
  // Tested before `scan`, because a failed choice of keys could otherwise pass for an unusable
  // text and hide the database error.
  if (key_error) return fail(*key_error);
  if (!scan) return std::optional<SeededRows>{};
  SeededRows out;
  // Checking the last row stands for the whole list because the rows ascend. A rowid beyond what a
  // kept set can hold makes the seed give up, so that no incomplete set is returned.
  if (!scan->rows.empty() && scan->rows.back() >= kMaxKeptRowid) return std::optional<SeededRows>{};
  // When the keys were chosen, the scan has already applied library, folder and type, so its rows
  // go in untested.
  if (scan->keys_chosen) {
    for (int64_t row : scan->rows) out.rows.add(row);
  } else {
    // Other filters: the rows the rest of the filter keeps now.
    QY_TRY(kept, with_kept_rows(conn, row_set_query(conn, rest), [&](const KeptRows& live) -> Status {
      for (int64_t row : scan->rows)
        if (live.contains(row)) out.rows.add(row);
      return {};
    }));
    // No kept set could be had for the remaining filter, so the scan's rows cannot be narrowed and
    // the seed is abandoned as a whole.
    if (!kept) return std::optional<SeededRows>{};
  }
  if (!scan->undecided.empty()) {
    // Built from the full filter including the keyword: for these rows the text settled nothing,
    // so the table must answer the entire question.
    const AssetFilterSql plain = build_asset_filter_sql(o);
    QY_CHECK(sqlite_try([&] {
      auto s = conn.cached(row_matches_sql(plain));
      for (int64_t row : scan->undecided) {
        if (row < 0 || row >= kMaxKeptRowid) continue;
        s->bind(1, row);
        bind_sql_values(*s, plain.values, 2);
        if (s->executeStep()) out.rows.add(row);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the next row is bound.
        s->reset();
      }
    }));
  }
  // The log position goes with the rows; it tells the receiver from which entry on changed rows
  // must be tested again.
  out.token = std::move(scan->token);
  out.through = scan->through;
  out.through_row = scan->through_row;
  return std::optional<SeededRows>(std::move(out));
}

// `o` without its sort; it must outlive the query.
RowSetQuery row_set_query(LibraryConnection& conn, const AssetListOptions& o) {
  AssetFilterSql plain = build_asset_filter_sql(o);
  RowSetQuery q;
  // Taken first: the two moves below empty `plain`, and a key computed after them would be the
  // same for different filters.
  q.key = asset_filter_key(plain);
  q.where = std::move(plain.where);
  q.where_values = std::move(plain.values);
  // Built here but run later, and only if the rows have to be read. It captures the connection and
  // the options by reference, which is why both must outlive the query.
  q.rows = [&conn, &o]() -> Result<RowsStatement> {
    LibraryQueryFacts facts(conn);
    QY_TRY(form, all_rows_form(facts, o));
    RowsStatement out;
    // No form means that no row can match. `none` states that outright, so the set is empty
    // without running a statement.
    if (!form) {
      out.none = true;
      return out;
    }
    AssetQuerySql rows = rows_sql(*form);
    out.sql = std::move(rows.sql);
    out.values = std::move(rows.values);
    out.splits = reads_whole_table(*form);
    return out;
  };
  if (has_asset_keyword(o)) q.seed = [&conn, &o] { return keyword_seed(conn, o); };
  return q;
}

// Looks the rows up one at a time because the order of the list is the order of the page, which a
// single IN query would not keep. A rowid that no longer exists is left out, so the result can be
// shorter than the list.
Result<JsonList> read_rows_in_order(LibraryConnection& conn, const std::vector<int64_t>& rows) {
  JsonList out;
  out.reserve(rows.size());
  auto s = conn.cached("SELECT metadata_json FROM assets WHERE rowid = ?1");
  for (int64_t row : rows) {
    s->bind(1, row);
    if (s->executeStep()) {
      QY_TRY(v, stored_json_row(s.get()));
      out.push_back(std::move(v));
    }
    s->reset();
  }
  return out;
}

// The page of a kept set in the sort's order.
Result<JsonList> kept_rows_page(LibraryConnection& conn, const AssetListOptions& o, const KeptRows& rows,
                                int64_t limit, int64_t offset) {
  const int64_t m = rows.count();
  // An offset at or past the end gives an empty page: with 40 rows, 39 still returns one and 40
  // returns none.
  if (offset >= m) return JsonList{};
  const std::string library = asset_list_library(o);
  LibraryQueryFacts facts(conn);
  QY_TRY(total, facts.library_total(library));
  // Two ways to the same page. Sorting the kept rows costs by the size of the set; walking the
  // library in sort order costs by how many rows are passed before the page is full. The set's
  // size, the library total and the page's place decide.
  if (sort_kept_rows_whole(m, total, limit, offset)) {
    // The rows travel as one JSON text such as "[3,8,21]", bound as a single value, so the size of
    // the set is not held down by SQLite's limit on parameters.
    std::string list = "[";
    for (int64_t row : rows.rows()) {
      if (list.size() > 1) list += ',';
      list += std::to_string(row);
    }
    list += ']';
    return sqlite_try([&]() -> Result<JsonList> {
      auto s = conn.cached(kept_rows_sorted_page_sql(o.sort));
      s->bind(1, list);
      s->bind(2, limit);
      s->bind(3, offset);
      JsonList out;
      out.reserve(static_cast<size_t>(limit));
      return read_metadata_rows(s, std::move(out));
    });
  }
  return sqlite_try([&]() -> Result<JsonList> {
    std::vector<int64_t> page;
    page.reserve(static_cast<size_t>(limit));
    {
      // The inner block hands the walking statement back before the records are read by rowid.
      auto walk = conn.cached(kept_rows_walk_sql(o.sort));
      walk->bind(1, library);
      int64_t skipped = 0;
      // The size is tested before the step, so a full page does not read one more row. With limit
      // 2, offset 2 and kept rows met in the order 5, 9, 4, 7, rows 5 and 9 are skipped and the
      // page is 4, 7.
      while (static_cast<int64_t>(page.size()) < limit && walk->executeStep()) {
        const int64_t row = walk->getColumn(0).getInt64();
        // Comes before the offset test: rows outside the set must not use up the offset, which
        // counts matching rows.
        if (!rows.contains(row)) continue;
        if (skipped < offset) {
          ++skipped;
          continue;
        }
        page.push_back(row);
      }
    }
    return read_rows_in_order(conn, page);
  });
}
}  // namespace

Result<JsonList> SqliteAssetRepository::list_assets(const AssetListOptions& o) {
  const int64_t limit = asset_page_limit(o);
  const int64_t offset = asset_page_offset(o);
  if (has_query_aids() && keepable_asset_filter(o) && kept_page_helps(o)) {
    // The page is met in the kept set of the filter's rows: no other row is read or tested.
    AssetListOptions all = o;
    // A set of rows has no order, so dropping the sort lets each sort of one filter use the same
    // kept set. kept_rows_page still receives `o` with its sort.
    all.sort.reset();
    JsonList page;
    QY_TRY(kept, with_kept_rows(conn_, row_set_query(conn_, all), [&](const KeptRows& rows) -> Status {
      QY_TRY(p, kept_rows_page(conn_, o, rows, limit, offset));
      page = std::move(p);
      return {};
    }));
    // When no kept set is available the request is not lost: it goes on to the planned statement
    // below.
    if (kept) return page;
  }
  // Declared before the facts and the statement, so it is released after both are finished. The
  // planner's counts and the page then describe the same state of the database.
  ReadSnapshot snapshot(conn_);
  LibraryQueryFacts facts(conn_);
  QY_TRY(plan, plan_asset_page(facts, o, has_query_aids()));
  // The planner returns no plan when no row can match, so an empty page is the complete answer.
  if (!plan) return JsonList{};
  return sqlite_try([&]() -> Result<JsonList> {
    auto stmt = conn_.cached(plan->sql);
    bind_sql_values(*stmt, plan->values);
    JsonList out;
    out.reserve(static_cast<size_t>(limit));
    // Without a marks key the statement carries no sort keys worth keeping, and the rows are read
    // straight into the page.
    if (!plan->marks_key) return read_metadata_rows(stmt, std::move(out));
    // The page's ends are kept as marks of its order, for the pages asked later.
    std::optional<std::vector<SqlValue>> first, last;
    while (stmt->executeStep()) {
      QY_TRY(v, stored_json_row(stmt.get()));
      out.push_back(std::move(v));
      // Overwritten on each row, so after the loop it holds the keys of the final one. It is empty
      // if that row had a key that cannot be kept.
      last = carried_keys(stmt.get(), plan->key_columns);
      if (out.size() == 1) first = last;
    }
    // For a page that starts at position 100 and holds 50 rows the marks stand at 100 and 149. A
    // one-row page gets a single mark, since both ends are the same row.
    std::vector<OrderMark> marks;
    if (first) marks.push_back({plan->first_position, std::move(*first)});
    if (last && out.size() > 1)
      marks.push_back({plan->first_position + static_cast<int64_t>(out.size()) - 1, std::move(*last)});
    if (!marks.empty()) {
      // Read before the snapshot is released, so the marks are filed under the log state that
      // belongs to the rows just returned.
      QY_TRY(log, order_log_state(conn_));
      keep_order_marks(conn_.path().native() + "\n" + *plan->marks_key, log.first, log.second, marks);
    }
    return out;
  });
}

// The id is compared exactly, without trimming. An unknown id, a deleted asset and a row without a
// record each give an empty optional, not an error.
Result<std::optional<Json>> SqliteAssetRepository::get_asset_by_id(const std::string& id) {
  return sqlite_try([&]() -> Result<std::optional<Json>> {
    auto stmt = conn_.cached("SELECT metadata_json FROM assets WHERE id = ?1 AND deleted_at IS NULL");
    stmt->bind(1, id);
    if (!stmt->executeStep() || stmt->getColumn(0).isNull()) return std::optional<Json>{};
    QY_TRY(v, stored_json_row(stmt.get()));
    return std::optional<Json>(std::move(v));
  });
}

// Tries three ways in turn: a ready statement from the count plan, the size of a kept set, and
// last a count over the filter's rows. The middle one may find no set to use and then falls
// through to the last.
Result<int64_t> SqliteAssetRepository::count_assets(const AssetListOptions& options) {
  AssetListOptions o = options;
  o.sort.reset();  // the order plays no part in a count
  const AssetCountPlan plan = plan_asset_count(o, has_query_aids());
  if (plan.statement) return count_with(conn_, *plan.statement);
  if (plan.kept_rows) {
    int64_t count = 0;
    QY_TRY(kept, with_kept_rows(conn_, row_set_query(conn_, o), [&](const KeptRows& rows) -> Status {
      count = rows.count();
      return {};
    }));
    if (kept) return count;
  }
  LibraryQueryFacts facts(conn_);
  QY_TRY(rows_form, all_rows_form(facts, o));
  // No form means that the filter cannot match a row, so the count is known without a query.
  if (!rows_form) return int64_t{0};
  return count_with(conn_, count_rows_sql(*rows_form));
}

// Returns how many assets were written. An asset that write_asset_row refuses becomes a row in
// import_errors and the rest go on, while a failure of the surrounding statements rolls back
// everything, including the log. An empty list writes no log at all.
Result<int64_t> SqliteAssetRepository::upsert_assets(const JsonList& assets) {
  if (assets.empty()) return 0;
  return sqlite_try([&]() -> Result<int64_t> {
    const int64_t started = now_ms();
    const std::string log_id = make_upsert_log_id(started);
    LibraryTransaction tx(conn_);
    {
      // Written inside the same transaction as the assets, so other connections do not see the
      // "running" state: the commit shows the log already finished.
      auto s = conn_.cached(
          "INSERT OR REPLACE INTO import_logs (id, library_id, status, total_count, success_count, "
          "skipped_count, failed_count, started_at, finished_at) VALUES (?1, ?2, 'running', ?3, 0, 0, 0, ?4, "
          "NULL)");
      s->bind(1, log_id);
      s->bind(2, kDefaultLibrary);
      s->bind(3, static_cast<int64_t>(assets.size()));
      s->bind(4, started);
      s->exec();
    }
    int64_t ok = 0, failed = 0;
    for (size_t i = 0; i < assets.size(); ++i) {
      const Json& asset = assets[i];
      if (auto w = write_asset_row(conn_, asset, started); w) {
        // The row carries the trimmed id; an asset that lived on canvases only shows again. A row
        // already shown is left alone: rewriting it would touch every index that holds the column.
        if (auto id = record_text(asset, "id")) {
          // IS NOT also holds for NULL, which `<> 1` would leave out, so a row whose flag was
          // never set is marked visible too.
          auto s = conn_.cached("UPDATE assets SET mobrel_visible = 1 WHERE id = ?1 AND mobrel_visible IS NOT 1");
          s->bind(1, *id);
          s->exec();
        }
        ++ok;
      } else {
        ++failed;
        auto s = conn_.cached(
            "INSERT INTO import_errors (id, import_log_id, file_path, reason, created_at) VALUES (?1, ?2, "
            "?3, ?4, ?5)");
        // The suffix is the asset's place in the list counted from 1: a failure of the third asset
        // ends in "-3".
        s->bind(1, fmt::format("{}-{}", log_id, i + 1));
        s->bind(2, log_id);
        s->bind(3, json::get_string(asset, "path").value_or(""));
        s->bind(4, w.error().text());
        s->bind(5, now_ms());
        s->exec();
      }
    }
    {
      auto s = conn_.cached(
          "UPDATE import_logs SET status = ?2, success_count = ?3, failed_count = ?4, finished_at = ?5 WHERE "
          "id = ?1");
      s->bind(1, log_id);
      s->bind(2, failed ? "partial_failed" : "success");
      s->bind(3, ok);
      s->bind(4, failed);
      s->bind(5, now_ms());
      s->exec();
    }
    tx.commit();
    return ok;
  });
}

// Reads the stored record, lays the patch over it and writes the row back. It opens no transaction
// of its own: the caller must hold one, so that no other writer changes the record between the
// read and the write.
Result<std::optional<Json>> patch_asset_row(LibraryConnection& conn, const std::string& id,
                                            const AssetUpdatePatch& patch) {
  return sqlite_try([&]() -> Result<std::optional<Json>> {
    Json stored;
    {
      auto s = conn.cached("SELECT metadata_json FROM assets WHERE id = ?1 AND deleted_at IS NULL");
      s->bind(1, id);
      if (!s->executeStep() || s->getColumn(0).isNull()) return std::optional<Json>{};
      QY_TRY(v, stored_json_row(s.get()));
      stored = std::move(v);
    }
    // A stored JSON null is treated as an empty record and can be patched. Any other value that is
    // not an object is an error, since there would be no fields to set.
    if (stored.is_null()) stored = Json::object();
    if (!stored.is_object()) return fail(fmt::format("stored asset is not a JSON object: {}", id));

    if (patch.name) stored["name"] = *patch.name;
    if (patch.content) stored["content"] = *patch.content;
    if (patch.folder_id) {
      // An empty folder id takes the asset out of its folder by writing a JSON null; a patch
      // without a folder id leaves the folder as it is.
      if (patch.folder_id->empty()) {
        stored["folderId"] = nullptr;
      } else {
        stored["folderId"] = *patch.folder_id;
      }
    }
    if (patch.note) stored["remark"] = *patch.note;
    if (patch.rating) stored["rating"] = *patch.rating;
    // Merged after the named fields, so a key given here overrides them. The merge is one level
    // deep: a nested object replaces the stored one entirely. The id and updatedAt are set further
    // down and cannot be overridden this way.
    if (patch.metadata && patch.metadata->is_object()) {
      for (const auto& [key, value] : patch.metadata->items()) stored[key] = value;
    }
    // The row is written under the record's id: a patch never moves it onto another asset.
    if (json::get_string(stored, "id") != id) stored["id"] = id;
    // Done after the merge, so a failure entry that arrived with the metadata is removed as well.
    if (patch.clear_glimra_analysis_failure) stored.erase("glimraAnalysisFailure");
    const int64_t now = now_ms();
    stored["updatedAt"] = now;
    QY_CHECK(write_asset_row(conn, stored, now));
    return std::optional<Json>(std::move(stored));
  });
}

// A failed patch leaves through QY_TRY before the commit and is rolled back. An unknown id changes
// nothing and gives an empty optional.
Result<std::optional<Json>> SqliteAssetRepository::update_asset(const std::string& id,
                                                                const AssetUpdatePatch& patch) {
  return sqlite_try([&]() -> Result<std::optional<Json>> {
    LibraryTransaction tx(conn_);
    QY_TRY(updated, patch_asset_row(conn_, id, patch));
    tx.commit();
    return updated;
  });
}

Result<JsonList> SqliteAssetRepository::update_assets_batch(const std::vector<AssetBatchUpdate>& updates) {
  if (updates.empty()) return JsonList{};
  return sqlite_try([&]() -> Result<JsonList> {
    LibraryTransaction tx(conn_);
    // An id counts once for the whole batch: if two updates name it, the first patch is applied
    // and the second is ignored for that id.
    std::unordered_set<std::string> handled;
    JsonList out;
    for (const auto& update : updates) {
      for (const auto& id : update.ids) {
        if (trim_unicode(id).empty()) continue;
        if (!handled.insert(id).second) continue;
        // An error on one asset ends the batch and undoes the patches before it, while an asset
        // that is not found is merely missing from the result.
        QY_TRY(updated, patch_asset_row(conn_, id, update.patch));
        if (updated) out.push_back(std::move(*updated));
      }
    }
    tx.commit();
    return out;
  });
}

Result<bool> SqliteAssetRepository::delete_asset(const std::string& id) {
  return sqlite_try([&]() -> bool {
    // The row stays and is only marked. The test on deleted_at makes a repeated delete return
    // false and keeps the first deletion time.
    auto s = conn_.cached(
        "UPDATE assets SET deleted_at = ?2, updated_at = ?2 WHERE id = ?1 AND deleted_at IS NULL");
    s->bind(1, id);
    s->bind(2, now_ms());
    return s->exec() > 0;
  });
}

Result<int64_t> SqliteAssetRepository::delete_assets_batch(const std::vector<std::string>& ids) {
  std::vector<std::string> normalized = normalize_id_list(ids);
  if (normalized.empty()) return 0;
  return sqlite_try([&]() -> int64_t {
    // One time for every slice, so the whole batch carries the same deletion stamp.
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    int64_t changed = 0;
    for_each_slice(normalized, [&](auto begin, auto end) {
      auto n = static_cast<size_t>(end - begin);
      // Prepared afresh, not taken from the cache, because its text changes with the number of ids
      // in the slice.
      SQLite::Statement s(
          conn_.db(),
          "UPDATE assets SET deleted_at = ?, updated_at = ? WHERE deleted_at IS NULL AND id IN (" +
              sql_placeholders(n) + ")");
      s.bind(1, now);
      s.bind(2, now);
      // The two times occupy parameters 1 and 2, so the ids begin at 3.
      int i = 3;
      for (auto it = begin; it != end; ++it) s.bind(i++, *it);
      changed += s.exec();
    });
    tx.commit();
    return changed;
  });
}

Result<int64_t> SqliteAssetRepository::move_assets_from_folders(
    const std::vector<std::string>& source_folder_ids, const std::optional<std::string>& destination) {
  std::vector<std::string> sources = normalize_id_list(source_folder_ids);
  if (sources.empty()) return 0;
  const std::optional<std::string> target = normalize_folder_id(destination);
  // When the destination is itself a source, its slice runs first: assets moved into it by a
  // later slice are then not counted a second time, as one statement would not count them.
  if (target) {
    // With sources {a, b, t, c} and target t the rotation gives {t, a, b, c}: the target moves to
    // the front and the others keep their order.
    auto it = std::find(sources.begin(), sources.end(), *target);
    if (it != sources.end()) std::rotate(sources.begin(), it, it + 1);
  }
  return sqlite_try([&]() -> int64_t {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    int64_t changed = 0;
    for_each_slice(sources, [&](auto begin, auto end) {
      auto n = static_cast<size_t>(end - begin);
      int i = 1;
      std::string sql;
      // Column and record change in one statement, so a record read later agrees with folder_id.
      // Without a target the key is removed from the record, to match the NULL in the column.
      if (target) {
        sql =
            "UPDATE assets SET folder_id = ?, updated_at = ?, metadata_json = json_set(metadata_json, "
            "'$.folderId', ?, "
            "'$.updatedAt', ?) WHERE library_id = ? AND deleted_at IS NULL AND folder_id IN (" +
            sql_placeholders(n) + ")";
      } else {
        sql =
            "UPDATE assets SET folder_id = NULL, updated_at = ?, metadata_json = "
            "json_remove(json_set(metadata_json, '$.updatedAt', ?), '$.folderId') WHERE library_id = ? AND "
            "deleted_at IS NULL AND folder_id IN (" +
            sql_placeholders(n) + ")";
      }
      SQLite::Statement s(conn_.db(), sql);
      // The placeholders are unnumbered, so the order of binding must follow the text: folder,
      // time, folder, time with a target, and just the two times without one.
      if (target) {
        s.bind(i++, *target);
        s.bind(i++, now);
        s.bind(i++, *target);
        s.bind(i++, now);
      } else {
        s.bind(i++, now);
        s.bind(i++, now);
      }
      // Moves are confined to the default library; an asset of another library stays put even if
      // its folder id is among the sources.
      s.bind(i++, kDefaultLibrary);
      for (auto it = begin; it != end; ++it) s.bind(i++, *it);
      changed += s.exec();
    });
    tx.commit();
    return changed;
  });
}

// Unknown and deleted ids are simply missing from the result, and its order is whatever the
// queries return, so callers should match records by id and not by position.
Result<JsonList> SqliteAssetRepository::get_assets_by_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return JsonList{};
  // Exact ids, each once: an id named twice gives its asset once, also across slices.
  std::vector<std::string> unique;
  unique.reserve(ids.size());
  std::unordered_set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) unique.push_back(id);
  return sqlite_try([&]() -> Result<JsonList> {
    JsonList out;
    std::optional<Error> error;
    for_each_slice(unique, [&](auto begin, auto end) {
      // The slice loop cannot be broken off, so after a failure the remaining slices return
      // without running a query.
      if (error) return;
      auto n = static_cast<size_t>(end - begin);
      SQLite::Statement s(
          conn_.db(),
          "SELECT metadata_json FROM assets WHERE deleted_at IS NULL AND id IN (" + sql_placeholders(n) + ")");
      int i = 1;
      for (auto it = begin; it != end; ++it) s.bind(i++, *it);
      while (s.executeStep()) {
        auto v = stored_json_row(s);
        if (!v) {
          error = std::move(v).error();
          return;
        }
        out.push_back(std::move(*v));
      }
    });
    if (error) return fail(std::move(*error));
    return out;
  });
}

Result<JsonList> SqliteAssetRepository::get_assets_in_viewport(const ViewportOptions& options) {
  return query_canvas_viewport(conn_, options);
}

Result<Json> SqliteAssetRepository::debug_list_canvas_nodes(const DebugCanvasNodesOptions& o) {
  const std::string canvas = o.canvas_id.value_or(kDefaultLibrary);
  // A missing limit means 20; 0 is raised to 1 and 1000 is lowered to 200. The count reported
  // beside the nodes is not limited, so it can exceed the number of nodes listed.
  const int64_t limit = o.limit ? std::clamp<int64_t>(*o.limit, 1, 200) : 20;
  return sqlite_try([&]() -> Result<Json> {
    int64_t count = 0;
    {
      auto s = conn_.cached("SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL");
      s->bind(1, canvas);
      s->executeStep();
      count = s->getColumn(0).getInt64();
    }
    Json nodes = Json::array();
    auto s = conn_.cached(
        "SELECT id, canvas_id, asset_id, x, y, width, height, rotation, z_index, metadata_json FROM "
        "canvas_nodes "
        "WHERE canvas_id = ?1 AND deleted_at IS NULL ORDER BY z_index ASC, created_at ASC LIMIT ?2");
    s->bind(1, canvas);
    s->bind(2, limit);
    while (s->executeStep()) {
      QY_TRY(node, canvas_node_row_json(s.get()));
      nodes.push_back(std::move(node));
    }
    Json out = Json::object();
    out["mode"] = "sqlite";
    out["canvasId"] = canvas;
    out["count"] = count;
    out["nodes"] = std::move(nodes);
    return out;
  });
}

// All or nothing: one node that cannot be written undoes those before it. On success the result is
// therefore the length of the list.
Result<int64_t> SqliteAssetRepository::upsert_canvas_nodes(const std::string& canvas_id,
                                                           const JsonList& nodes) {
  if (nodes.empty()) return 0;
  return sqlite_try([&]() -> Result<int64_t> {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    for (const Json& node : nodes) {
      int64_t z = 0;
      // An integer under "zIndex" wins. If that is absent or not an integer, "z_index" is tried,
      // and without either the node gets 0.
      if (auto v = json_integer(json::find(node, "zIndex"))) {
        z = *v;
      } else if (auto w = json_integer(json::find(node, "z_index"))) {
        z = *w;
      }
      QY_TRY(id, upsert_canvas_node_row(conn_, canvas_id, node, now, z));
      (void)id;
    }
    tx.commit();
    return static_cast<int64_t>(nodes.size());
  });
}

// ---- folders ----

Result<bool> folders_deleted_at_column_exists(LibraryConnection& conn) {
  return sqlite_try([&]() -> bool {
    auto s = conn.cached("SELECT COUNT(*) FROM pragma_table_info('folders') WHERE name = ?1");
    s->bind(1, "deleted_at");
    s->executeStep();
    return s->getColumn(0).getInt64() > 0;
  });
}

// Returns deleted folders along with live ones: move_folders needs them to tell a deleted folder
// from an unknown one, and load_folder_records filters them out.
Result<std::vector<FolderRow>> select_folder_rows(LibraryConnection& conn, const std::string& library_id) {
  QY_TRY(has_deleted_at, folders_deleted_at_column_exists(conn));
  // The columns are read by position below, so their order is fixed. A table without deleted_at
  // gets a NULL in its place, which keeps index 6 valid and makes each folder count as live.
  std::string sql =
      std::string(
          "SELECT id, COALESCE(library_id, ?1), parent_id, name, COALESCE(sort_order, 0), metadata_json, ") +
      (has_deleted_at ? "deleted_at" : "NULL AS deleted_at") +
      " FROM folders WHERE library_id = ?1 ORDER BY sort_order ASC, created_at ASC, name COLLATE NOCASE ASC";
  return sqlite_try([&]() -> Result<std::vector<FolderRow>> {
    auto s = conn.cached(sql);
    s->bind(1, library_id);
    std::vector<FolderRow> rows;
    while (s->executeStep()) {
      const SQLite::Statement& r = s.get();
      QY_TRY(record, folder_row_json(r));  // also refuses a NULL id or name
      FolderRow row;
      row.id = r.getColumn(0).getString();
      row.library_id = r.getColumn(1).getString();
      if (auto p = column_text(r, 2)) {
        std::string_view t = trim_unicode(*p);
        if (!t.empty()) row.parent_id = std::string(t);
      }
      row.name = r.getColumn(3).getString();
      row.sort_order = r.getColumn(4).getInt64();
      // A default record is set first and replaced only by a stored text that parses to an object,
      // so a damaged record does not block the folder from being listed or moved.
      row.stored = default_folder_json(row.id, row.name);
      if (auto m = column_text(r, 5)) {
        auto parsed = parse_json(*m);
        if (parsed && parsed->is_object()) row.stored = std::move(*parsed);
      }
      if (!r.getColumn(6).isNull()) row.deleted_at = r.getColumn(6).getInt64();
      row.record = std::move(record);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

Result<JsonList> load_folder_records(LibraryConnection& conn, const std::string& library_id) {
  QY_TRY(rows, select_folder_rows(conn, library_id));
  JsonList out;
  for (auto& row : rows)
    if (!row.deleted_at) out.push_back(std::move(row.record));
  return out;
}

// Skips the moved folders themselves, so reordering within one parent does not count their old
// places. An empty target equals an empty parent_id, which makes top-level folders siblings of
// each other. No siblings gives an empty result, not 0.
std::optional<int64_t> max_sibling_sort_order(const std::vector<FolderRow>& rows,
                                              const std::vector<std::string>& moved_ids,
                                              const std::optional<std::string>& target) {
  std::optional<int64_t> best;
  for (const auto& row : rows) {
    if (row.deleted_at) continue;
    if (std::find(moved_ids.begin(), moved_ids.end(), row.id) != moved_ids.end()) continue;
    if (row.parent_id != target) continue;
    if (!best || row.sort_order > *best) best = row.sort_order;
  }
  return best;
}

// The map points into `rows`, so that vector must outlive it and must not grow or be moved from
// while the map is in use.
FolderRowsById index_folder_rows(const std::vector<FolderRow>& rows) {
  FolderRowsById by_id;
  for (const auto& row : rows) by_id.emplace(row.id, &row);
  return by_id;
}

// Climbs from `start` through the parents. With a above b above c, start c and ancestor a visits
// c, b, a and gives true. A parent that is not in the map ends the climb with false, and a folder
// counts as its own descendant.
bool is_descendant_folder(const FolderRowsById& rows, const std::string& start, const std::string& ancestor) {
  std::unordered_set<std::string> visited;
  std::string current = start;
  while (true) {
    if (current == ancestor) return true;
    // Without this test a loop among the parents would keep the climb running for ever. Answering
    // true makes move_folders refuse the move.
    if (!visited.insert(current).second) return true;  // a parent loop
    auto it = rows.find(current);
    if (it == rows.end() || !it->second->parent_id) return false;
    current = *it->second->parent_id;
  }
}

Json build_moved_folder_json(const FolderRow& row, const std::string& library_id,
                             const std::optional<std::string>& target, int64_t sort_order, int64_t now) {
  // Starts from the stored record so that fields this code does not know survive the move; just
  // the keys set below are replaced.
  Json out = row.stored.is_object() ? row.stored : default_folder_json(row.id, row.name);
  out["id"] = row.id;
  out["name"] = row.name;
  out["libraryId"] = library_id;
  out["sortOrder"] = sort_order;
  out["updatedAt"] = now;
  if (target) {
    out["parentId"] = *target;
  } else {
    out.erase("parentId");
  }
  return out;
}

Result<JsonList> SqliteAssetRepository::list_folders(const std::optional<std::string>& library_id) {
  return load_folder_records(conn_, resolve_library(library_id));
}

// The list is the new state of the library: an entry's position becomes its sort order, listed
// folders are written and become live, and the library's other folders are soft-deleted. A list
// without any usable id therefore deletes every folder of the library.
Result<JsonList> SqliteAssetRepository::replace_folders(const std::optional<std::string>& library_id,
                                                        const JsonList& folders) {
  const std::string library = resolve_library(library_id);
  return sqlite_try([&]() -> Result<JsonList> {
    const int64_t now = now_ms();
    LibraryTransaction tx(conn_);
    std::unordered_set<std::string> kept;
    for (size_t position = 0; position < folders.size(); ++position) {
      const Json& entry = folders[position];
      // A skipped entry still uses up its position, so sort orders can have gaps; what counts is
      // their order.
      if (!entry.is_object()) continue;
      auto id = record_text(entry, "id");
      auto name = record_text(entry, "name");
      if (!id) continue;
      if (!name) {
        // An entry the caller could not fill in is no reason to lose the stored folder.
        kept.insert(*id);
        continue;
      }

      const Json* parent_value = json::find(entry, "parentId");
      if (!parent_value) parent_value = json::find(entry, "parent_id");
      std::optional<std::string> parent;
      if (parent_value && parent_value->is_string()) {
        std::string_view t = trim_unicode(parent_value->get_ref<const std::string&>());
        // The parent "all" is read as no parent, the same as a blank one, and the folder goes to
        // the top level.
        if (!t.empty() && t != "all") parent = std::string(t);
      }
      const Json* created_value = json::find(entry, "createdAt");
      if (!created_value) created_value = json::find(entry, "created_at");
      const int64_t created = json_integer(created_value).value_or(now);
      const Json* updated_value = json::find(entry, "updatedAt");
      if (!updated_value) updated_value = json::find(entry, "updated_at");
      const int64_t updated = json_integer(updated_value).value_or(now);

      Json stored = entry;
      stored["id"] = *id;
      stored["libraryId"] = library;
      stored["name"] = *name;
      stored["sortOrder"] = static_cast<int64_t>(position);
      stored["updatedAt"] = updated;
      if (parent) {
        stored["parentId"] = *parent;
      } else {
        stored.erase("parentId");
      }
      // The upsert below makes the row live again, so a deletion mark left in the record would
      // contradict the column.
      stored.erase("deletedAt");
      stored.erase("deleted_at");

      // For an id already stored, its first created_at is kept and the entry's value is used only
      // where the column was NULL. The other columns take the new values.
      auto s = conn_.cached(
          "INSERT INTO folders (id, library_id, parent_id, name, sort_order, created_at, updated_at, "
          "deleted_at, "
          "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8) ON CONFLICT(id) DO UPDATE SET "
          "library_id = excluded.library_id, parent_id = excluded.parent_id, name = excluded.name, "
          "sort_order = excluded.sort_order, created_at = COALESCE(folders.created_at, excluded.created_at), "
          "updated_at = excluded.updated_at, deleted_at = NULL, metadata_json = excluded.metadata_json");
      s->bind(1, *id);
      s->bind(2, library);
      if (parent) {
        s->bind(3, *parent);
      } else {
        // Binding without a value sets NULL, which is how a top-level folder is stored.
        s->bind(3);
      }
      s->bind(4, *name);
      s->bind(5, static_cast<int64_t>(position));
      s->bind(6, created);
      s->bind(7, updated);
      s->bind(8, dump_json(stored));
      s->exec();
      kept.insert(*id);
    }

    if (kept.empty()) {
      auto s = conn_.cached(
          "UPDATE folders SET deleted_at = ?2, updated_at = ?2 WHERE library_id = ?1 AND deleted_at IS NULL");
      s->bind(1, library);
      s->bind(2, now);
      s->exec();
    } else {
      // The live folders that are not kept, soft-deleted in slices: a kept list of any length
      // stays below SQLite's limit on bound values.
      std::vector<std::string> dropped;
      {
        // The ids are collected before the first update, so the updates do not alter the rows this
        // query is still reading.
        auto s = conn_.cached(
            "SELECT id FROM folders WHERE library_id = ?1 AND deleted_at IS NULL AND id IS NOT NULL");
        s->bind(1, library);
        while (s->executeStep()) {
          std::string id = s->getColumn(0).getString();
          if (!kept.count(id)) dropped.push_back(std::move(id));
        }
      }
      for_each_slice(dropped, [&](auto begin, auto end) {
        auto n = static_cast<size_t>(end - begin);
        SQLite::Statement s(
            conn_.db(),
            "UPDATE folders SET deleted_at = ?, updated_at = ? WHERE library_id = ? AND deleted_at IS NULL "
            "AND id IN (" +
                sql_placeholders(n) + ")");
        s.bind(1, now);
        s.bind(2, now);
        s.bind(3, library);
        int i = 4;
        for (auto it = begin; it != end; ++it) s.bind(i++, *it);
        s.exec();
      });
    }
    tx.commit();
    // Read back after the commit, so the caller gets the folders as stored. An error at this point
    // does not undo the replacement.
    return load_folder_records(conn_, library);
  });
}

Result<JsonList> SqliteAssetRepository::move_folders(const MoveFoldersOptions& o) {
  const std::vector<std::string> ids = normalize_id_list(o.folder_ids);
  if (ids.empty()) return fail("folder_ids cannot be empty");
  const std::string library = resolve_library(o.library_id);
  const std::optional<std::string> target = normalize_folder_id(o.new_parent_id);
  return sqlite_try([&]() -> Result<JsonList> {
    LibraryTransaction tx(conn_);
    // Read inside the write transaction: no other writer can reshape the tree between these checks
    // and the updates.
    QY_TRY(rows, select_folder_rows(conn_, library));
    const FolderRowsById by_id = index_folder_rows(rows);
    // Each id is checked before anything is written, and unknown and deleted folders get different
    // messages.
    for (const auto& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return fail("folder not found: " + id);
      if (it->second->deleted_at) return fail("folder has been deleted: " + id);
    }
    if (target) {
      if (std::find(ids.begin(), ids.end(), *target) != ids.end())
        return fail("cannot move a folder into itself");
      auto it = by_id.find(*target);
      if (it == by_id.end()) return fail(target_folder_not_found_error());
      if (it->second->deleted_at) return fail("target folder has been deleted");
      // Climbs from the target for each moved folder. Meeting one on the way up means the target
      // lies beneath it, and the move would cut that branch off in a loop.
      for (const auto& id : ids)
        if (is_descendant_folder(by_id, *target, id))
          return fail("cannot move a folder into its own descendant");
    }
    // The start comes from sort_order, else insert_position, else one past the last sibling, else
    // 0. With siblings at 0, 1 and 4 the first moved folder gets 5 and the next 6. Siblings
    // already there keep their numbers.
    int64_t first = 0;
    if (o.sort_order) {
      first = *o.sort_order;
    } else if (o.insert_position) {
      first = *o.insert_position;
    } else if (auto max = max_sibling_sort_order(rows, ids, target)) {
      first = *max + 1;
    }
    // A negative start from the caller is raised to 0.
    first = std::max<int64_t>(first, 0);
    const int64_t now = now_ms();
    for (size_t k = 0; k < ids.size(); ++k) {
      const FolderRow& row = *by_id.at(ids[k]);
      const int64_t order = first + static_cast<int64_t>(k);
      Json stored = build_moved_folder_json(row, library, target, order, now);
      auto s = conn_.cached(
          "UPDATE folders SET parent_id = ?2, sort_order = ?3, updated_at = ?4, metadata_json = ?5 "
          "WHERE id = ?1 AND library_id = ?6 AND deleted_at IS NULL");
      s->bind(1, ids[k]);
      if (target) {
        s->bind(2, *target);
      } else {
        s->bind(2);
      }
      s->bind(3, order);
      s->bind(4, now);
      s->bind(5, dump_json(stored));
      s->bind(6, library);
      // Exactly one live row must change. Any other result returns an error before the commit,
      // which also undoes the folders moved earlier in the loop.
      if (s->exec() != 1) return fail("failed to move folder: " + ids[k]);
    }
    tx.commit();
    return load_folder_records(conn_, library);
  });
}

// ---- tags, counts, thumbnails ----

Result<JsonList> SqliteAssetRepository::list_tags(const std::optional<std::string>& library_id) {
  // Used as given: unlike the folder and count calls, this one does not trim the id or turn an
  // empty one into the default.
  const std::string library = library_id.value_or(kDefaultLibrary);
  return sqlite_try([&]() -> Result<JsonList> {
    auto s = conn_.cached(
        "SELECT id, name, color, created_at, updated_at FROM tags WHERE library_id = ?1 ORDER BY name "
        "COLLATE NOCASE ASC");
    s->bind(1, library);
    JsonList out;
    while (s->executeStep()) {
      QY_TRY(tag, tag_row_json(s.get()));
      out.push_back(std::move(tag));
    }
    return out;
  });
}

Result<JsonList> SqliteAssetRepository::get_folder_asset_counts(
    const std::optional<std::string>& library_id) {
  const std::string library = resolve_library(library_id);
  // Assets without a folder are grouped under NULL, whether the column holds NULL or an empty
  // text. The kept counts can stand at zero after assets leave a folder, so that form filters them
  // out; grouping the assets themselves yields no empty groups.
  return sqlite_try([&]() -> Result<JsonList> {
    // The kept counts group the same rows under the same keys, in the same key order.
    auto s = conn_.cached(
        has_query_aids()
            ? "SELECT NULLIF(folder_key, ''), SUM(count) FROM asset_counts WHERE library_id = ?1 "
              "GROUP BY folder_key HAVING SUM(count) > 0 ORDER BY folder_key"
            : "SELECT NULLIF(folder_id, ''), COUNT(*) FROM assets WHERE library_id = ?1 AND deleted_at IS "
              "NULL "
              "AND COALESCE(mobrel_visible, 1) = 1 GROUP BY NULLIF(folder_id, '')");
    s->bind(1, library);
    JsonList out;
    while (s->executeStep()) {
      QY_TRY(row, folder_count_row(s.get()));
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<JsonList> SqliteAssetRepository::get_tag_asset_counts(const std::optional<std::string>& library_id) {
  const std::string library = resolve_library(library_id);
  return sqlite_try([&]() -> Result<JsonList> {
    auto s = conn_.cached(
        has_query_aids()
            // The kept counts: the same groups in the same (tag id) order.
            ? "SELECT tag_id, count FROM tag_counts WHERE library_id = ?1 AND count > 0 ORDER BY tag_id"
            // (asset_id, tag_id) is the key of asset_tags and assets.id is unique, so within a tag
            // every joined row is another asset: COUNT(*) counts the distinct assets.
            : "SELECT asset_tags.tag_id, COUNT(*) FROM asset_tags INNER JOIN assets ON "
              "assets.id = asset_tags.asset_id WHERE assets.library_id = ?1 AND assets.deleted_at IS NULL AND "
              "COALESCE(assets.mobrel_visible, 1) = 1 GROUP BY asset_tags.tag_id");
    s->bind(1, library);
    JsonList out;
    while (s->executeStep()) {
      QY_TRY(row, tag_count_row(s.get()));
      out.push_back(std::move(row));
    }
    return out;
  });
}

Result<Json> SqliteAssetRepository::get_glimra_analysis_counts(const std::optional<std::string>& library_id) {
  const std::string library = resolve_library(library_id);
  if (has_query_aids()) {
    // The kept counts: the same rows in the same states, without reading a record.
    return sqlite_try([&]() -> Json {
      // The total takes in every state, also those not named here, so the three other numbers need
      // not add up to it.
      auto s = conn_.cached(
          "SELECT COALESCE(SUM(count), 0), COALESCE(SUM(count) FILTER (WHERE state = 'analyzed'), 0), "
          "COALESCE(SUM(count) FILTER (WHERE state = 'retry'), 0), "
          "COALESCE(SUM(count) FILTER (WHERE state = 'skipped'), 0) "
          "FROM asset_analysis_counts WHERE library_id = ?1");
      s->bind(1, library);
      s->executeStep();
      Json out = Json::object();
      out["total"] = s->getColumn(0).getInt64();
      out["analyzed"] = s->getColumn(1).getInt64();
      out["waitingRetry"] = s->getColumn(2).getInt64();
      out["skipped"] = s->getColumn(3).getInt64();
      return out;
    });
  }
  // Without the kept counts the states are worked out from each live, visible image. Analyzed
  // comes first; of the others, a failure with 2 attempts is waiting for a retry and one with 3 is
  // skipped. Missing attempts count as 0, and an image without a failure entry appears only in the
  // total.
  const std::string b = kAssetAnalyzedTest;
  const std::string sql =
      "SELECT COUNT(*), SUM(CASE WHEN " + b + " THEN 1 ELSE 0 END), SUM(CASE WHEN NOT (" + b +
      ") AND json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL AND "
      "COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) < 3 THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN NOT (" +
      b +
      ") AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3 THEN 1 ELSE 0 "
      "END) "
      "FROM assets WHERE library_id = ?1 AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1 AND "
      "file_type = 'image'";
  return sqlite_try([&]() -> Json {
    auto s = conn_.cached(sql);
    s->bind(1, library);
    s->executeStep();
    // SUM over no rows gives NULL while COUNT gives 0, so a library without images needs this to
    // report zeros throughout.
    auto value = [&](int i) -> int64_t {
      SQLite::Column c = s->getColumn(i);
      return c.isNull() ? 0 : c.getInt64();
    };
    Json out = Json::object();
    out["total"] = value(0);
    out["analyzed"] = value(1);
    out["waitingRetry"] = value(2);
    out["skipped"] = value(3);
    return out;
  });
}

// An unknown asset and one without thumbnails both give an empty list, not an error.
Result<JsonList> SqliteAssetRepository::get_asset_thumbnails(const std::string& asset_id) {
  return sqlite_try([&]() -> Result<JsonList> {
    auto s = conn_.cached(
        "SELECT id, asset_id, size, path, width, height, format, file_size, created_at, source_modified_at "
        "FROM thumbnails WHERE asset_id = ?1 ORDER BY size ASC");
    s->bind(1, asset_id);
    JsonList out;
    while (s->executeStep()) {
      QY_TRY(row, thumbnail_row_json(s.get()));
      out.push_back(std::move(row));
    }
    return out;
  });
}

}  // namespace quillory
