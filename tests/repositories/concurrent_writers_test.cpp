// Several processes writing one library at once: the busy time-out orders them, so no write
// fails with "database is locked".
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "repositories/asset_repository.h"
#include "repositories/canvas_repository.h"
#include "repositories/library_database.h"
#include "repositories/sqlite_asset_repository.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;

constexpr int kWriters = 8;
constexpr int kRounds = 25;

// One writer process: every read-then-write operation in turn; the first error goes to `report`.
int run_writer(const fs::path& dir, int writer, const fs::path& report) {
  auto fail_with = [&](const std::string& what, const std::string& error) {
    std::ofstream(report) << what << ": " << error;
    return 1;
  };
  auto conn = open_library_database(dir);
  if (!conn) return fail_with("open library", conn.error().text());
  SqliteAssetRepository a(std::move(*conn));
  auto canvases = open_canvas_repository(dir);
  if (!canvases) return fail_with("open canvases", canvases.error().text());
  CanvasRepository& c = **canvases;
  const std::string mine = "w" + std::to_string(writer);
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = mine + "-" + std::to_string(round);
    AssetUpdatePatch patch;
    patch.name = tag;
    patch.metadata = Json{{"round", round}};
    if (auto r = a.update_asset("shared-" + std::to_string(round % 4), patch); !r)
      return fail_with("update_asset", r.error().text());
    if (auto r = a.update_assets_batch({{{"shared-0", "shared-1", mine}, patch}}); !r)
      return fail_with("update_assets_batch", r.error().text());
    Json node = {{"id", tag}, {"x", round}, {"y", writer}, {"width", 10}, {"height", 10}};
    if (auto r = a.upsert_canvas_nodes("default", {node}); !r)
      return fail_with("upsert_canvas_nodes", r.error().text());
    node["x"] = round + 1;
    if (auto r = c.update_canvas_nodes("default", {node}); !r)
      return fail_with("update_canvas_nodes", r.error().text());
    if (auto r = c.patch_canvas_nodes("default", {Json{{"id", tag}, {"y", writer + 1}}}); !r)
      return fail_with("patch_canvas_nodes", r.error().text());
    auto canvas = c.create_canvas({}, tag);
    if (!canvas) return fail_with("create_canvas", canvas.error().text());
    if (auto r = c.soft_delete_canvas((*canvas)["id"].get<std::string>()); !r)
      return fail_with("soft_delete_canvas", r.error().text());
  }
  return 0;
}

TEST(ConcurrentWriters, EightProcessesWriteWithoutBusyErrors) {
  testing::TempDir dir;
  {
    auto conn = open_library_database(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    auto repo = std::make_unique<SqliteAssetRepository>(std::move(*conn));
    JsonList seed;
    for (int k = 0; k < 4; ++k) seed.push_back(Json{{"id", "shared-" + std::to_string(k)}, {"type", "text"}});
    for (int w = 0; w < kWriters; ++w)
      seed.push_back(Json{{"id", "w" + std::to_string(w)}, {"type", "text"}});
    ASSERT_TRUE(repo->upsert_assets(seed));
  }
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run_writer(dir.path(), w, dir.path() / ("report-" + std::to_string(w))));
    children.push_back(pid);
  }
  // Bounded wait: a stuck writer is killed and counts as a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (size_t k = 0; k < children.size(); ++k) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(children[k], &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      ::kill(children[k], SIGKILL);
      ::waitpid(children[k], &status, 0);
      ADD_FAILURE() << "writer " << k << " did not finish";
      continue;
    }
    fs::path report = dir.path() / ("report-" + std::to_string(k));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer " << k << ": " << (fs::exists(report) ? testing::read_text(report) : "crashed");
  }
  auto conn = open_library_database(dir.path());
  ASSERT_TRUE(conn);
  SQLite::Statement count(conn->db(), "SELECT COUNT(*) FROM canvases WHERE deleted_at IS NOT NULL");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt64(), kWriters * kRounds);
}

}  // namespace
}  // namespace quillory
