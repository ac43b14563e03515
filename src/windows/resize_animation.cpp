/*
 * Moves a window's size from start to target along a curve that slows towards the end. Each step
 * takes its progress from the clock, not from a step count, so a late step catches up. A run whose
 * generation is no longer current stops without touching the size again.
 */
#include "windows/resize_animation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace quillory::windows {

std::atomic<uint64_t>& resize_animation_generation() {
  static std::atomic<uint64_t> value{0};
  return value;
}

AnimationTiming real_animation_timing() {
  // The clock starts here, so the timing should be made right before the run.
  auto t0 = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  return {
      [t0] {
        auto d = std::chrono::steady_clock::now() - *t0;
        return d.count() < 0
                   ? uint64_t{0}
                   : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      },
      // sleep_for resumes after interruptions for the remaining time
      [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
  };
}

void run_window_resize_animation(const ResizeAnimation& a,
                                 const std::function<void(double, double)>& set_size,
                                 const AnimationTiming& timing) {
  auto current = [&] { return resize_animation_generation().load() == a.generation; };
  // At least 1, so a zero duration never divides by zero.
  const double duration = static_cast<double>(std::max<uint64_t>(a.duration_ms, 1));
  if (current()) {
    for (;;) {
      double p = std::min(static_cast<double>(timing.elapsed_ms()) / duration, 1.0);
      // Halfway, p = 0.5 gives e = 0.875: from 400 to 800 the width is already 750.
      double e = 1 - std::pow(1 - p, 3);
      set_size(std::round(a.start_width + (a.target_width - a.start_width) * e),
               std::round(a.start_height + (a.target_height - a.start_height) * e));
      if (p >= 1) break;
      timing.sleep(16);
      // Another animation may have started during the pause.
      if (!current()) break;
    }
  }
  // The steps round to whole pixels; this sets a fractional target exactly.
  if (current()) set_size(a.target_width, a.target_height);
}

}  // namespace quillory::windows
