// A data folder that cannot be written: the start succeeds, the library reads as it is, and
// writes fail with a text that says why.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "commands/migration/startup_migration.h"
#include "migration/migration_fixtures.h"
#include "repositories/asset_repository.h"
#include "repositories/sqlite_asset_repository.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that cannot write `folder` (made read-only for the time): root
// writes through any permission bits, so as root the child drops to an unprivileged user. The
// child's report comes back through a pipe; an empty report means every check held.
std::string run_without_write_access(const fs::path& root, const fs::path& folder,
                                     const std::function<std::string()>& body) {
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file())
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      report = "could not drop root";
    else if (folder_accepts_writes(folder))
      report = "the folder still accepts writes";
    else
      report = body();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 1000) == 1) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      report += " (the child did not finish)";
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  if (!WIFEXITED(status)) report += " (the child crashed)";
  return report;
}

std::string check_library_reads(const fs::path& dir, int64_t expected) {
  auto started = ensure_sqlite_asset_library(dir);
  if (!started) return "start: " + started.error().text();
  if (started->mode != "sqlite") return "start chose the mode " + started->mode;
  auto repo = open_asset_repository(dir);
  if (!repo) return "open: " + repo.error().text();
  auto count = (*repo)->count_assets({});
  if (!count) return "count: " + count.error().text();
  if (*count != expected) return "count " + std::to_string(*count);
  auto listed = (*repo)->list_assets({});
  if (!listed) return "list: " + listed.error().text();
  if (static_cast<int64_t>(listed->size()) != expected) return "listed " + std::to_string(listed->size());
  auto written = (*repo)->upsert_assets({Json{{"id", "new"}, {"type", "text"}}});
  if (written) return "a write went through";
  if (!written.error().text().starts_with(std::string(kReadOnlyLibraryText) +
                                   ": attempt to write a readonly database"))
    return "write failed with: " + written.error().text();
  return {};
}

TEST(ReadOnlyFolder, TheLibraryReadsAndWritesSayWhy) {
  for (bool log_held_open : {false, true}) {
    SCOPED_TRACE(log_held_open ? "a writer elsewhere keeps the log open" : "after a clean close");
    TempDir root;
    fs::path dir = root / "data";
    fs::create_directories(dir);
    write_items(dir, legacy_items(3));
    auto first = ensure_sqlite_asset_library(dir);
    ASSERT_TRUE(first) << first.error().text();
    int64_t expected = 3;
    std::optional<LibraryConnection> writer;
    if (log_held_open) {
      // The last row sits in the write-ahead log only: the reader must see it there.
      writer.emplace(open_library_or_die(dir));
      writer->exec("PRAGMA wal_autocheckpoint = 0");
      SqliteAssetRepository repo(open_library_or_die(dir));
      ASSERT_TRUE(repo.upsert_assets({Json{{"id", "in-log"}, {"type", "text"}}}));
      expected = 4;
      ASSERT_TRUE(fs::exists(dir / "library.db-wal"));
    } else {
      ASSERT_FALSE(fs::exists(dir / "library.db-shm"));
    }
    std::string report =
        run_without_write_access(root.path(), dir, [&] { return check_library_reads(dir, expected); });
    EXPECT_EQ(report, "");
  }
}

}  // namespace
}  // namespace quillory::migration
