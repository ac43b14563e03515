/*
 * Runs one background thread that takes library directories from a queue, indexes the queued rows
 * of each in batches and then rewrites its search text when that is due. Callers add a directory
 * and signal; the thread works with the state mutex released and retakes it to report idle. Its
 * connection stays open between requests and is replaced when another directory comes up. A
 * process-wide pointer under its own mutex leads notify_asset_search_keeper to the running keeper.
 */
#include "repositories/asset_search_keeper.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "repositories/library_database.h"
#include "repositories/asset_search_text.h"
#include "repositories/asset_query_aids.h"
#include "support/log.h"
#include "support/time.h"

namespace quillory {
namespace {

// Small batches keep each write transaction short, so the library's own writes wait little.
constexpr int64_t kBatchRows = 256;
// A search text that could not be written is tried again after this long.
constexpr int64_t kRetryWriteMs = 60'000;

// Set once by run(); request() and notify_asset_search_keeper() return early on it, so a library
// the keeper opens itself does not queue further work.
thread_local bool t_keeper_thread = false;

std::mutex& current_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Read and written only with current_mutex() held; null while no keeper is registered.
AssetSearchKeeper*& current_keeper() {
  static AssetSearchKeeper* keeper = nullptr;
  return keeper;
}

}  // namespace

// `mutex` guards `asked`, `busy` and `stopping`. `failed_at` belongs to the keeper thread alone,
// and `cancel` is atomic because a running build polls it without the mutex.
struct AssetSearchKeeper::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::filesystem::path> asked;
  bool busy = false;
  bool stopping = false;
  std::thread thread;
  std::atomic<bool> cancel{false};
  // When a write of the search text last failed, per library: not tried again for a while.
  std::map<std::filesystem::path, int64_t> failed_at;

  void keep_search_text(LibraryConnection& conn, const std::filesystem::path& dir) {
    // A write that failed at 100,000 ms is not tried again before 160,000 ms.
    if (auto it = failed_at.find(dir); it != failed_at.end() && steady_ms() - it->second < kRetryWriteMs) return;
    auto due = asset_search_text_due(conn);
    if (!due || !*due) return;
    auto built = build_asset_search_text(conn, &cancel);
    if (!built) {
      if (built.error().code() == ErrorCode::Cancelled) return;  // the keeper is stopping
      log_info("library", "search text not written: {}", built.error());
      failed_at[dir] = steady_ms();
      return;
    }
    failed_at.erase(dir);
  }

  void run() {
    t_keeper_thread = true;
    std::optional<LibraryConnection> conn;
    std::filesystem::path conn_dir;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !asked.empty(); });
      if (stopping) {
        // The process ends: the last connection to the library leaves no log behind.
        if (conn) conn->set_checkpoint_on_close(true);
        return;
      }
      std::filesystem::path dir = std::move(asked.front());
      asked.pop_front();
      busy = true;
      lock.unlock();
      if (!conn || conn_dir != dir) {
        // The old connection is closed first; if the new opening fails, `conn` stays empty and
        // this request ends without work.
        conn.reset();
        auto opened = open_library_database(dir);
        if (opened) {
          conn.emplace(std::move(*opened));
          conn_dir = dir;
        }
      }
      while (conn) {
        {
          std::lock_guard check(mutex);
          if (stopping) break;
        }
        auto done = catch_up_asset_search(*conn, kBatchRows);
        if (!done) {
          // Busy or gone: the next opening asks again.
          log_info("library", "keyword index catch-up stopped: {}", done.error());
          conn.reset();
          break;
        }
        if (*done == 0) break;
      }
      if (conn) keep_search_text(*conn, dir);
      lock.lock();
      busy = false;
      if (asked.empty()) idle.notify_all();
    }
  }
};

AssetSearchKeeper::AssetSearchKeeper() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  std::lock_guard lock(current_mutex());
  current_keeper() = this;
}

// Unregisters before stopping, so no new notification finds this keeper, and joins before `state_`
// is freed, since the thread uses it.
AssetSearchKeeper::~AssetSearchKeeper() {
  {
    std::lock_guard lock(current_mutex());
    if (current_keeper() == this) current_keeper() = nullptr;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cancel = true;
  state_->wake.notify_all();
  state_->thread.join();
}

void AssetSearchKeeper::request(const std::filesystem::path& data_dir) {
  if (t_keeper_thread) return;
  {
    std::lock_guard lock(state_->mutex);
    // A directory being worked on has already left the queue, so a request made meanwhile is
    // queued and gets another pass.
    for (const auto& dir : state_->asked)
      if (dir == data_dir) return;
    state_->asked.push_back(data_dir);
  }
  state_->wake.notify_one();
}

void AssetSearchKeeper::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->stopping || (!state_->busy && state_->asked.empty()); });
}

bool notify_asset_search_keeper(const std::filesystem::path& data_dir) {
  if (t_keeper_thread) return false;
  // Held through request(), so the destructor cannot get past unregistering while the keeper is in
  // use here.
  std::lock_guard lock(current_mutex());
  AssetSearchKeeper* keeper = current_keeper();
  if (!keeper) return false;
  keeper->request(data_dir);
  return true;
}

}  // namespace quillory
