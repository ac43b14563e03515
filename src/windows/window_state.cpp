#include "windows/window_state.h"

#include <limits>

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

uint64_t deadline_after(int64_t now_ms, uint64_t ms) {
  uint64_t now = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return now > max - ms ? max : now + ms;
}

}  // namespace quillory::windows
