#pragma once
// The animated resize of a window: ease-out steps every 16 ms on a blocking thread. One
// process-wide generation counter decides which animation is current; a start or a cancel
// supersedes every animation before it, whichever window it moves.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quillory::windows {

std::atomic<uint64_t>& resize_animation_generation();

struct ResizeAnimation {
  uint64_t generation = 0;
  uint64_t duration_ms = 110;
  double start_width = 0, start_height = 0;
  double target_width = 0, target_height = 0;
};

// The clock and pause of the stepping; tests drive them by hand.
struct AnimationTiming {
  std::function<uint64_t()> elapsed_ms;  // whole milliseconds since the start
  std::function<void(uint64_t ms)> sleep;
};
AnimationTiming real_animation_timing();

// Steps the animation through `set_size` (logical sizes) while it stays current; a current
// animation ends with the exact target.
void run_window_resize_animation(const ResizeAnimation& animation,
                                 const std::function<void(double width, double height)>& set_size,
                                 const AnimationTiming& timing);

}  // namespace quillory::windows
