// A data folder that cannot be written: the start succeeds, the library reads as it is, and
// writes fail with a text that says why.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "commands/migration/startup_migration.h"
#include "main/application.h"
#include "main/command_registry.h"
#include "migration/migration_fixtures.h"
#include "platform/credential_store.h"
#include "repositories/asset_repository.h"
#include "repositories/asset_search_keeper.h"
#include "repositories/sqlite_asset_repository.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

constexpr uid_t kNobody = 65534;

// The two ways a folder refuses writes: its permission bits (EACCES) or a read-only mount, which
// refuses root too and refuses even the removal of a file that is not there (EROFS).
enum class NoWrites { PermissionBits, ReadOnlyMount };

void PrintTo(NoWrites how, std::ostream* os) {
  *os << (how == NoWrites::PermissionBits ? "by permission bits" : "on a read-only mount");
}

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In this (child) process only: `folder` bound read-only over itself in a mount namespace of its
// own, in a user namespace of its own when not root. Empty when done, else why not.
std::string bind_read_only(const fs::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no mount namespace";
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
      return "no user namespace map";
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no private mounts";
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind mount";
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return "no read-only remount";
  return {};
}

constexpr std::string_view kSkipped = "skipped: ";

// Runs `body` in a child process that cannot write `folder`: by permission bits (made read-only
// for the time; root writes through them, so as root the child drops to an unprivileged user) or
// through a read-only bind. The child's report comes back through a pipe; an empty report means
// every check held, one led by kSkipped that this system cannot make the folder read-only so.
std::string run_without_write_access(const fs::path& root, const fs::path& folder, NoWrites how,
                                     const std::function<std::string()>& body) {
  if (how == NoWrites::PermissionBits) {
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file())
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (how == NoWrites::ReadOnlyMount) {
      if (std::string why = bind_read_only(folder); !why.empty()) report = std::string(kSkipped) + why;
    } else if (::geteuid() == 0 &&
               (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      report = "could not drop root";
    }
    if (report.empty()) report = folder_accepts_writes(folder) ? "the folder still accepts writes" : body();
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

class ReadOnlyFolder : public ::testing::TestWithParam<NoWrites> {};

TEST_P(ReadOnlyFolder, TheLibraryReadsAndWritesSayWhy) {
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
      // The application's last connection closes the log away as the process ends.
      open_library_or_die(dir).set_checkpoint_on_close(true);
      ASSERT_FALSE(fs::exists(dir / "library.db-shm"));
    }
    std::string report = run_without_write_access(root.path(), dir, GetParam(),
                                                  [&] { return check_library_reads(dir, expected); });
    if (report.starts_with(kSkipped)) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }
}

// One call as the pages make it, on an application over `dir`; the reply within 30 s.
CommandReply page_call(Application& app, const std::string& name, const Json& args = Json::object()) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::atomic<int>>(0);
  if (!app.dispatch(Invocation{name, args, "main"}, [promise, once](CommandReply reply) {
        if (once->fetch_add(1) == 0) promise->set_value(std::move(reply));
      }))
    return fail("no command " + name);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return fail("no reply to " + name);
  return future.get();
}

std::unique_ptr<Application> application_over(const fs::path& dir, RecordingShell& shell) {
  ApplicationOptions options;
  options.data_dir = dir;
  options.shell = &shell;
  options.credentials = platform::make_memory_credential_store();
  options.workers = 2;
  options.commands = &application_command_table();
  return std::make_unique<Application>(std::move(options));
}

// What the page asks for at its start, on a library it may not write: the items show, and a
// write says why it fails.
std::string check_page_start(const fs::path& dir) {
  RecordingShell shell;
  // As in the running application, the search keeper is awake.
  AssetSearchKeeper keeper;
  auto app = application_over(dir, shell);
  auto mode = page_call(*app, "ensure_sqlite_asset_library");
  if (!mode) return "start: " + mode.error().text();
  if ((*mode).value("mode", "") != "sqlite") return "start: " + dump_json(*mode);
  const Json first = {{"folder_id", "all"}, {"sort", "created_at_desc"}};
  Json page = first;
  page["offset"] = 0;
  page["limit"] = 100;
  auto count = page_call(*app, "get_asset_count", {{"options", first}});
  if (!count) return "count: " + count.error().text();
  if (*count != 300) return "count: " + dump_json(*count);
  auto listed = page_call(*app, "list_assets", {{"options", page}});
  if (!listed) return "list: " + listed.error().text();
  if (!listed->is_array() || listed->size() != 100) return "list: " + std::to_string(listed->size());
  auto found = page_call(*app, "get_asset_count", {{"options", {{"keyword", "text 29"}}}});
  if (!found) return "search: " + found.error().text();
  if (*found != 11) return "search: " + dump_json(*found);  // 29 and 290 to 299
  for (const char* name :
       {"get_folder_asset_counts", "list_folders", "get_tag_asset_counts", "get_glimra_analysis_counts"}) {
    auto r = page_call(*app, name, Json::object());
    if (!r) return std::string(name) + ": " + r.error().text();
  }
  auto written =
      page_call(*app, "upsert_assets", {{"assets", Json::array({Json{{"id", "new"}, {"type", "text"}}})}});
  if (written) return "a write went through";
  if (!written.error().text().starts_with(kReadOnlyLibraryText)) return "write: " + written.error().text();
  return {};
}

TEST_P(ReadOnlyFolder, ThePagesStartShowsTheLibrary) {
  TempDir root;
  const fs::path dir = root / "data";
  fs::create_directories(dir);
  {
    RecordingShell shell;
    auto app = application_over(dir, shell);
    ASSERT_TRUE(page_call(*app, "ensure_sqlite_asset_library"));
    Json assets = Json::array();
    for (int i = 0; i < 300; ++i)
      assets.push_back({{"id", "item-" + std::to_string(i)},
                        {"type", "text"},
                        {"content", "text " + std::to_string(i)},
                        {"createdAt", 1000 + i}});
    auto stored = page_call(*app, "upsert_assets", {{"assets", assets}});
    ASSERT_TRUE(stored) << stored.error();
  }
  std::string report =
      run_without_write_access(root.path(), dir, GetParam(), [&] { return check_page_start(dir); });
  if (report.starts_with(kSkipped)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlyFolder,
                         ::testing::Values(NoWrites::PermissionBits, NoWrites::ReadOnlyMount),
                         [](const ::testing::TestParamInfo<NoWrites>& info) {
                           return info.param == NoWrites::PermissionBits ? "PermissionBits" : "ReadOnlyMount";
                         });

}  // namespace
}  // namespace quillory::migration
