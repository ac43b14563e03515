/*
 * Opens both files through the plain SQLite C interface, runs one backup object from source to
 * target and closes both handles on each way out. Error text is copied before the handles close,
 * because the message belongs to the handle. Success needs both a finished copy and a clean finish
 * call.
 */
#include "repositories/sqlite_backup.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "repositories/library_database.h"

namespace quillory {
namespace fs = std::filesystem;

Status backup_database_online(const fs::path& source, const fs::path& target) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    if (src) sqlite3_close_v2(src);
    if (dst) sqlite3_close_v2(dst);
  };
  // Without the create flag a missing source is an error, not a new empty database.
  int rc = sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = src ? sqlite3_errmsg(src) : sqlite3_errstr(rc);
    close_both();
    return fail(message);
  }
  sqlite3_busy_timeout(src, kLibraryBusyTimeoutMs);
  rc = sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc);
    close_both();
    return fail(message);
  }
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) {
    std::string message = sqlite3_errmsg(dst);
    close_both();
    return fail(message);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLibraryBusyTimeoutMs);
  for (;;) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    bool waiting = rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_OK;
    if (!waiting || std::chrono::steady_clock::now() > deadline) break;
    if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Finishing reports no error after a merely busy or locked step, so a copy that ran out of time
  // shows only in the saved step code.
  int step_rc = rc;
  rc = sqlite3_backup_finish(backup);
  if (step_rc != SQLITE_DONE || rc != SQLITE_OK) {
    std::string message = rc != SQLITE_OK ? sqlite3_errmsg(dst) : sqlite3_errstr(step_rc);
    close_both();
    return fail(message);
  }
  close_both();
  return {};
}

}  // namespace quillory
