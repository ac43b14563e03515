#pragma once
// Process-wide values of the window code, set at start-up and read by the window commands.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/screen_capture.h"

namespace quillory::windows {

// True once when this launch follows an installation; taken with one exchange.
std::atomic<bool>& post_install_launch_pending();
// Unix milliseconds before which the mobrel is not hidden; 0 = no lock.
std::atomic<uint64_t>& startup_close_lock_deadline();
// The anti-touch lock of the mobrel.
std::atomic<bool>& anti_touch_lock();
// While the main window shows the canvas workbench it is only shown, never placed.
std::atomic<bool>& main_workbench_active();
// True while the start-up close lock has not run out.
bool startup_close_lock_active();

// The logical top of the edge strip, once it was placed.
std::optional<double> edge_strip_top();
void set_edge_strip_top(std::optional<double> top);

// now + ms, saturating; a clock before the epoch counts as 0.
uint64_t deadline_after(int64_t now_ms, uint64_t ms);

struct WindowBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// A picture of one display taken before the snip overlay covered it.
struct ScreenStill {
  platform::CaptureDisplay display;
  platform::CapturedImage image;
};

// The shared state of the snip mode: the bounds of the window that entered it, and on a screen
// without a compositor the still of the display under the overlay, which the overlay shows and
// the capture cuts from (windows uncovered by the overlay may not have repainted yet).
struct SnipState {
  std::mutex mutex;
  std::optional<WindowBounds> saved_bounds;
  std::optional<ScreenStill> still;
};

}  // namespace quillory::windows
