/*
 * Turns a rectangle in screen pixels into a PNG file: it finds the display under the rectangle's
 * corner, makes the rectangle relative to that display, cuts it to fit, fetches the pixels,
 * encodes them in memory and writes them under a name no other file has. Pixels come through the
 * ScreenCapture interface, so StillCapture can take the place of the live capture and cut from a
 * picture taken earlier. StillCapture stores references only, so the live capture, the display
 * record and the picture must all outlive it. Both encoders expect four bytes per pixel, rows
 * packed without gaps.
 */
#include "windows/screen_area_capture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "media/vips_support.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::windows {

namespace {

// libvips appends its errors to a buffer that stays until cleared. The text is copied before the
// clear, and without the clear the next failure would repeat this one's message.
std::string vips_failure(std::string_view fallback) {
  std::string text(trim(vips_error_buffer()));
  vips_error_clear();
  return text.empty() ? std::string(fallback) : text;
}

// Writes `bytes` to a fresh owner-only file next to `target` and links it in under `target`;
// an existing file keeps its name (EEXIST).
Status write_new_file(const std::filesystem::path& target, std::string_view bytes) {
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared by all callers and is not thread-safe, so each draw happens under this
  // mutex; the file work runs outside it.
  static std::mutex rng_mutex;
  uint64_t nonce;
  {
    std::lock_guard lock(rng_mutex);
    nonce = rng();
  }
  // The temporary file sits in the target's own folder because link() cannot cross file systems.
  std::filesystem::path temp =
      target.parent_path() / fmt::format(".{}.{:016x}.tmp", target.filename().string(), nonce);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error_text(errno));
  if (int err = write_all_errno(fd, bytes); err != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error_text(err));
  }
  // The data is flushed before the file gets its final name, so the target name never appears on
  // half-written content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error_text(err));
  }
  // link() fails when the target exists, where rename() would replace it. errno is saved at once
  // because the unlink below may change it.
  int linked = ::link(temp.c_str(), target.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) return fail(io_error_text(err));
  return {};
}

}  // namespace

int32_t capture_position(double v) {
  double r = std::round(v);
  if (std::isnan(r)) return 0;
  // The clamp must come before the cast, since casting an out-of-range double to an integer is
  // undefined. 3e9 gives 2147483647 and -2.5 gives -3.
  return static_cast<int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

uint32_t capture_size(double v) {
  if (std::isnan(v)) return 1;
  // 0.4 rounds to 0 and is raised to 1; negative sizes become 1 as well.
  double r = std::max(std::round(v), 1.0);
  return static_cast<uint32_t>(std::min(r, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

Result<std::vector<platform::CaptureDisplay>> StillCapture::displays() {
  auto live = live_.displays();
  if (!live || live->empty()) return std::vector<platform::CaptureDisplay>{display_};
  return live;
}

Result<platform::CapturedImage> StillCapture::capture(const platform::CaptureDisplay& d, int64_t x, int64_t y,
                                                      uint32_t width, uint32_t height) {
  // Position and size decide, and the picture must have exactly the display's pixel size, because
  // the cutting below uses display coordinates as picture coordinates.
  bool same = d.x == display_.x && d.y == display_.y && d.width == display_.width &&
              d.height == display_.height && still_.width == display_.width && still_.height == display_.height;
  if (!same) return live_.capture(d, x, y, width, height);
  x = std::max<int64_t>(x, 0);
  y = std::max<int64_t>(y, 0);
  // With a picture 1920 wide, x = 1900 and width = 100 leave w = 20; x = 1920 leaves 0 and fails
  // below.
  int64_t w = std::min<int64_t>(width, static_cast<int64_t>(still_.width) - x);
  int64_t h = std::min<int64_t>(height, static_cast<int64_t>(still_.height) - y);
  if (w <= 0 || h <= 0) return fail("the capture area lies outside the display");
  platform::CapturedImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int64_t row = 0; row < h; ++row) {
    // Rows are copied one at a time because the output rows are shorter than the picture's. For x
    // = 10, y = 2 and a width of 1920 the first byte is (2 * 1920 + 10) * 4 = 15400.
    const uint8_t* from = &still_.rgba[(static_cast<size_t>(y + row) * still_.width + static_cast<size_t>(x)) * 4];
    std::copy(from, from + w * 4, &out.rgba[static_cast<size_t>(row) * static_cast<size_t>(w) * 4]);
  }
  return out;
}

std::filesystem::path private_capture_dir() {
  return app_cache_dir() / "snip-captures";
}

Result<std::string> encode_png(const platform::CapturedImage& image) {
  media::ensure_vips();
  // The vips image refers to the caller's pixels without copying them, so `image` has to stay
  // unchanged until the unref below.
  VipsImage* in =
      vips_image_new_from_memory(image.rgba.data(), image.rgba.size(), static_cast<int>(image.width),
                                 static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR);
  if (!in) return fail(vips_failure("PNG encoding failed"));
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_pngsave_buffer(in, &buf, &len, nullptr);
  g_object_unref(in);
  if (rc != 0) return fail(vips_failure("PNG encoding failed"));
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Result<std::string> encode_jpeg(const platform::CapturedImage& image, int quality) {
  media::ensure_vips();
  try {
    vips::VImage in = vips::VImage::new_from_memory(const_cast<uint8_t*>(image.rgba.data()), image.rgba.size(),
                                                    static_cast<int>(image.width),
                                                    static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR);
    // JPEG has no alpha channel, so only the first three of the four bands are passed on.
    return media::encode_jpeg(in.extract_band(0, vips::VImage::option()->set("n", 3)), quality);
  } catch (const vips::VError& e) {
    std::string text(trim(e.what()));
    vips_error_clear();
    return fail(text.empty() ? std::string("JPEG encoding failed") : text);
  }
}

Result<std::string> capture_snip_area_png(platform::ScreenCapture& capture,
                                          const std::filesystem::path& folder, CaptureRect rect) {
  QY_TRY(display, capture.display_at(rect.x, rect.y));
  // Widened to 64 bits first, as the difference of two 32-bit coordinates may not fit in 32 bits.
  int64_t rx = static_cast<int64_t>(rect.x) - display.x, ry = static_cast<int64_t>(rect.y) - display.y;
  // For a display at x = 1920 that is 1920 wide, rect.x = 3800 gives rx = 1880 and 40 pixels
  // available, so a width of 100 is cut to 40.
  int64_t available_w = std::max<int64_t>(static_cast<int64_t>(display.width) - rx, 1);
  int64_t available_h = std::max<int64_t>(static_cast<int64_t>(display.height) - ry, 1);
  uint32_t w = static_cast<uint32_t>(std::max<int64_t>(std::min<int64_t>(available_w, rect.width), 1));
  uint32_t h = static_cast<uint32_t>(std::max<int64_t>(std::min<int64_t>(available_h, rect.height), 1));
  QY_TRY(image, capture.capture(display, std::max<int64_t>(rx, 0), std::max<int64_t>(ry, 0), w, h));
  QY_TRY(png, encode_png(image));
  QY_CHECK(create_dirs(folder));
  // Two captures in one millisecond each keep their own file: the later one takes the next free
  // millisecond for its name.
  int64_t ms = now_ms();
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    std::filesystem::path target = folder / fmt::format("mobrel_snip_area_{}.png", ms);
    auto written = write_new_file(target, png);
    if (written) return path_for_pages(target.native());
    // If the target exists, the name was taken and the next one is tried. If it does not, the
    // write itself failed and another name would not help.
    if (!std::filesystem::exists(target)) return fail(std::move(written).error());
  }
  return fail("no free capture file name");
}

}  // namespace quillory::windows
