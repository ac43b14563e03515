/*
 * Wraps the libvips steps that image code shares. ensure_vips has to come before other libvips
 * calls: image_file_dimensions makes that call itself, while encode_jpeg and to_srgb8 rely on
 * their callers. libvips reports failures as exceptions and also gathers text in an error buffer,
 * which vips_error_text empties.
 */
#include "media/vips_support.h"

#include <atomic>
#include <mutex>

#include "support/text.h"

namespace quillory::media {
using vips::VImage;

namespace {
std::atomic<bool> g_vips_started{false};
}

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quillory") != 0) vips_error_clear();
    vips_cache_set_max(0);
    g_vips_started = true;
  });
}

bool vips_started() {
  return g_vips_started;
}

std::string vips_error_text(const vips::VError& e) {
  std::string text(trim(e.what()));
  vips_error_clear();
  return text.empty() ? std::string("image processing failed") : text;
}

std::string encode_jpeg(const VImage& rgb, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  rgb.write_to_buffer(".jpg", &buf, &len,
                      VImage::option()->set("Q", quality)->set("strip", true)->set("interlace", false));
  // libvips allocated buf through GLib, so the bytes are copied out and the buffer goes back
  // through g_free.
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

std::optional<std::pair<uint32_t, uint32_t>> image_file_dimensions(const std::filesystem::path& path) {
  ensure_vips();
  try {
    // A load is lazy: nothing past the header is decoded until pixels are asked for.
    VImage img = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const int width = img.width(), height = img.height();
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // A quarter turn swaps the sides: 4000 by 3000 stored pixels are shown as 3000 by 4000.
    if (vips_image_get_orientation_swap(img.get_image())) return std::pair{h, w};
    return std::pair{w, h};
  } catch (const vips::VError& e) {
    (void)vips_error_text(e);
    return std::nullopt;
  }
}

VImage to_srgb8(VImage img) {
  VipsInterpretation interp = vips_image_guess_interpretation(img.get_image());
  if (interp != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB, VImage::option()->set("source_space", interp));
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  // Bands past the fourth are dropped: an image with six keeps its first four.
  if (img.bands() > 4) img = img.extract_band(0, VImage::option()->set("n", 4));
  return img;
}

}  // namespace quillory::media
