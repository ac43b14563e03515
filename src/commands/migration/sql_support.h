#pragma once
// Transaction, savepoint and import-log helpers shared by the migrations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::migration {

// Rows of a migration are written in transactions of at most this many statements.
inline constexpr size_t kBatchSize = 100;

// Keeps the journals of the per-record savepoints in memory; on disk they cost a temporary file
// write per changed page of every record.
Status use_memory_statement_journals(LibraryConnection& conn);

// A deferred transaction that rolls back unless committed.
class BatchTransaction {
 public:
  static Result<BatchTransaction> begin(LibraryConnection& conn);
  BatchTransaction(BatchTransaction&& other) noexcept;
  BatchTransaction& operator=(BatchTransaction&&) = delete;
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;
  ~BatchTransaction();
  Status commit();

 private:
  explicit BatchTransaction(LibraryConnection& conn) : conn_(&conn) {}
  LibraryConnection* conn_;
  bool open_ = true;
};

// Runs `write` inside a savepoint. The outer error is a failure of the savepoint itself; the
// inner one is `write`'s, after everything it wrote has been undone (the surrounding
// transaction stays usable).
// (The two statements of every record are prepared once per connection.)
template <class F>
Result<Status> within_savepoint(LibraryConnection& conn, F&& write) {
  QY_CHECK(sqlite_try([&] { conn.cached("SAVEPOINT migration_item")->exec(); }));
  Status written = write();
  if (!written) {
    QY_CHECK(sqlite_try([&] {
      conn.exec("ROLLBACK TO migration_item");
      conn.cached("RELEASE migration_item")->exec();
    }));
    return written;
  }
  QY_CHECK(sqlite_try([&] { conn.cached("RELEASE migration_item")->exec(); }));
  return Status{};
}

// One run's log of refused records: an `import_logs` row created at the first refusal and one
// `import_errors` row per refusal.
struct ImportLog {
  std::string id;      // "migration-error-<start>"
  std::string status;  // the log row's status
  int64_t total = 0;   // records offered
  int64_t started_at = 0;
};

Status record_import_error(LibraryConnection& conn, const ImportLog& log, const std::string& error_id,
                           const std::string& file_path, const std::string& reason);

// The deletion time a legacy record carries: `deletedAt` when it is an integer (a value of 0 or
// less means live), else `deleted_at` the same way.
std::optional<int64_t> record_deleted_at(const Json& record);

// Copies the three legacy files and, when `with_database`, library.db (online backup, so the
// copy is one consistent state) into <data_dir>/json_backups/<prefix><ms>. Returns the folder.
Result<std::filesystem::path> backup_legacy_library(const std::filesystem::path& data_dir,
                                                    std::string_view prefix, bool with_database);

// Removes all but the newest `keep` folders named <prefix><ms> in json_backups.
Status prune_backups(const std::filesystem::path& data_dir, std::string_view prefix, size_t keep);

}  // namespace quillory::migration
