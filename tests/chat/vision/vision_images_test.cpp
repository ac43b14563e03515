// Chat vision images: what is kept, how the rest is re-encoded, the cache and its sweep, and
// headers that claim more pixels, or files larger, than may be decoded.
#include "chat/vision/vision_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <vips/vips8>

#include "media/vips_support.h"
#include "support/base64.h"
#include "testing/test_support.h"

namespace quillory::chat_vision {
namespace {

using vips::VImage;
namespace fs = std::filesystem;

// Noise, so encodings are not trivially small; `alpha` set on one pixel when given.
VImage noise_image(int w, int h, std::optional<int> alpha = std::nullopt) {
  media::ensure_vips();
  VImage img = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 60.0)->set("mean", 128.0));
  img = VImage::bandjoin(std::vector<VImage>{img, img.rot180().resize(1.0), img.flipver()})
            .cast(VIPS_FORMAT_UCHAR);
  img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (alpha) {
    VImage a = (VImage::black(w, h) + 255).cast(VIPS_FORMAT_UCHAR).copy_memory();
    a.draw_rect(std::vector<double>{double(*alpha)}, 0, 0, 1, 1, VImage::option()->set("fill", true));
    img = img.bandjoin(a);
  }
  return img;
}

std::string save(const VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

fs::path write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

VImage load(const std::string& path) {
  return VImage::new_from_file(path.c_str()).copy_memory();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VisionImages : public ::testing::Test {
 protected:
  quillory::testing::TempDir dir_;
  fs::path cache() const { return dir_.path() / "chat-vision-cache"; }
};

TEST_F(VisionImages, SmallCommonImagesAreKeptByteForByte) {
  const std::string png = save(noise_image(300, 200), ".png");
  const fs::path source = write(dir_ / "a.png", png);
  auto image = prepare_chat_vision_image(dir_.path(), "  " + source.string() + "\n");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_EQ(image->width, 300u);
  EXPECT_EQ(image->height, 200u);
  EXPECT_EQ(read(image->path), png);
  EXPECT_EQ(fs::path(image->path).parent_path(), cache());
  EXPECT_TRUE(fs::path(image->path).filename().string().starts_with("vision-"));
  EXPECT_EQ(fs::path(image->path).filename().string().size(), std::string("vision-").size() + 24 + 4);
  // The same bytes again, as a data URL: the same file, not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(image->path.c_str(), &before), 0);
  auto again = prepare_chat_vision_image(dir_.path(), "data:image/png;base64," + encode_base64(png));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->path, image->path);
  struct stat after {};
  ASSERT_EQ(::stat(again->path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(VisionImages, LargeOpaquePhotoBecomesJpegAt1600) {
  const fs::path source = write(dir_ / "big.jpg", save(noise_image(4000, 3000), ".jpg[Q=90]"));
  auto image = prepare_chat_vision_image(dir_.path(), source.string());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->mime_type, "image/jpeg");
  EXPECT_TRUE(image->path.ends_with(".jpg"));
  EXPECT_LE(image->byte_length, kVisionHardLimitBytes);
  EXPECT_EQ(std::max(image->width, image->height), 1600u);
  VImage stored = load(image->path);
  EXPECT_EQ(uint32_t(stored.width()), image->width);
  EXPECT_EQ(uint32_t(stored.height()), image->height);
  EXPECT_EQ(image->width * 3, image->height * 4);
}

TEST_F(VisionImages, AnyPixelBelowAlpha250GoesThePngWay) {
  struct Case {
    int alpha;
    const char* mime;
  } cases[] = {{249, "image/png"}, {250, "image/jpeg"}};
  for (const Case& c : cases) {
    // TIFF is no kept type: it is re-encoded whatever its size.
    const fs::path source =
        write(dir_ / fmt::format("a{}.tif", c.alpha), save(noise_image(2000, 100, c.alpha), ".tif"));
    auto image = prepare_chat_vision_image(dir_.path(), source.string());
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->mime_type, c.mime) << c.alpha;
    EXPECT_EQ(image->width, 1600u);
    EXPECT_EQ(image->height, 80u);
  }
}

TEST_F(VisionImages, GifAndWebpInputs) {
  const fs::path gif = write(dir_ / "a.gif", save(noise_image(120, 90), ".gif"));
  auto from_gif = prepare_chat_vision_image(dir_.path(), "file://" + gif.string());
  ASSERT_TRUE(from_gif) << from_gif.error().text();
  EXPECT_EQ(from_gif->mime_type, "image/jpeg");  // small, but no kept type
  EXPECT_EQ(from_gif->width, 120u);
  // A WebP under a wrong extension: decoded by its signature, kept (its own MIME text stays).
  const std::string webp = save(noise_image(200, 100), ".webp");
  const fs::path misnamed = write(dir_ / "b.png", webp);
  auto from_webp = prepare_chat_vision_image(dir_.path(), misnamed.string());
  ASSERT_TRUE(from_webp) << from_webp.error().text();
  EXPECT_EQ(from_webp->mime_type, "image/png");
  EXPECT_EQ(read(from_webp->path), webp);
  EXPECT_EQ(from_webp->width, 200u);
}

TEST_F(VisionImages, EqualSizesAlongTheLadderEncodeOnce) {
  // 900 x 600 of pure noise at 2.5 MB: the 1600..1024 steps are one size, so the ladder goes
  // 900, 800, 640; the result is one of those sizes.
  const fs::path source = write(dir_ / "n.png", save(noise_image(900, 600, 10), ".png[compression=0]"));
  ASSERT_GT(fs::file_size(source), kVisionKeepBytes);
  auto image = prepare_chat_vision_image(dir_.path(), source.string());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_TRUE(image->width == 900u || image->width == 800u || image->width == 640u) << image->width;
}

TEST(VisionLadder, EachSizeOnceInLadderOrder) {
  using S = VisionSize;
  struct Case {
    int width, height;
    std::vector<S> sizes;
  } cases[] = {
      // Smaller than the first steps: those steps are all the source's size, tried once.
      {900, 600, {{900, 600}, {800, 533}, {640, 427}}},
      {1000, 1000, {{1000, 1000}, {800, 800}, {640, 640}}},
      {1200, 900, {{1200, 900}, {1024, 768}, {800, 600}, {640, 480}}},
      {500, 300, {{500, 300}}},
      {640, 480, {{640, 480}}},
      // Larger: every step its own size.
      {4000, 3000, {{1600, 1200}, {1400, 1050}, {1200, 900}, {1024, 768}, {800, 600}, {640, 480}}},
      {3000, 4000, {{1200, 1600}, {1050, 1400}, {900, 1200}, {768, 1024}, {600, 800}, {480, 640}}},
      // A thin strip keeps at least a pixel across.
      {6000, 2, {{1600, 1}, {1400, 1}, {1200, 1}, {1024, 1}, {800, 1}, {640, 1}}},
  };
  for (const Case& c : cases) {
    const auto got = vision_ladder(c.width, c.height);
    std::string text;
    for (const S& s : got) text += std::to_string(s.width) + "x" + std::to_string(s.height) + " ";
    EXPECT_EQ(got, c.sizes) << c.width << " x " << c.height << ": " << text;
  }
}

TEST_F(VisionImages, ErrorsBeforeTheCache) {
  struct Case {
    std::string source, error;
  } cases[] = {
      {"   ", "Chat Vision 图片路径为空"},
      {(dir_ / "missing.png").string(), "Chat Vision 本地图片不存在"},
      {"DATA:image/png;base64,AAAA", "Chat Vision 本地图片不存在"},
      {"data:image/png;base64,@@@", ""},
  };
  for (const Case& c : cases) {
    auto image = prepare_chat_vision_image(dir_.path(), c.source);
    ASSERT_FALSE(image) << c.source;
    if (!c.error.empty()) {
      EXPECT_EQ(image.error().text(), c.error);
    }
  }
  auto text = prepare_chat_vision_image(dir_.path(), write(dir_ / "t.png", "not an image").string());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("Chat Vision 图片读取失败：")) << text.error().text();
  EXPECT_FALSE(fs::exists(cache()));
}

// A PNG of a few hundred bytes whose header claims 100,000 x 100,000 pixels.
std::string png_bomb() {
  std::string png = save(noise_image(8, 8), ".png");
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
  };
  put32(16, 100000);
  put32(20, 100000);
  // IHDR's CRC over type and data.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= uint8_t(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  put32(29, ~crc);
  return png;
}

TEST_F(VisionImages, DecompressionBombIsRefusedAtOnce) {
  const std::string bomb = png_bomb();
  ASSERT_LT(bomb.size(), 2048u);
  const auto start = std::chrono::steady_clock::now();
  auto image = prepare_chat_vision_image(dir_.path(), "data:image/png;base64," + encode_base64(bomb));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(),
            "Chat Vision 图片读取失败：100000 x 100000 pixels exceed the decoding limit of "
            "536870912 bytes");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(cache()));
}

// A sparse file past the decoder's bound: refused from its size at once, never read (reading
// gigabytes took half a minute a GiB, or the memory).
TEST_F(VisionImages, FilesPastTheDecodeLimitAreRefusedUnread) {
  const uint64_t sizes[] = {kVisionDecodeLimitBytes + 1, uint64_t(6) << 30};
  for (const uint64_t size : sizes) {
    // A real PNG at its start, so only the size can refuse it.
    const fs::path source = write(dir_ / fmt::format("huge-{}.png", size), save(noise_image(8, 8), ".png"));
    ASSERT_EQ(::truncate(source.c_str(), off_t(size)), 0) << std::strerror(errno);
    const auto start = std::chrono::steady_clock::now();
    auto image = prepare_chat_vision_image(dir_.path(), source.string());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(image) << size;
    ASSERT_EQ(image.error().text(),
              fmt::format("Chat Vision 图片读取失败：the file's {} bytes exceed the decoding limit of "
                          "536870912 bytes",
                          size));
    ASSERT_LT(took, std::chrono::seconds(2)) << size;
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(VisionImages, SweepRemovesFilesOlderThanADay) {
  fs::create_directories(cache());
  const auto age = [&](const char* name, int hours) {
    const fs::path p = write(cache() / name, "x");
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  };
  const fs::path old_file = age("old.bin", 25);
  const fs::path young_file = age("young.bin", 23);
  const fs::path source = write(dir_ / "s.png", save(noise_image(20, 20), ".png"));
  ASSERT_TRUE(prepare_chat_vision_image(dir_.path(), source.string()));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
}

}  // namespace
}  // namespace quillory::chat_vision
