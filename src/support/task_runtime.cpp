/*
 * Runs short tasks on a fixed set of worker threads that share one asio io_context, and waiting
 * jobs on a second pool that grows on demand up to a limit. Timers expire through the same
 * io_context, so their callbacks take worker time. Both thread loops catch and log what a job
 * throws, so a failed job does not end its thread. Shutdown runs once: the workers are stopped and
 * joined first, then the blocking pool.
 */
#include "support/task_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "support/log.h"

namespace quillory {

namespace {

// Threads start on demand and retire after a quiet spell, so long waits (downloads, child
// processes) never starve short jobs.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}
  ~BlockingPool() { shutdown(); }

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    // A job posted after shutdown is destroyed without running; when it came from
    // TaskRuntime::blocking, its promise dies with it and the future reports broken_promise.
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      queue_.clear();
      // The handles are taken under the lock but joined after it is released, because a thread in
      // run() needs the mutex to see stopping_ and exit.
      threads.swap(threads_);
      for (auto& t : retired_) threads.push_back(std::move(t));
      retired_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      if (!woke) {
        // Retire: move our own handle aside so it is joined at shutdown.
        auto self = std::this_thread::get_id();
        auto it = std::find_if(threads_.begin(), threads_.end(), [&](auto& t) { return t.get_id() == self; });
        if (it != threads_.end() && threads_.size() > 1) {
          retired_.push_back(std::move(*it));
          threads_.erase(it);
          return;
        }
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while the job runs, so other threads can take work and the job itself may post
      // more.
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log_line("runtime", std::string("blocking job failed: ") + e.what());
      } catch (...) {
        log_line("runtime", "blocking job failed");
      }
      lock.lock();
    }
  }

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct TaskRuntime::Impl {
  asio::io_context io;
  // Without the guard, run() would return as soon as no work was left and the workers would end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  BlockingPool blocking;
  std::once_flag stopped;

  Impl(unsigned n, unsigned max_blocking) : blocking(max_blocking) {
    for (unsigned i = 0; i < n; ++i)
      workers.emplace_back([this] {
        // An exception from a task leaves io.run(), which may be entered again without a restart;
        // a normal return means the context was stopped.
        while (true) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            log_line("runtime", std::string("task failed: ") + e.what());
          } catch (...) {
            log_line("runtime", "task failed");
          }
        }
      });
  }
};

TaskRuntime::TaskRuntime(unsigned workers, unsigned max_blocking_threads) {
  // hardware_concurrency() may report 0, which the clamp turns into 2.
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  impl_ = std::make_unique<Impl>(workers, max_blocking_threads);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void TaskRuntime::spawn_blocking(std::function<void()> job) { impl_->blocking.post(std::move(job)); }

void TaskRuntime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The handler holds the timer, since destroying it would cancel the wait; a cancelled wait
  // arrives with an error code and skips fn.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void TaskRuntime::shutdown() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    // stop() abandons queued tasks, where resetting the guard alone would let the workers drain
    // the queue first.
    impl_->io.stop();
    for (auto& t : impl_->workers)
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
      }
    impl_->blocking.shutdown();
  });
}

}  // namespace quillory
