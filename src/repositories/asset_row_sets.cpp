#include "repositories/asset_row_sets.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "repositories/sqlite_asset_repository.h"

namespace quillory {
namespace {

// Sets kept at once; each takes a bit per rowid (32 KiB per 250,000 rows).
constexpr size_t kMaxSets = 32;
// Changed rows past which a set is made again rather than brought forward.
constexpr int64_t kMaxChangedRows = 20000;

struct Entry {
  std::mutex mutex;
  bool ready = false;
  std::string token;     // the log's origin (another file at the same path has another)
  int64_t through = 0;   // the last change the set includes
  int64_t through_row = 0;
  KeptRows rows;
};

struct Cache {
  std::mutex mutex;
  std::list<std::pair<std::string, std::shared_ptr<Entry>>> order;  // most recently used first
  std::unordered_map<std::string, decltype(order)::iterator> by_key;
  KeptRowSetStats stats;

  std::shared_ptr<Entry> take(const std::string& key) {
    std::lock_guard lock(mutex);
    if (auto it = by_key.find(key); it != by_key.end()) {
      order.splice(order.begin(), order, it->second);
      return it->second->second;
    }
    order.emplace_front(key, std::make_shared<Entry>());
    by_key[key] = order.begin();
    while (order.size() > kMaxSets) {
      by_key.erase(order.back().first);
      order.pop_back();
    }
    stats.sets = static_cast<int64_t>(order.size());
    return order.front().second;
  }

  void drop(const std::string& key) {
    std::lock_guard lock(mutex);
    if (auto it = by_key.find(key); it != by_key.end()) {
      order.erase(it->second);
      by_key.erase(it);
    }
    stats.sets = static_cast<int64_t>(order.size());
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

// Whole-table reads past this many rows are run in parts side by side.
constexpr int64_t kSplitAboveRows = 40000;
constexpr unsigned kMaxParts = 4;

// A read transaction for the whole use, so the set and what reads it share one snapshot.
class ReadTransaction {
 public:
  explicit ReadTransaction(LibraryConnection& conn) : conn_(conn) {
    if (sqlite3_get_autocommit(conn_.handle()) == 0) return;  // the caller's transaction
    conn_.exec("BEGIN");
    open_ = true;
  }
  bool owned() const { return open_; }
  // Ends the snapshot and starts a newer one. Only for an owned transaction.
  void renew() {
    conn_.exec("COMMIT");
    conn_.exec("BEGIN");
  }
  ~ReadTransaction() {
    if (!open_) return;
    try {
      conn_.exec("COMMIT");
    } catch (...) {
      // A read transaction has nothing to keep.
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  LibraryConnection& conn_;
  bool open_ = false;
};

struct LogState {
  std::string token;
  int64_t last = 0;        // the newest change
  int64_t first = 0;       // the oldest one still logged (0: none)
};

LogState read_log_state(LibraryConnection& conn) {
  auto s = conn.cached(
      "SELECT (SELECT token FROM asset_change_origin LIMIT 1), "
      "COALESCE((SELECT MAX(seq) FROM asset_changes), 0), COALESCE((SELECT MIN(seq) FROM asset_changes), 0)");
  s->executeStep();
  LogState out;
  out.token = s->getColumn(0).isNull() ? std::string() : s->getColumn(0).getString();
  out.last = s->getColumn(1).getInt64();
  out.first = s->getColumn(2).getInt64();
  return out;
}

// The row logged under `seq`, or -1 when it is no longer logged.
int64_t logged_row(LibraryConnection& conn, int64_t seq) {
  auto s = conn.cached("SELECT row FROM asset_changes WHERE seq = ?1");
  s->bind(1, seq);
  return s->executeStep() ? s->getColumn(0).getInt64() : -1;
}

// Whether the log still holds every change after the set was made, in the same history.
bool log_reaches(LibraryConnection& conn, const Entry& e, const LogState& log) {
  if (e.token != log.token || e.through > log.last) return false;
  if (e.through == 0) return log.first <= 1;
  return logged_row(conn, e.through) == e.through_row;
}

// One part of a whole-table read, on a connection of its own: its rows, and the last change its
// snapshot holds.
struct Part {
  int64_t lo = 0, hi = 0;  // rowids [lo, hi); hi 0: no end
  std::vector<int64_t> rows;
  std::string token;
  int64_t through = 0, through_row = 0;
  bool ok = false;
};

void read_part(const std::filesystem::path& file, const RowsStatement& statement, Part& part) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    db.setBusyTimeout(kLibraryBusyTimeoutMs);
    db.exec("BEGIN");
    {
      SQLite::Statement log(db,
                            "SELECT (SELECT token FROM asset_change_origin LIMIT 1), "
                            "COALESCE((SELECT MAX(seq) FROM asset_changes), 0)");
      log.executeStep();
      part.token = log.getColumn(0).isNull() ? std::string() : log.getColumn(0).getString();
      part.through = log.getColumn(1).getInt64();
      SQLite::Statement row(db, "SELECT row FROM asset_changes WHERE seq = ?1");
      row.bind(1, part.through);
      part.through_row = row.executeStep() ? row.getColumn(0).getInt64() : 0;
    }
    SQLite::Statement s(db, statement.sql + " AND assets.rowid >= ? AND assets.rowid < ?");
    bind_sql_values(s, statement.values);
    const int next = static_cast<int>(statement.values.size()) + 1;
    s.bind(next, part.lo);
    s.bind(next + 1, part.hi == 0 ? std::numeric_limits<int64_t>::max() : part.hi);
    while (s.executeStep()) part.rows.push_back(s.getColumn(0).getInt64());
    db.exec("COMMIT");
    part.ok = true;
  } catch (...) {
    part.ok = false;
  }
}

Result<bool> bring_forward(LibraryConnection& conn, const RowSetQuery& q, const LogState& log, Entry& e);

// The set read in parts side by side, each at a snapshot of its own no older than the caller's;
// the caller's snapshot is then renewed and the set brought forward from the oldest part's.
// False when it could not be done so (the caller makes the set in one piece).
Result<bool> make_set_in_parts(LibraryConnection& conn, ReadTransaction& tx, const RowSetQuery& q,
                               const RowsStatement& statement, Entry& e) {
  const unsigned n = whole_table_parts();
  if (n < 2 || !tx.owned() || !statement.splits) return false;
  QY_TRY(span, sqlite_try([&] {
    auto s = conn.cached("SELECT COALESCE(MIN(rowid), 0), COALESCE(MAX(rowid), 0) FROM assets");
    s->executeStep();
    return std::make_pair(s->getColumn(0).getInt64(), s->getColumn(1).getInt64());
  }));
  const int64_t width = span.second - span.first + 1;
  if (width < kSplitAboveRows) return false;
  std::vector<Part> parts(n);
  for (unsigned i = 0; i < n; ++i) {
    parts[i].lo = i == 0 ? std::numeric_limits<int64_t>::min() : span.first + width * i / n;
    parts[i].hi = i + 1 == n ? 0 : span.first + width * (i + 1) / n;
  }
  {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i)
      threads.emplace_back([&, i] { read_part(conn.path(), statement, parts[i]); });
    read_part(conn.path(), statement, parts[0]);
    for (auto& t : threads) t.join();
  }
  const Part* oldest = &parts[0];
  for (const Part& p : parts) {
    if (!p.ok || p.token != parts[0].token) return false;
    if (p.through < oldest->through) oldest = &p;
  }
  KeptRows rows;
  for (const Part& p : parts) {
    for (int64_t row : p.rows) {
      if (row < 0 || row >= kMaxKeptRowid) return false;
      rows.add(row);
    }
  }
  QY_CHECK(sqlite_try([&] { tx.renew(); }));
  QY_TRY(log, sqlite_try([&] { return read_log_state(conn); }));
  e.rows = std::move(rows);
  e.token = oldest->token;
  e.through = oldest->through;
  e.through_row = oldest->through_row;
  if (!log_reaches(conn, e, log)) return false;
  if (e.through < log.last) {
    QY_TRY(forward, bring_forward(conn, q, log, e));
    if (!forward) return false;
  }
  e.ready = true;
  std::lock_guard lock(cache().mutex);
  ++cache().stats.made;
  ++cache().stats.made_in_parts;
  return true;
}

// False when the rowids run past what a set keeps.
Result<bool> make_set(LibraryConnection& conn, ReadTransaction& tx, const RowSetQuery& q, LogState log,
                      Entry& e) {
  return sqlite_try([&]() -> Result<bool> {
    KeptRows rows;
    if (q.seed) {
      QY_TRY(seed, q.seed());
      if (seed) {
        e.rows = std::move(seed->rows);
        e.token = std::move(seed->token);
        e.through = seed->through;
        e.through_row = seed->through_row;
        bool current = log_reaches(conn, e, log);
        if (current && e.through < log.last) {
          QY_TRY(forward, bring_forward(conn, q, log, e));
          current = forward;
        }
        if (current) {
          e.ready = true;
          std::lock_guard lock(cache().mutex);
          ++cache().stats.seeded;
          return true;
        }
      }
    }
    QY_TRY(statement, q.rows());
    if (statement.splits) {
      QY_TRY(made, make_set_in_parts(conn, tx, q, statement, e));
      if (made) return true;
      e.ready = false;
      if (tx.owned()) log = read_log_state(conn);  // the snapshot may have been renewed
    }
    if (!statement.none) {
      auto s = conn.cached(statement.sql);
      bind_sql_values(*s, statement.values);
      while (s->executeStep()) {
        const int64_t row = s->getColumn(0).getInt64();
        if (row < 0 || row >= kMaxKeptRowid) return false;
        rows.add(row);
      }
    }
    e.rows = std::move(rows);
    e.token = log.token;
    e.through = log.last;
    e.through_row = log.last > 0 ? logged_row(conn, log.last) : 0;
    e.ready = true;
    std::lock_guard lock(cache().mutex);
    ++cache().stats.made;
    return true;
  });
}

// Tests each row changed since the set was made against the filter; false when too many changed.
Result<bool> bring_forward(LibraryConnection& conn, const RowSetQuery& q, const LogState& log, Entry& e) {
  return sqlite_try([&]() -> Result<bool> {
    std::vector<int64_t> changed;
    {
      auto s = conn.cached("SELECT DISTINCT row FROM asset_changes WHERE seq > ?1 LIMIT ?2");
      s->bind(1, e.through);
      s->bind(2, kMaxChangedRows + 1);
      while (s->executeStep()) changed.push_back(s->getColumn(0).getInt64());
    }
    if (static_cast<int64_t>(changed.size()) > kMaxChangedRows) return false;
    for (int64_t row : changed) {
      if (row >= kMaxKeptRowid) return false;
      e.rows.remove(row);
    }
    auto s = conn.cached(
        "SELECT assets.rowid FROM (SELECT DISTINCT row AS m FROM asset_changes WHERE seq > ?) AS c "
        "CROSS JOIN assets ON assets.rowid = c.m " +
        q.where);
    s->bind(1, e.through);
    bind_sql_values(*s, q.where_values, 2);
    while (s->executeStep()) e.rows.add(s->getColumn(0).getInt64());
    e.through = log.last;
    e.through_row = logged_row(conn, log.last);
    std::lock_guard lock(cache().mutex);
    ++cache().stats.brought_forward;
    return true;
  });
}

}  // namespace

std::vector<int64_t> KeptRows::rows() const {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(count_));
  for (size_t w = 0; w < bits_.size(); ++w) {
    for (uint64_t word = bits_[w]; word != 0; word &= word - 1)
      out.push_back(static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
  }
  return out;
}

void KeptRows::add(int64_t row) {
  const auto word = static_cast<size_t>(row >> 6);
  if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() + bits_.size() / 2), 0);
  const uint64_t bit = uint64_t{1} << (row & 63);
  if ((bits_[word] & bit) == 0) {
    bits_[word] |= bit;
    ++count_;
  }
}

void KeptRows::remove(int64_t row) {
  const auto word = static_cast<size_t>(row >> 6);
  if (row < 0 || word >= bits_.size()) return;
  const uint64_t bit = uint64_t{1} << (row & 63);
  if ((bits_[word] & bit) != 0) {
    bits_[word] &= ~bit;
    --count_;
  }
}

Result<bool> with_kept_rows(LibraryConnection& conn, const RowSetQuery& query,
                            const std::function<Status(const KeptRows&)>& use) {
  const std::string key = conn.path().string() + '\n' + query.key;
  std::shared_ptr<Entry> entry = cache().take(key);
  std::lock_guard lock(entry->mutex);
  Result<bool> result = sqlite_try([&]() -> Result<bool> {
    ReadTransaction tx(conn);
    const LogState log = read_log_state(conn);
    bool current = false;
    if (entry->ready && log_reaches(conn, *entry, log)) {
      if (entry->through == log.last) {
        current = true;
      } else {
        QY_TRY(forward, bring_forward(conn, query, log, *entry));
        current = forward;
      }
    }
    if (!current) {
      entry->ready = false;
      QY_TRY(made, make_set(conn, tx, query, log, *entry));
      if (!made) return false;
    }
    QY_CHECK(use(entry->rows));
    return true;
  });
  if (!result || !*result) {
    // A half-updated set is never used again.
    entry->ready = false;
    cache().drop(key);
  }
  return result;
}

unsigned whole_table_parts() {
  return std::min(kMaxParts, std::max(1U, std::thread::hardware_concurrency()));
}

namespace {
// Orders whose marks are kept at once, and marks kept per order.
constexpr size_t kMaxMarkedOrders = 64;
constexpr size_t kMaxMarksPerOrder = 256;

struct OrderMarks {
  std::string token;
  int64_t through = 0;
  std::map<int64_t, std::vector<SqlValue>> at;
};

struct MarkCache {
  std::mutex mutex;
  std::unordered_map<std::string, OrderMarks> by_key;
  int64_t found = 0;
};

MarkCache& mark_cache() {
  static MarkCache c;
  return c;
}
}  // namespace

std::optional<OrderMark> kept_order_mark(const std::string& key, const std::string& token, int64_t through,
                                         int64_t offset) {
  MarkCache& c = mark_cache();
  std::lock_guard lock(c.mutex);
  auto it = c.by_key.find(key);
  if (it == c.by_key.end() || it->second.token != token || it->second.through != through) return std::nullopt;
  auto at = it->second.at.upper_bound(offset);
  if (at == it->second.at.begin()) return std::nullopt;
  --at;
  ++c.found;
  return OrderMark{at->first, at->second};
}

void keep_order_marks(const std::string& key, const std::string& token, int64_t through,
                      const std::vector<OrderMark>& marks) {
  MarkCache& c = mark_cache();
  std::lock_guard lock(c.mutex);
  if (!c.by_key.contains(key) && c.by_key.size() >= kMaxMarkedOrders) c.by_key.clear();
  OrderMarks& kept = c.by_key[key];
  if (kept.token != token || kept.through != through || kept.at.size() + marks.size() > kMaxMarksPerOrder) {
    kept.at.clear();
    kept.token = token;
    kept.through = through;
  }
  for (const auto& m : marks) kept.at[m.position] = m.keys;
}

void forget_kept_row_sets() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.order.clear();
  c.by_key.clear();
  c.stats = {};
  std::lock_guard marks_lock(mark_cache().mutex);
  mark_cache().by_key.clear();
  mark_cache().found = 0;
}

KeptRowSetStats kept_row_set_stats() {
  KeptRowSetStats out;
  {
    std::lock_guard lock(cache().mutex);
    out = cache().stats;
  }
  std::lock_guard lock(mark_cache().mutex);
  out.marks_found = mark_cache().found;
  return out;
}

}  // namespace quillory
