#include "repositories/asset_row_sets.h"

#include <sqlite3.h>

#include <bit>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// A read transaction for the whole use, so the set and what reads it share one snapshot.
class ReadTransaction {
 public:
  explicit ReadTransaction(LibraryConnection& conn) : conn_(conn) {
    if (sqlite3_get_autocommit(conn_.handle()) == 0) return;  // the caller's transaction
    conn_.exec("BEGIN");
    open_ = true;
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

// False when the rowids run past what a set keeps.
Result<bool> make_set(LibraryConnection& conn, const RowSetQuery& q, const LogState& log, Entry& e) {
  return sqlite_try([&]() -> Result<bool> {
    KeptRows rows;
    QY_TRY(statement, q.rows());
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
  if (query.reads_table && !entry->ready) QY_CHECK(map_library_file(conn));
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
      QY_TRY(made, make_set(conn, query, log, *entry));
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

Status map_library_file(LibraryConnection& conn) {
  return sqlite_try([&] { conn.exec("PRAGMA mmap_size = 2147418112"); });
}

void forget_kept_row_sets() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.order.clear();
  c.by_key.clear();
  c.stats = {};
}

KeptRowSetStats kept_row_set_stats() {
  std::lock_guard lock(cache().mutex);
  return cache().stats;
}

}  // namespace quillory
