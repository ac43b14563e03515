#pragma once
// Worker pool for asynchronous command tasks plus a separate, growable blocking pool for work
// that waits (network, child processes, long file jobs). Blocking work never runs on a worker.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/result.h"

namespace quillory {

class TaskRuntime {
 public:
  explicit TaskRuntime(unsigned workers = 0, unsigned max_blocking_threads = 512);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs a short task on a worker thread.
  void spawn(std::function<void()> task);

  // Runs blocking work on the blocking pool (a new thread is started when all are busy).
  void spawn_blocking(std::function<void()> job);

  // Runs `job` on the blocking pool; the future carries its result, or a failure text when the
  // job threw ("{what}").
  template <class T>
  std::future<Result<T>> blocking(std::function<Result<T>()> job) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    spawn_blocking([promise, job = std::move(job)]() mutable {
      try {
        promise->set_value(job());
      } catch (const std::exception& e) {
        promise->set_value(fail(e.what()));
      } catch (...) {
        promise->set_value(fail("unknown failure"));
      }
    });
    return future;
  }

  // Calls `fn` once after `delay` on a worker thread.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Stops accepting work and joins the threads; queued work that has not started is dropped.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory
