/*
 * Gives the migrations their shared database and file helpers. A batch transaction takes the write
 * lock when it begins and undoes its work on destruction unless commit succeeded. Refused records
 * are logged as a parent row with one error row each. Backups go into folders named by prefix and
 * millisecond time, and pruning reads that time back from the name to decide which are oldest.
 */
#include "commands/migration/sql_support.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "media/file_names.h"
#include "repositories/legacy_files.h"
#include "repositories/sqlite_backup.h"
#include "support/files.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

// Changing this setting makes SQLite delete the connection's existing temporary tables, so it
// belongs before any are filled.
Status use_memory_statement_journals(LibraryConnection& conn) {
  return sqlite_try([&] { conn.exec("PRAGMA temp_store = MEMORY"); });
}

// IMMEDIATE takes the write lock here, so a competing writer shows up now and not halfway through
// the batch. SQLite does not nest BEGIN, so the connection must have no open transaction.
Result<BatchTransaction> BatchTransaction::begin(LibraryConnection& conn) {
  QY_CHECK(sqlite_try([&] { conn.exec("BEGIN IMMEDIATE"); }));
  return BatchTransaction(conn);
}

// The source is marked closed, so its destructor does nothing and only the new owner can roll
// back.
BatchTransaction::BatchTransaction(BatchTransaction&& other) noexcept
    : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

BatchTransaction::~BatchTransaction() {
  if (!open_) return;
  // Ignored: a failed rollback leaves nothing more to undo here.
  (void)sqlite_try([&] {
    // SQLite ends the transaction by itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(conn_->handle())) conn_->exec("ROLLBACK");
  });
}

Status BatchTransaction::commit() {
  // When COMMIT fails, `open_` stays true and the destructor still rolls back.
  QY_CHECK(sqlite_try([&] { conn_->exec("COMMIT"); }));
  open_ = false;
  return {};
}

Status record_import_error(LibraryConnection& conn, const ImportLog& log, const std::string& error_id,
                           const std::string& file_path, const std::string& reason) {
  return sqlite_try([&] {
    {
      // The parent row is offered at every refusal, but OR IGNORE keeps the one from the first.
      // Its total and status are therefore those passed with the first refusal.
      auto stmt = conn.cached(
          "INSERT OR IGNORE INTO import_logs (id, library_id, status, total_count, "
          "success_count, skipped_count, failed_count, started_at, finished_at) "
          "VALUES (?1, 'default', ?2, ?3, 0, 0, 0, ?4, NULL)");
      stmt->bind(1, log.id);
      stmt->bind(2, log.status);
      stmt->bind(3, log.total);
      stmt->bind(4, log.started_at);
      stmt->exec();
    }
    auto stmt = conn.cached(
        "INSERT INTO import_errors (id, import_log_id, file_path, reason, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    stmt->bind(1, error_id);
    stmt->bind(2, log.id);
    stmt->bind(3, file_path);
    stmt->bind(4, reason);
    stmt->bind(5, now_ms());
    stmt->exec();
  });
}

// The first key with an integer decides alone: `deletedAt` 0 with `deleted_at` 500 gives no
// deletion time.
std::optional<int64_t> record_deleted_at(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (const char* key : {"deletedAt", "deleted_at"}) {
    if (auto value = legacy::integer_member(record, key)) {
      if (*value > 0) return value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// False for a file that does not exist, which lets the backup pass over it without an error.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole rest of the name must be a number that fits: with prefix "reconcile_",
// "reconcile_1700" gives 1700, while "reconcile_17a" and "reconcile_" give nothing. Folders with
// other names are thus kept out of pruning.
std::optional<int64_t> backup_stamp(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<fs::path> backup_legacy_library(const fs::path& data_dir, std::string_view prefix,
                                       bool with_database) {
  // Two backups with the same prefix in one millisecond share this folder, hence the removal of an
  // old target and the overwriting copy below.
  fs::path folder = data_dir / legacy::kJsonBackupsDirName / fmt::format("{}{}", prefix, now_ms());
  QY_CHECK(create_dirs(folder));
  if (with_database) {
    fs::path db = library_database_path(data_dir);
    if (metadata_readable(db)) {
      fs::path target = folder / kLibraryDatabaseFileName;
      std::error_code ec;
      fs::remove(target, ec);  // a backup taken in the same millisecond
      QY_CHECK(backup_database_online(db, target));
    }
  }
  for (const fs::path& source : {legacy::items_file_path(data_dir), legacy::folders_file_path(data_dir),
                                 legacy::canvas_file_path(data_dir)}) {
    if (!metadata_readable(source)) continue;
    fs::path name = source.filename();
    if (name.empty()) name = "data.json";
    std::error_code ec;
    fs::copy_file(source, folder / name, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  return folder;
}

Status prune_backups(const fs::path& data_dir, std::string_view prefix, size_t keep) {
  fs::path root = data_dir / legacy::kJsonBackupsDirName;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A missing backup folder is reported as an error, so pruning belongs after a backup has created
  // it.
  if (ec) return fail(Error::io(ec.value()));
  std::vector<std::pair<int64_t, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::io(ec.value()));
    if (!it->is_directory(ec)) continue;
    if (auto stamp = backup_stamp(it->path().filename().native(), prefix)) {
      found.emplace_back(*stamp, it->path());
    }
  }
  if (found.size() <= keep) return {};
  // Newest first, compared as numbers: as text, "999" would sort after "1000".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // With 7 folders and `keep` 5, indexes 5 and 6 go, the two oldest. The first removal that fails
  // ends the pruning.
  for (size_t i = keep; i < found.size(); ++i) {
    fs::remove_all(found[i].second, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  return {};
}

}  // namespace quillory::migration
