/*
 * Picks the display for a point: the first that contains it, else the one at the smallest squared
 * distance, the earlier in the list on a tie.
 */
#include "platform/screen_capture.h"

#include <limits>

namespace quillory::platform {

Result<CaptureDisplay> ScreenCapture::display_at(int64_t x, int64_t y) {
  QY_TRY(all, displays());
  if (all.empty()) return fail("no display to capture");
  const CaptureDisplay* nearest = nullptr;
  int64_t best = std::numeric_limits<int64_t>::max();
  for (const auto& d : all) {
    int64_t right = d.x + d.width, bottom = d.y + d.height;
    if (x >= d.x && x < right && y >= d.y && y < bottom) return d;
    // The right edge is exclusive, hence the + 1: with columns 0 to 1919, x = 1925 is 1925 - 1920
    // + 1 = 6 away from the last one.
    int64_t dx = x < d.x ? d.x - x : x >= right ? x - right + 1 : 0;
    int64_t dy = y < d.y ? d.y - y : y >= bottom ? y - bottom + 1 : 0;
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = &d;
    }
  }
  return *nearest;
}

}  // namespace quillory::platform
