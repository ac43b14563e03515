/*
 * Turns an image data URL into a WebP one by decoding it with libvips, converting it to 8-bit sRGB
 * and encoding it again, with quality mapped from 0..1 to 1..100.
 */
#include "media/webp_encoding.h"

#include <algorithm>
#include <cmath>

#include "media/vips_support.h"
#include "support/base64.h"
#include "support/data_url.h"

namespace quillory::media {

Result<std::string> encode_webp_data_url(std::string_view data_url, double quality) {
  QY_TRY(parts, parse_data_url(data_url));
  // clamp would pass a NaN on to lround, so non-finite values are replaced first. 0.8 becomes 80,
  // 1.7 becomes 100, and 0 is raised to 1 at the call.
  if (!std::isfinite(quality)) quality = 0.8;
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  ensure_vips();
  try {
    vips::VImage image = vips::VImage::new_from_buffer(parts.bytes.data(), parts.bytes.size(), "",
                                                       vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    image = to_srgb8(image);
    void* buf = nullptr;
    size_t len = 0;
    image.write_to_buffer(".webp", &buf, &len, vips::VImage::option()->set("Q", q < 1 ? 1 : q)->set("strip", true));
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    return "data:image/webp;base64," + encode_base64(bytes);
  } catch (const vips::VError& e) {
    (void)vips_error_text(e);
    return fail("图片无法解码");
  }
}

}  // namespace quillory::media
