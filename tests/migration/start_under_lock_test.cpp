// A start while another process holds the library's lock: the start fails for now, and it does
// not move the library out of the database.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/migration/migration_status.h"
#include "migration/migration_fixtures.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// A second process that holds an exclusive transaction on the database until released.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& db) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      sqlite3* conn = nullptr;
      char ok = 'n';
      if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_exec(conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
        ok = 'y';
      (void)!::write(up[1], &ok, 1);
      // Held until the test says so, or for two minutes at most.
      pollfd wait{down[0], POLLIN, 0};
      ::poll(&wait, 1, 120'000);
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(conn);
      ::_exit(ok == 'y' ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_fd_ = down[1];
    pollfd ready{up[0], POLLIN, 0};
    char ok = 'n';
    if (::poll(&ready, 1, 30'000) == 1) (void)!::read(up[0], &ok, 1);
    ::close(up[0]);
    locked_ = ok == 'y';
  }
  ~LockHolder() { release(); }

  bool locked() const { return locked_; }

  void release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

TEST(StartUnderLock, ALockHeldAcrossAStartKeepsTheLibraryInTheDatabase) {
  TestApp app;
  write_items(app.data_dir(), legacy_items(3));
  auto first = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ((*first)["mode"], "sqlite");

  // The next start is another process's first open of the file.
  forget_opened_library_databases();
  LockHolder holder(app.data_dir() / "library.db");
  ASSERT_TRUE(holder.locked());

  auto failed = app.call("ensure_sqlite_asset_library");
  ASSERT_FALSE(failed) << "the start cannot finish while the lock is held";
  EXPECT_NE(failed.error().text().find("database is locked"), std::string::npos) << failed.error().text();
  // A lock passes: the page does not answer it with a rollback (the library model's tests), so
  // nothing forced the mode.
  EXPECT_FALSE(mode_file_exists(app.data_dir()));

  holder.release();
  auto next = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)["mode"], "sqlite");
  EXPECT_EQ((*next)["jsonModeForced"], false);
  auto count = app.call("get_asset_count", Json{{"options", Json::object()}});
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 3);
}

TEST(StartUnderLock, PassingFailuresAreToldApartFromDamage) {
  // The kind decides, never the words: a plain failure that reads like a lock is no lock.
  const std::pair<Error, bool> cases[] = {
      {Error::sqlite(SQLITE_BUSY, "database is locked"), true},
      {Error::sqlite(SQLITE_LOCKED, "database table is locked"), true},
      {Error::sqlite(SQLITE_FULL, "database or disk is full"), true},
      {Error::io(ENOSPC), true},
      {Error::io(EDQUOT), true},
      {Error::sqlite(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database"), true},
      {Error::io(EROFS), true},
      {Error::io(EACCES), true},
      {Error::sqlite(SQLITE_CANTOPEN, "unable to open database file"), true},
      {Error::sqlite(SQLITE_IOERR_READ, "disk I/O error"), true},
      {Error::sqlite(SQLITE_NOTADB, "file is not a database"), false},
      {Error::sqlite(SQLITE_CORRUPT, "database disk image is malformed"), false},
      {Error::sqlite(SQLITE_ERROR, "no such table: assets"), false},
      {Error::io(ENOENT), false},
      {Error::failed("database is locked"), false},
  };
  for (const auto& [error, passing] : cases) EXPECT_EQ(is_passing_database_error(error), passing) << error;
}

}  // namespace
}  // namespace quillory::migration
