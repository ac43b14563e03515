#pragma once
// The agent's shared state: the request ids asked to cancel, the wallet tasks being polled and
// their records and the clock the wallet polls wait by (the Codex runtime has a slot of its own). Each
// collection has its own lock, held for one operation at a time; no code path holds two, and
// none is held across a network wait or an event.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace quillory {

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

namespace agent {

// A collection behind its own lock. An operation that throws half-way (out of memory) raises
// the broken flag; later operations are then refused, and each user says what it does instead.
template <class T>
class Guarded {
 public:
  // Runs fn(value) under the lock; false when the flag is raised (fn not run) or fn threw.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      fn(value_);
      return true;
    } catch (...) {
      broken_ = true;
      return false;
    }
  }
  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  void raise_broken_for_tests() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool broken_ = false;
};

// Request ids asked to cancel. An id stays for kLifetimeMs at most: a cancel for a request that
// never runs (or already ended) must not stay in memory for the life of the process.
class CancelSet {
 public:
  static constexpr int64_t kLifetimeMs = 15 * 60 * 1000;

  void add(const std::string& id, int64_t now_ms);
  void remove(const std::string& id) { added_.erase(id); }
  bool contains(const std::string& id, int64_t now_ms) const;
  size_t size() const { return added_.size(); }
  // Drops the ids older than kLifetimeMs.
  void expire(int64_t now_ms);

 private:
  std::unordered_map<std::string, int64_t> added_;
  int64_t next_expiry_ms_ = 0;
};

// The monotonic clock and the wait between wallet polls; tests put a clock of their own here so
// back-off and budgets run in milliseconds.
struct AgentClock {
  std::function<int64_t()> steady_ms;
  // Waits `ms`; returns early only when the agent stops.
  std::function<void(int64_t ms)> sleep_ms;
};

class AgentRuntimeState {
 public:
  AgentRuntimeState();

  Guarded<CancelSet> cancelled_request_ids;
  Guarded<std::map<std::string, std::string>> wallet_task_ids;  // request id -> wallet task id
  Guarded<std::set<std::string>> wallet_polls_in_progress;

  // Records this launch found in the file at start: dropped once `inherited_until_ms` passes
  // unless a request took them over meanwhile.
  Locked<std::set<std::string>> inherited_records;
  std::atomic<int64_t> inherited_until_ms{0};

  int64_t now_ms() const;
  void sleep_ms(int64_t ms);
  void set_clock(AgentClock clock);

  // True once the agent stops: running transfers end, waits return, no request starts.
  bool stopping() const { return stopping_.load(); }
  void begin_stopping();
  void resume();  // a new start after a stop (tests start one application twice)

  // Convenience operations on the cancel set, each one lock; a broken set counts as not holding
  // the id and refuses changes.
  bool is_cancelled(const std::string& id);
  void forget_cancel(const std::string& id);

 private:
  std::mutex clock_mutex_;
  AgentClock clock_;
  std::atomic<bool> stopping_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
};

}  // namespace agent
}  // namespace quillory
