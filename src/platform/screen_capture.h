#pragma once
// Screen capture in physical pixels: the displays, and the pixels of an area of one of them.
#include <cstdint>
#include <memory>
#include <vector>

#include "support/result.h"

namespace quillory::platform {

struct CaptureDisplay {
  uint32_t id = 0;
  int64_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// 8-bit RGBA, rows top to bottom.
struct CapturedImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Result<std::vector<CaptureDisplay>> displays() = 0;
  // The display containing the point, else the nearest one.
  Result<CaptureDisplay> display_at(int64_t x, int64_t y);
  // An area given relative to the display's top-left corner, cut at its edges.
  virtual Result<CapturedImage> capture(const CaptureDisplay& display, int64_t x, int64_t y, uint32_t width,
                                        uint32_t height) = 0;
};

// The X server of $DISPLAY (shared-memory images where the server offers them).
std::unique_ptr<ScreenCapture> make_x11_screen_capture();

// The process's capture facility, held by the shell's shared states.
struct ScreenCaptureSlot {
  std::unique_ptr<ScreenCapture> capture;
};

}  // namespace quillory::platform
