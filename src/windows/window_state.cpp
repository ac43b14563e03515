/*
 * Keeps window values that outlive any one window, each in a function-local static, so it is built
 * on first use and does not depend on static initialisation order across files.
 */
#include "windows/window_state.h"

#include <limits>

#include "support/time.h"

namespace quillory::windows {

std::atomic<bool>& post_install_launch_pending() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<uint64_t>& startup_close_lock_deadline() {
  static std::atomic<uint64_t> value{0};
  return value;
}

std::atomic<bool>& anti_touch_lock() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<bool>& main_workbench_active() {
  static std::atomic<bool> value{false};
  return value;
}

bool startup_close_lock_active() {
  // The comparison is strict, so the default 0 is never ahead of the clock and means no lock, and
  // the lock ends at the deadline itself.
  return startup_close_lock_deadline().load() > deadline_after(now_ms(), 0);
}

namespace {
struct StripTop {
  std::mutex mutex;
  std::optional<double> top;
};
// The optional double is not atomic, so both accessors take this mutex.
StripTop& strip_top() {
  static StripTop value;
  return value;
}
}  // namespace

std::optional<double> edge_strip_top() {
  std::lock_guard lock(strip_top().mutex);
  return strip_top().top;
}

void set_edge_strip_top(std::optional<double> top) {
  std::lock_guard lock(strip_top().mutex);
  strip_top().top = top;
}

uint64_t deadline_after(int64_t now_ms, uint64_t ms) {
  uint64_t now = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // Compares before adding, since an unsigned sum past the maximum would wrap to a small,
  // long-expired deadline.
  return now > max - ms ? max : now + ms;
}

}  // namespace quillory::windows
