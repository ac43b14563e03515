#pragma once
// Screen-area captures behind the snip overlay: page or window coordinates to physical screen
// pixels, the window out of the picture first, and the pixels to a PNG file that never replaces
// another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen_capture.h"
#include "shell/shell.h"
#include "support/result.h"

namespace quillory::windows {

struct CaptureRect {
  int32_t x = 0, y = 0;
  uint32_t width = 1, height = 1;
};

// Half away from zero into signed 32 bits.
int32_t capture_position(double v);
// Rounded, at least 1 (not a number counts as 1).
uint32_t capture_size(double v);

// Cuts the rectangle at the edges of the display under its top-left corner, captures it and
// writes "mobrel_snip_area_{ms}.png" (owner-only) into `folder`; gives the file's path.
Result<std::string> capture_snip_area_png(platform::ScreenCapture& capture,
                                          const std::filesystem::path& folder, CaptureRect rect);

// Captures from `still` where the area lies on its display, else from `live`.
class StillCapture final : public platform::ScreenCapture {
 public:
  StillCapture(platform::ScreenCapture& live, const platform::CaptureDisplay& display,
               const platform::CapturedImage& still)
      : live_(live), display_(display), still_(still) {}
  Result<std::vector<platform::CaptureDisplay>> displays() override;
  Result<platform::CapturedImage> capture(const platform::CaptureDisplay& display, int64_t x, int64_t y,
                                          uint32_t width, uint32_t height) override;

 private:
  platform::ScreenCapture& live_;
  const platform::CaptureDisplay& display_;
  const platform::CapturedImage& still_;
};

// The folder of `capture_screen_area`: a private one below the cache folder.
std::filesystem::path private_capture_dir();

// Encoders of captured pixels.
Result<std::string> encode_png(const platform::CapturedImage& image);
Result<std::string> encode_jpeg(const platform::CapturedImage& image, int quality);

}  // namespace quillory::windows
