/*
 * Keeps time-limited cancel marks and provides a clock and a wait that can be interrupted.
 * is_cancelled reads the clock before it takes the set's lock, so the clock lock and the set lock
 * are not nested. begin_stopping raises a flag that ends default waits at once and makes sleep_ms
 * return immediately until resume clears it.
 */
#include "agent/agent_runtime_state.h"

#include "support/time.h"

namespace quillory::agent {

void CancelSet::add(const std::string& id, int64_t now_ms) {
  expire(now_ms);
  added_.insert_or_assign(id, now_ms);
}

bool CancelSet::contains(const std::string& id, int64_t now_ms) const {
  auto it = added_.find(id);
  // The age is checked here too, because expire may run up to a minute after an entry has become
  // too old.
  return it != added_.end() && now_ms - it->second <= kLifetimeMs;
}

void CancelSet::expire(int64_t now_ms) {
  // A walk over the set at most once a minute, however often ids come.
  if (now_ms < next_expiry_ms_) return;
  next_expiry_ms_ = now_ms + 60 * 1000;
  std::erase_if(added_, [&](const auto& entry) { return now_ms - entry.second > kLifetimeMs; });
}

AgentRuntimeState::AgentRuntimeState() {
  clock_.steady_ms = [] { return quillory::steady_ms(); };
  clock_.sleep_ms = [this](int64_t ms) {
    std::unique_lock lock(wait_mutex_);
    wait_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  };
}

int64_t AgentRuntimeState::now_ms() const {
  auto* self = const_cast<AgentRuntimeState*>(this);
  // The function is copied under the lock and called outside it; sleep_ms does the same, so a long
  // wait never blocks now_ms or set_clock.
  std::function<int64_t()> now;
  {
    std::lock_guard lock(self->clock_mutex_);
    now = clock_.steady_ms;
  }
  return now();
}

void AgentRuntimeState::sleep_ms(int64_t ms) {
  std::function<void(int64_t)> sleep;
  {
    std::lock_guard lock(clock_mutex_);
    sleep = clock_.sleep_ms;
  }
  if (ms > 0 && !stopping()) sleep(ms);
}

void AgentRuntimeState::set_clock(AgentClock clock) {
  std::lock_guard lock(clock_mutex_);
  clock_ = std::move(clock);
}

void AgentRuntimeState::begin_stopping() {
  {
    // Changing the flag under the wait mutex stops a waiter from missing the wake-up between
    // testing the flag and going to sleep.
    std::lock_guard lock(wait_mutex_);
    stopping_ = true;
  }
  wait_cv_.notify_all();
}

void AgentRuntimeState::resume() {
  std::lock_guard lock(wait_mutex_);
  stopping_ = false;
}

bool AgentRuntimeState::is_cancelled(const std::string& id) {
  const int64_t now = now_ms();
  bool found = false;
  cancelled_request_ids.with([&](CancelSet& set) { found = set.contains(id, now); });
  return found;
}

void AgentRuntimeState::forget_cancel(const std::string& id) {
  cancelled_request_ids.with([&](CancelSet& set) { set.remove(id); });
}

}  // namespace quillory::agent
