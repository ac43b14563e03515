#pragma once
// One open connection to library.db, its statement cache and `sqlite_try`, which turns
// SQLiteCpp's exceptions into error values. Opening a library (settings, backup, schema) is
// library_database.h; the schema steps (library_schema.h) build on this unit only.
//
// SQLiteCpp throws SQLite::Exception; `sqlite_try` turns that into an error value carrying
// SQLite's own text. A connection belongs to one thread at a time. Drop every statement before
// its connection.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace quillory {

inline constexpr int kLibraryBusyTimeoutMs = 5000;

class StatementCache;

// A statement taken from a connection's cache; it goes back (reset, bindings cleared) when
// dropped. Use like a pointer: stmt->bind(1, x); stmt->executeStep().
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  SQLite::Statement* operator->() { return statement_.get(); }
  SQLite::Statement& operator*() { return *statement_; }
  const SQLite::Statement& get() const { return *statement_; }

 private:
  friend class LibraryConnection;
  CachedStatement(std::string sql, std::unique_ptr<SQLite::Statement> statement, StatementCache* cache);
  std::string sql_;
  std::unique_ptr<SQLite::Statement> statement_;
  StatementCache* cache_ = nullptr;
};

// One open connection to library.db. Movable; closes on destruction.
class LibraryConnection {
 public:
  static constexpr size_t kStatementCacheCapacity = 16;

  LibraryConnection(LibraryConnection&& other) noexcept;
  LibraryConnection& operator=(LibraryConnection&& other) noexcept;
  LibraryConnection(const LibraryConnection&) = delete;
  LibraryConnection& operator=(const LibraryConnection&) = delete;
  ~LibraryConnection();

  SQLite::Database& db() { return *db_; }
  sqlite3* handle() const { return db_->getHandle(); }
  const std::filesystem::path& path() const { return path_; }
  // Opened read-only because its folder cannot be written.
  bool read_only() const { return read_only_; }

  // A prepared statement for `sql` from the 16-entry cache, ready to bind. Throws
  // SQLite::Exception when the SQL does not prepare.
  CachedStatement cached(const std::string& sql);
  // Runs one or more statements without result rows. Throws SQLite::Exception.
  void exec(const std::string& sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;
  // Whether closing this connection, when no other holds the file, copies the log into the file
  // and removes it. Command connections leave it to the log's own automatic checkpoints (each
  // close would otherwise sync twice and delete the log); the last connection of a process
  // that ends turns it back on.
  void set_checkpoint_on_close(bool on);
  bool checkpoints_on_close() const { return checkpoint_on_close_; }

  // Called with the connection in place of closing it (once): library_database.h keeps idle
  // connections, with their prepared statements, for the next command on the same file.
  using Recycler = std::function<void(LibraryConnection&&)>;
  void set_recycler(Recycler recycler) { recycler_ = std::move(recycler); }
  // Whether no transaction is open on it.
  bool in_autocommit() const;

  // Wraps an already open handle (takes ownership). Used by open_library_database and tests.
  static LibraryConnection adopt(std::unique_ptr<SQLite::Database> db, std::filesystem::path path,
                                 bool read_only = false);

 private:
  LibraryConnection() = default;
  std::unique_ptr<StatementCache> cache_;  // destroyed before db_
  std::unique_ptr<SQLite::Database> db_;
  std::filesystem::path path_;
  bool read_only_ = false;
  bool checkpoint_on_close_ = false;
  Recycler recycler_;
};

// What a write to a library opened read-only (or any write SQLite refuses as read-only) fails
// with, followed by ": " and SQLite's own text.
inline constexpr const char* kReadOnlyLibraryText =
    "the library is read-only because its file or folder cannot be written";

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn`, turning a thrown exception into its error text. `fn` may return void (-> Status),
// a Result (passed through) or a plain value T (-> Result<T>).
namespace detail {
// SQLite's text, led by kReadOnlyLibraryText when SQLite refused a write as read-only; coded Busy
// for a lock (busy or locked), else Sqlite with the extended result code.
Error sqlite_error_text(const std::exception& e);
}  // namespace detail

template <class F>
auto sqlite_try(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
      return Status{};
    } catch (const std::exception& e) {
      return Status(fail(detail::sqlite_error_text(e)));
    }
  } else if constexpr (detail::is_result<R>::value) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return R(fail(detail::sqlite_error_text(e)));
    }
  } else {
    try {
      return Result<R>(fn());
    } catch (const std::exception& e) {
      return Result<R>(fail(detail::sqlite_error_text(e)));
    }
  }
}

// Whether the schema holds an object (table, index, trigger) of that name.
Result<bool> schema_object_exists(LibraryConnection& conn, const char* name);

// Runs `batch` (a table with the triggers that keep it, and its first contents) in one write
// transaction unless `table` exists, so the table exists only together with its triggers,
// whichever process opens the file first.
Status create_schema_once(LibraryConnection& conn, const char* table, const char* batch);

}  // namespace quillory
