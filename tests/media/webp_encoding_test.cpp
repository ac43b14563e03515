// WebP data URLs made of the page's PNG drawings.
#include "media/webp_encoding.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include "media/vips_support.h"
#include "support/base64.h"
#include "support/data_url.h"

namespace quillory::media {
namespace {

// Makes flat PNG images in memory, passes them to the encoder as data URLs and decodes the result
// again to compare size and bands. Input that holds no image must come back as an error. The PNG
// maker calls ensure_vips before it touches any libvips image.
std::string png_data_url(int width, int height, int bands) {
  ensure_vips();
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 120;
  // The addition leaves a float image, so it is cast back to 8-bit samples before the PNG is
  // written.
  image = image.cast(VIPS_FORMAT_UCHAR);
  if (bands >= 3) image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  size_t len = 0;
  image.write_to_buffer(".png", &buf, &len);
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return "data:image/png;base64," + encode_base64(bytes);
}

TEST(EncodeWebpDataUrl, KeepsTheSizeAndAlpha) {
  const std::string input = png_data_url(320, 200, 4);
  auto high = encode_webp_data_url(input, 0.84);
  ASSERT_TRUE(high) << high.error().text();
  ASSERT_TRUE(high->starts_with("data:image/webp;base64,"));
  auto bytes = parse_data_url(*high);
  ASSERT_TRUE(bytes);
  // A WebP file is a RIFF container: the tag in bytes 0 to 3, a size in 4 to 7, the format name in
  // 8 to 11.
  EXPECT_EQ(bytes->bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes->bytes.substr(8, 4), "WEBP");
  vips::VImage back = vips::VImage::new_from_buffer(bytes->bytes.data(), bytes->bytes.size(), "");
  EXPECT_EQ(back.width(), 320);
  EXPECT_EQ(back.height(), 200);
  EXPECT_EQ(back.bands(), 4);
}

TEST(EncodeWebpDataUrl, RefusesWhatIsNoImage) {
  auto out = encode_webp_data_url("data:image/png;base64,SGVsbG8=", 0.8);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "图片无法解码");
  EXPECT_FALSE(encode_webp_data_url("not a data url", 0.8));
}

}  // namespace
}  // namespace quillory::media
