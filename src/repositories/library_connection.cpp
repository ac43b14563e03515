/*
 * Does the work behind an open SQLite connection: lending out prepared statements, moving and
 * closing the connection, and turning exceptions into error values. A statement leaves the cache's
 * list while in use and comes back when its CachedStatement is dropped, so the cache must outlive
 * what it has lent. Closing first offers the connection to its recycler, if one is set; whatever
 * is still held after that is closed, statements before database. The schema helpers at the end
 * use the same cache.
 */
#include "repositories/library_connection.h"

#include <fmt/format.h>

namespace quillory {

// ---- Statement cache -------------------------------------------------------------------

class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db) : db_(&db) {}

  // Takes the entry off the list, so two users of the same SQL at once hold two separate
  // statements. Without a match it prepares a new one, which throws when the SQL does not compile.
  std::unique_ptr<SQLite::Statement> take(const std::string& sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        auto stmt = std::move(it->second);
        entries_.erase(it);
        return stmt;
      }
    }
    return std::make_unique<SQLite::Statement>(*db_, sql);
  }

  void give_back(std::string sql, std::unique_ptr<SQLite::Statement> stmt) noexcept {
    // A reset repeats the error of a failed step. tryReset returns it as a code, where a throw at
    // this point, outside the try block, would end the program.
    stmt->tryReset();
    try {
      stmt->clearBindings();
      // The newest goes in front and the loop drops from the back, so a 17th entry pushes out the
      // oldest.
      entries_.emplace_front(std::move(sql), std::move(stmt));
      while (entries_.size() > LibraryConnection::kStatementCacheCapacity) entries_.pop_back();
    } catch (...) {
      // Out of memory: the statement is simply finalised.
    }
  }

 private:
  SQLite::Database* db_;
  std::list<std::pair<std::string, std::unique_ptr<SQLite::Statement>>> entries_;  // newest first
};

CachedStatement::CachedStatement(std::string sql, std::unique_ptr<SQLite::Statement> statement,
                                 StatementCache* cache)
    : sql_(std::move(sql)), statement_(std::move(statement)), cache_(cache) {}

// The source's cache_ becomes null, so its destructor gives nothing back.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : sql_(std::move(other.sql_)),
      statement_(std::move(other.statement_)),
      cache_(std::exchange(other.cache_, nullptr)) {}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far returns to its own cache before the members are overwritten.
    if (cache_ && statement_) cache_->give_back(std::move(sql_), std::move(statement_));
    sql_ = std::move(other.sql_);
    statement_ = std::move(other.statement_);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

CachedStatement::~CachedStatement() {
  if (cache_ && statement_) cache_->give_back(std::move(sql_), std::move(statement_));
}

// ---- Connection ----------------------------------------------------------------------------

LibraryConnection::LibraryConnection(LibraryConnection&& other) noexcept
    : cache_(std::move(other.cache_)),
      db_(std::move(other.db_)),
      path_(std::move(other.path_)),
      read_only_(other.read_only_),
      checkpoint_on_close_(other.checkpoint_on_close_),
      recycler_(std::exchange(other.recycler_, nullptr)) {}

LibraryConnection& LibraryConnection::operator=(LibraryConnection&& other) noexcept {
  if (this != &other) {
    // Statements go before their database. The connection held so far is closed here without being
    // offered to its recycler.
    cache_.reset();
    db_.reset();
    cache_ = std::move(other.cache_);
    db_ = std::move(other.db_);
    path_ = std::move(other.path_);
    read_only_ = other.read_only_;
    checkpoint_on_close_ = other.checkpoint_on_close_;
    recycler_ = std::exchange(other.recycler_, nullptr);
  }
  return *this;
}

LibraryConnection::~LibraryConnection() {
  if (recycler_ && db_) {
    // Cleared before the call, so the connection handed on carries no recycler and cannot come
    // round again. A recycler may leave it unmoved; it is then closed below.
    Recycler recycler = std::exchange(recycler_, nullptr);
    try {
      recycler(std::move(*this));
    } catch (...) {
      // Not kept: closed below.
    }
  }
  // Cached statements are finalised before the connection closes.
  cache_.reset();
  db_.reset();
}

LibraryConnection LibraryConnection::adopt(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                                           bool read_only) {
  LibraryConnection conn;
  // Built while `db` still owns the database. The cache keeps the address of the database object,
  // which stays the same when the unique_ptr moves.
  conn.cache_ = std::make_unique<StatementCache>(*db);
  conn.db_ = std::move(db);
  conn.path_ = std::move(path);
  conn.read_only_ = read_only;
  return conn;
}

CachedStatement LibraryConnection::cached(const std::string& sql) {
  auto stmt = cache_->take(sql);
  return CachedStatement(sql, std::move(stmt), cache_.get());
}

void LibraryConnection::exec(const std::string& sql) {
  db_->exec(sql);
}

int64_t LibraryConnection::changes() const {
  return sqlite3_changes64(db_->getHandle());
}

void LibraryConnection::set_checkpoint_on_close(bool on) {
  // SQLite's switch is the negative one, so turning checkpoints on passes 0.
  sqlite3_db_config(db_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
  checkpoint_on_close_ = on;
}

bool LibraryConnection::in_autocommit() const {
  return sqlite3_get_autocommit(db_->getHandle()) != 0;
}

Error detail::sqlite_error_text(const std::exception& e) {
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  if (!sqlite) return Error::failed(e.what());
  const int extended = sqlite->getExtendedErrorCode();
  // The low byte of an extended code is the primary one: 1032 & 0xff is 8, SQLITE_READONLY.
  if ((extended & 0xff) == SQLITE_READONLY)
    return Error::sqlite(extended, fmt::format("{}: {}", kReadOnlyLibraryText, e.what()));
  return Error::sqlite(extended, e.what());
}

Result<bool> schema_object_exists(LibraryConnection& conn, const char* name) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
    stmt->bind(1, name);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() > 0;
  });
}

Status create_schema_once(LibraryConnection& conn, const char* table, const char* batch) {
  QY_TRY(present, schema_object_exists(conn, table));
  if (present) return {};
  return sqlite_try([&] {
    // Takes the write lock at once, so the second look below stays true until COMMIT. It fails
    // inside an open transaction, and being outside the inner try it then causes no rollback.
    conn.exec("BEGIN IMMEDIATE");
    try {
      // Another process may have made it between the look and the lock.
      bool made_meanwhile = false;
      {
        auto again = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
        again->bind(1, table);
        again->executeStep();
        made_meanwhile = again->getColumn(0).getInt64() > 0;
      }
      if (!made_meanwhile) conn.exec(batch);
      conn.exec("COMMIT");
    } catch (...) {
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
        // SQLite may have ended the transaction itself.
      }
      throw;
    }
  });
}

}  // namespace quillory
