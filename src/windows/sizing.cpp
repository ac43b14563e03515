/*
 * Pure calculations for window sizes and positions: size limits per kind of window, rounding into
 * 32 bits, and the snapping of a dragged note to the edges of other notes. Snapping gathers
 * candidate positions for x and y separately, keeps the nearest one within the threshold for each
 * axis, and leaves an axis as moved when nothing is near. No state is kept between calls.
 */
#include "windows/sizing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "windows/geometry.h"

namespace quillory::windows {

shell::LogicalSize clamp_window_size(std::string_view label, double width, double height) {
  // Notes have a lower limit only; other windows are bounded on both sides.
  if (is_note_label(label)) return {std::max(width, 48.0), std::max(height, 48.0)};
  return {std::clamp(width, 220.0, 920.0), std::clamp(height, 160.0, 820.0)};
}

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t round_to_i32(double v) {
  double r = std::round(v);
  // The limits are tested before the cast because an out-of-range cast is undefined.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int32_t snap_threshold(std::optional<double> scale) {
  if (!scale) return 7;
  // A scale of 1.5 gives 10.5, rounded to 11; a scale of 0.25 gives 1.75, rounded to 2 and raised
  // to 4.
  return std::max(round_to_i32(7 * *scale), 4);
}

namespace {

struct Best {
  std::optional<int64_t> target;
  int64_t distance = 0;
  void offer(int64_t t, int64_t d, int32_t threshold) {
    if (d > threshold) return;
    // The strict comparison keeps the earlier candidate when two are equally near.
    if (!target || d < distance) {
      target = t;
      distance = d;
    }
  }
};

int64_t add(int64_t a, int64_t b) {
  return saturate_i32(a + b);
}

}  // namespace

shell::PhysicalPosition snap_note_position(shell::PhysicalPosition before, shell::PhysicalPosition delta,
                                           shell::PhysicalPosition moved, shell::PhysicalSize size,
                                           const std::vector<NoteRect>& others, int32_t threshold) {
  const int64_t imax = std::numeric_limits<int32_t>::max();
  const int64_t x1 = moved.x, y1 = moved.y;
  const int64_t w = std::min(size.width, imax), h = std::min(size.height, imax);
  const int64_t right1 = add(x1, w), bottom1 = add(y1, h);
  const int64_t t = threshold;
  // On an axis that moved by 2 pixels or more, an edge within 1 pixel of the old position is
  // ignored. Otherwise a note dragged slowly away from an edge would be pulled back at every step:
  // from x = 100 with delta 3 and threshold 7, an edge at 100 would win again.
  const bool skip_x = std::llabs(delta.x) >= 2, skip_y = std::llabs(delta.y) >= 2;
  Best bx, by;
  for (const auto& o : others) {
    int64_t ox = o.x, oy = o.y;
    int64_t oright = add(ox, std::min(o.width, imax)), obottom = add(oy, std::min(o.height, imax));
    auto try_x = [&](int64_t target, int64_t d) {
      if (skip_x && std::llabs(target - before.x) <= 1) return;
      bx.offer(target, d, threshold);
    };
    auto try_y = [&](int64_t target, int64_t d) {
      if (skip_y && std::llabs(target - before.y) <= 1) return;
      by.offer(target, d, threshold);
    };
    // Horizontal edges count only if the vertical spans overlap or lie within the threshold of
    // each other, so a note far above or below does not attract.
    if (oy <= add(bottom1, t) && y1 <= add(obottom, t)) {
      try_x(ox, std::llabs(x1 - ox));
      try_x(oright, std::llabs(x1 - oright));
      // Targets are positions of the note's left edge, so matching its right edge means
      // subtracting its width. With ox = 500, w = 200 and x1 = 297, the right edge 497 is 3 away
      // and the target is 300.
      try_x(add(ox, -w), std::llabs(right1 - ox));
      try_x(add(oright, -w), std::llabs(right1 - oright));
    }
    if (ox <= add(right1, t) && x1 <= add(oright, t)) {
      try_y(oy, std::llabs(y1 - oy));
      try_y(obottom, std::llabs(y1 - obottom));
      try_y(add(oy, -h), std::llabs(bottom1 - oy));
      try_y(add(obottom, -h), std::llabs(bottom1 - obottom));
    }
  }
  return {bx.target.value_or(x1), by.target.value_or(y1)};
}

}  // namespace quillory::windows
