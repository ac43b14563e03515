/*
 * Checks thumbnail sizing and checkerboard compositing directly, and the
 * `ensure_image_thumbnail_file` and `render_image_region` commands through a TestApp. Source
 * images are synthesised with libvips, saved to a temporary folder and passed by path; the JSON
 * reply is then compared with the image that comes back. Thumbnails stay in the app's cache
 * between calls of one test, so a repeated call can show whether the key and the cached file were
 * reused. libvips has to be initialised before an image is made, which the image builders do
 * themselves.
 */
#include "media/thumbnails.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <regex>
#include <thread>
#include <vips/vips8>

#include "support/base64.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;
using vips::VImage;

// The function-local static runs the set-up once per process, however many builders call this and
// from whichever thread.
void init_vips() {
  static const bool done = [] {
    VIPS_INIT("media_tests");
    // With its operation cache on, libvips could answer a load from an earlier result for the same
    // file name; these tests rewrite files in place and need the current bytes.
    vips_cache_set_max(0);
    return true;
  }();
  (void)done;
}

// Gradients plus noise, so that resampling and encoding see photo-like content.
VImage photo(int w, int h, int bands = 3) {
  // Red rises from left to right, green from top to bottom, and blue is their mean. Tests use the
  // red slope to see that the picture survived.
  init_vips();
  // A two-band image in which each pixel holds its own x and y.
  VImage xy = VImage::xyz(w, h);
  // Scales the last column to 255: for w = 4000, 3999 * 255 / 3999. The lower bound of 1 avoids a
  // division by zero for images one pixel wide.
  VImage x = xy[0] * (255.0 / std::max(w - 1, 1));
  VImage y = xy[1] * (255.0 / std::max(h - 1, 1));
  VImage rgb = x.bandjoin(y).bandjoin((x + y) * 0.5) +
               VImage::gaussnoise(w, h, VImage::option()->set("sigma", 12.0)->set("mean", 0.0));
  // The fourth band is a constant alpha of 200, so such a picture is slightly see-through
  // everywhere.
  if (bands == 4) rgb = rgb.bandjoin(VImage::black(w, h) + 200);
  // The cast clips what the noise pushed below 0 or above 255; the copy merely retags the colour
  // space and converts nothing.
  return rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// `pixel` needs four values, one per band, with alpha last.
VImage solid_rgba(int w, int h, std::vector<double> pixel) {
  init_vips();
  return (VImage::black(w, h, VImage::option()->set("bands", 4)) + pixel)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Names the JPEG loader explicitly, so a file in another format throws instead of giving a size.
std::pair<int, int> jpeg_size(const fs::path& p) {
  VImage img = VImage::jpegload(p.c_str());
  return {img.width(), img.height()};
}

// Nanoseconds are cut, not rounded: 123456789 ns counts as 123 ms.
int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// An absent `size` leaves the key out, while `Json(nullptr)` sends an explicit null. A failed call
// is recorded without stopping the test and yields a null Json.
Json thumb(TestApp& app, const fs::path& source, std::optional<Json> size = std::nullopt) {
  Json args = {{"path", source.string()}};
  if (size) args["size"] = *size;
  auto reply = app.call("ensure_image_thumbnail_file", args);
  EXPECT_TRUE(reply.has_value()) << reply.error().text();
  return reply.value_or(Json());
}

// Holds for the default cache location; a chosen cache folder moves the thumbnails elsewhere.
fs::path bucket_folder(TestApp& app, int bucket) {
  return app.data_dir() / "web_image_cache" / "thumbs" / std::to_string(bucket);
}

// The bucket is the smallest of 256, 512, 1024 and 2048 that is not below the request: 257 gives
// 512. Larger requests stop at 2048, and no request at all means 512.
TEST(ThumbnailSizing, BucketsFollowTheRequestedSize) {
  struct Case {
    std::optional<uint32_t> requested;
    uint32_t bucket;
  } cases[] = {{std::nullopt, 512}, {0, 256},     {1, 256},       {256, 256},
               {257, 512},          {512, 512},   {513, 1024},    {1024, 1024},
               {1025, 2048},        {4096, 2048}, {100000, 2048}, {UINT32_MAX, 2048}};
  for (const auto& c : cases)
    EXPECT_EQ(media::thumbnail_bucket(c.requested), c.bucket) << c.requested.value_or(999);
}

// The longer side becomes the bucket and the other is scaled and rounded to nearest: 1023x767 at
// 512 gives 767 * 512 / 1023 = 383.9, so 384. A side never drops to zero: 4000x1 gives 0.13, which
// is raised to 1.
TEST(ThumbnailSizing, LongerSideFitsTheBucketWithoutEnlarging) {
  struct Case {
    uint32_t w, h, bucket, out_w, out_h;
  } cases[] = {
      {4000, 1000, 512, 512, 128}, {1000, 4000, 512, 128, 512},    {300, 200, 512, 300, 200},
      {1, 1, 512, 1, 1},           {512, 512, 512, 512, 512},      {513, 513, 512, 512, 512},
      {4000, 1, 512, 512, 1},      {1, 9000, 256, 1, 256},         {1023, 767, 512, 512, 384},
      {6000, 4000, 256, 256, 171}, {6000, 4000, 2048, 2048, 1365}, {5000, 3, 1024, 1024, 1},
  };
  for (const auto& c : cases) {
    auto [w, h] = media::thumbnail_size(c.w, c.h, c.bucket);
    EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h << " @" << c.bucket;
    EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h << " @" << c.bucket;
  }
}

TEST(ThumbnailComposite, TransparencySitsOnTheCheckerboard) {
  std::vector<uint8_t> rgba(32 * 32 * 4, 0);  // fully transparent black
  // A black pixel at half alpha on a light square, an opaque colour on a dark one.
  auto at = [](uint32_t x, uint32_t y) { return (size_t(y) * 32 + x) * 4; };
  // Offset 3 within a pixel is its alpha byte; the colour bytes stay black.
  rgba[at(1, 1) + 3] = 128;
  uint8_t colour[] = {12, 200, 77, 255};
  std::copy(colour, colour + 4, rgba.begin() + at(20, 3));

  std::vector<uint8_t> rgb(32 * 32 * 3);
  media::composite_on_checkerboard(rgba.data(), 32, 32, rgb.data());
  // The result has no alpha, so the stride here is 3 bytes per pixel against 4 in the input.
  auto px = [&](uint32_t x, uint32_t y) {
    size_t i = (size_t(y) * 32 + x) * 3;
    return std::array<int, 3>{rgb[i], rgb[i + 1], rgb[i + 2]};
  };
  // Squares are 16 pixels wide and start light at the origin. A pixel is light when x / 16 + y /
  // 16 is even: (16, 16) gives 2 and 230, (15, 16) gives 1 and 207.
  EXPECT_EQ(px(0, 0), (std::array<int, 3>{230, 230, 230}));
  EXPECT_EQ(px(16, 16), (std::array<int, 3>{230, 230, 230}));
  EXPECT_EQ(px(31, 31), (std::array<int, 3>{230, 230, 230}));
  EXPECT_EQ(px(16, 0), (std::array<int, 3>{207, 207, 207}));
  EXPECT_EQ(px(0, 16), (std::array<int, 3>{207, 207, 207}));
  EXPECT_EQ(px(15, 16), (std::array<int, 3>{207, 207, 207}));
  // Black at alpha 128 lets 127/255 of the light square through: 230 * 127 / 255 = 114.5, which
  // rounds to 115.
  EXPECT_EQ(px(1, 1), (std::array<int, 3>{115, 115, 115}));
  EXPECT_EQ(px(20, 3), (std::array<int, 3>{12, 200, 77}));
}

TEST(ImageThumbnailCommand, MakesTheThumbnailAndReplies) {
  TestApp app;
  TempDir src;
  fs::path source = src / "wide.png";
  photo(4000, 1000).write_to_file(source.c_str());

  Json reply = thumb(app, source);
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this comparison pins the order of the keys as well
  // as their names.
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "size", "width", "height", "fingerprint", "fileSize",
                                            "modifiedAt", "cacheHit"}));
  std::string fingerprint = reply["fingerprint"];
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{64}"))) << fingerprint;
  // The file name is the source's fingerprint plus a fixed suffix, so source and bucket together
  // determine the path.
  EXPECT_EQ(reply["path"], (bucket_folder(app, 512) / (fingerprint + ".alpha-v2.jpg")).string());
  EXPECT_EQ(reply["size"], 512);
  EXPECT_EQ(reply["width"], 512);
  EXPECT_EQ(reply["height"], 128);
  EXPECT_EQ(reply["fileSize"], fs::file_size(source));
  EXPECT_EQ(reply["modifiedAt"], mtime_ms(source));
  EXPECT_EQ(reply["cacheHit"], false);
  EXPECT_EQ(jpeg_size(reply["path"].get<std::string>()), (std::pair{512, 128}));
  // Only the thumbnail is left in the bucket folder (no temporary siblings).
  EXPECT_EQ(std::distance(fs::directory_iterator(bucket_folder(app, 512)), fs::directory_iterator()), 1);

  // Nothing has changed in between, so the second call must find the first one's file.
  Json again = thumb(app, source);
  EXPECT_EQ(again["path"], reply["path"]);
  EXPECT_EQ(again["width"], 512);
  EXPECT_EQ(again["height"], 128);
  EXPECT_EQ(again["cacheHit"], true);
}

TEST(ImageThumbnailCommand, RequestedSizesMapToBuckets) {
  TestApp app;
  TempDir src;
  fs::path source = src / "photo.jpg";
  photo(3000, 2000).write_to_file(source.c_str());
  // Heights follow from 3000x2000: 2000 * 512 / 3000 = 341.3 gives 341, and at 256 it is 170.7, so
  // 171. An explicit null behaves like a missing size.
  struct Case {
    std::optional<Json> size;
    int bucket, width, height;
  } cases[] = {{std::nullopt, 512, 512, 341},  {Json(nullptr), 512, 512, 341},  {Json(0), 256, 256, 171},
               {Json(256), 256, 256, 171},     {Json(257), 512, 512, 341},      {Json(1024), 1024, 1024, 683},
               {Json(1025), 2048, 2048, 1365}, {Json(100000), 2048, 2048, 1365}};
  for (const auto& c : cases) {
    Json reply = thumb(app, source, c.size);
    EXPECT_EQ(reply["size"], c.bucket) << reply.dump();
    EXPECT_EQ(reply["width"], c.width) << reply.dump();
    EXPECT_EQ(reply["height"], c.height) << reply.dump();
    EXPECT_EQ(jpeg_size(reply["path"].get<std::string>()), (std::pair{c.width, c.height}));
    EXPECT_TRUE(reply["path"].get<std::string>().starts_with(bucket_folder(app, c.bucket).string()));
  }
}

TEST(ImageThumbnailCommand, JpegsDecodedAtReducedSizeKeepExactDimensions) {
  TestApp app;
  TempDir src;
  // JPEG decoders can shrink by 2, 4 or 8 while loading, which leaves sizes that do not divide
  // evenly slightly off. For 2049x2047 at 1024 the height must be 2047 * 1024 / 2049 = 1023, not
  // the 1024 of a plain halving rounded up.
  struct Case {
    int w, h;
  } cases[] = {{6000, 4000}, {4999, 3333}, {8191, 33}, {33, 8191}, {2049, 2047}};
  for (const auto& c : cases) {
    fs::path source = src / fmt::format("{}x{}.jpg", c.w, c.h);
    photo(c.w, c.h).write_to_file(source.c_str());
    for (int bucket : {256, 512, 1024}) {
      // The expected size comes from the function that the sizing tests pin with literal numbers.
      auto [w, h] = media::thumbnail_size(c.w, c.h, bucket);
      Json reply = thumb(app, source, Json(bucket));
      EXPECT_EQ(reply["width"], w) << source << " @" << bucket;
      EXPECT_EQ(reply["height"], h) << source << " @" << bucket;
      EXPECT_EQ(jpeg_size(reply["path"].get<std::string>()), (std::pair<int, int>(w, h)));
    }
  }
}

TEST(ImageThumbnailCommand, SmallImagesAreNotEnlarged) {
  TestApp app;
  TempDir src;
  // All three fit the default bucket of 512; 512x7 lies exactly on its limit.
  struct Case {
    int w, h;
  } cases[] = {{300, 200}, {1, 1}, {512, 7}};
  for (const auto& c : cases) {
    fs::path source = src / fmt::format("{}x{}.png", c.w, c.h);
    photo(c.w, c.h).write_to_file(source.c_str());
    Json reply = thumb(app, source);
    EXPECT_EQ(reply["width"], c.w);
    EXPECT_EQ(reply["height"], c.h);
    EXPECT_EQ(jpeg_size(reply["path"].get<std::string>()), (std::pair{c.w, c.h}));
  }
}

TEST(ImageThumbnailCommand, DecodesTheUsualFormats) {
  TestApp app;
  TempDir src;
  init_vips();
  VImage rgb = photo(800, 600);
  VImage rgba = photo(800, 600, 4);
  VImage grey = rgb.extract_band(0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // Multiplying by 257 maps 8 bits onto the full 16-bit range, since 255 * 257 = 65535.
  VImage deep = (rgb.cast(VIPS_FORMAT_USHORT) * 257)
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  // Floating-point samples from 0 to 1, as the HDR case needs.
  VImage linear = (rgb.cast(VIPS_FORMAT_FLOAT) / 255.0)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_scRGB));
  // Covers colour, grey, alpha, 16-bit and float sources. The upper-case "c.JPG" also shows that
  // the extension's case does not matter.
  struct Case {
    std::string name;
    VImage image;
  } cases[] = {{"a.png", rgb},   {"b.png", rgba}, {"grey.png", grey}, {"deep.png", deep}, {"c.JPG", rgb},
               {"d.jpeg", grey}, {"e.gif", rgb},  {"f.webp", rgba},   {"g.tif", deep},    {"h.tiff", rgba},
               {"i.ppm", rgb},   {"j.pgm", grey}, {"k.hdr", linear}};
  for (auto& c : cases) {
    fs::path source = src / c.name;
    if (c.name.ends_with(".hdr"))
      c.image.radsave(source.c_str());
    else if (c.name.ends_with(".pgm") || c.name.ends_with(".ppm"))
      c.image.ppmsave(source.c_str());
    else
      c.image.write_to_file(source.c_str());
    // Called directly rather than through `thumb`, so that a failure stops the test before the
    // missing reply is used.
    auto reply = app.call("ensure_image_thumbnail_file", {{"path", source.string()}});
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().text();
    EXPECT_EQ((*reply)["width"], 512) << c.name;
    EXPECT_EQ((*reply)["height"], 384) << c.name;
    // The gradient survives: dark on the left, bright on the right of the red channel.
    VImage out = VImage::jpegload((*reply)["path"].get<std::string>().c_str());
    // Grey sources are widened to three bands and alpha is flattened away.
    EXPECT_EQ(out.bands(), 3) << c.name;
    // The bound leaves room for transparency: at alpha 200 the checkerboard adds about 47 to a
    // left edge of about 8 * 200 / 255, giving some 53, still below 70.
    EXPECT_LT(out.extract_area(0, 0, 32, 384)[0].avg(), 70) << c.name;
    EXPECT_GT(out.extract_area(480, 0, 32, 384)[0].avg(), 190) << c.name;
  }
}

// The extension chooses the decoder, and content in another format is refused even when it is a
// valid image. `fs::is_empty` throws for a missing path, so the check after the loop also needs
// the bucket folder to exist once the calls have failed.
TEST(ImageThumbnailCommand, ContentMustMatchTheExtension) {
  TestApp app;
  TempDir src;
  fs::path png_as_jpg = src / "really_png.jpg";
  photo(64, 64).pngsave(png_as_jpg.c_str());
  fs::path png_as_bmp = src / "really_png.bmp";
  photo(64, 64).pngsave(png_as_bmp.c_str());
  fs::path text = src / "notes.txt";
  testing::write_text(text, "hello");
  fs::path bare = src / "noextension";
  photo(64, 64).pngsave(bare.c_str());

  struct Case {
    fs::path source;
    std::string error;  // empty: any decoder text
  } cases[] = {{png_as_jpg, ""},
               {png_as_bmp, "Format error decoding BMP: the file holds another image format"},
               {text, "The file extension .txt was not recognized as an image format"},
               {bare, "The image format could not be determined"}};
  for (const auto& c : cases) {
    auto reply = app.call("ensure_image_thumbnail_file", {{"path", c.source.string()}});
    ASSERT_FALSE(reply) << c.source;
    if (c.error.empty())
      EXPECT_FALSE(reply.error().text().empty());
    else
      EXPECT_EQ(reply.error().text(), c.error);
  }
  // A decode failure leaves no file behind.
  EXPECT_TRUE(fs::is_empty(bucket_folder(app, 512)));

  // A real BMP goes through the same decoder and works.
  fs::path bmp = src / "real.bmp";
  // Saving as BMP goes through ImageMagick, so the libvips in use has to be built with it.
  photo(640, 480).magicksave(bmp.c_str(), VImage::option()->set("format", "bmp"));
  auto reply = app.call("ensure_image_thumbnail_file", {{"path", bmp.string()}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["width"], 512);
  EXPECT_EQ((*reply)["height"], 384);
}

TEST(ImageThumbnailCommand, MissingSourcesAndFoldersAreNotLocalFiles) {
  TestApp app;
  TempDir src;
  // A missing file, a folder and an empty path all give the same error.
  for (const fs::path& p : {src / "missing.png", src.path(), fs::path("")}) {
    auto reply = app.call("ensure_image_thumbnail_file", {{"path", p.string()}});
    ASSERT_FALSE(reply) << p;
    EXPECT_EQ(reply.error().text(), "not a local file") << p;
  }
}

TEST(ImageThumbnailCommand, UnreadableCachedFilesAreMadeAgain) {
  TestApp app;
  TempDir src;
  fs::path source = src / "photo.png";
  photo(1200, 900).write_to_file(source.c_str());
  fs::path cached = thumb(app, source)["path"].get<std::string>();

  fs::path png_bytes = src / "x.png";
  photo(50, 50).write_to_file(png_bytes.c_str());
  // Empty, plain text, a valid image of the wrong format, and a JPEG that stops after its first
  // three bytes.
  std::string corruptions[] = {"", "not a jpeg at all", testing::read_text(png_bytes),
                               std::string("\xFF\xD8\xFF", 3)};
  for (const auto& bytes : corruptions) {
    testing::write_text(cached, bytes);
    // The source is untouched, so its key and path stay the same and the new thumbnail has to
    // replace the bad file in place.
    Json reply = thumb(app, source);
    EXPECT_EQ(reply["cacheHit"], false) << bytes.size();
    EXPECT_EQ(reply["path"], cached.string());
    EXPECT_EQ(jpeg_size(cached), (std::pair{512, 384}));
  }

  // A readable header is trusted as it stands: its dimensions are the reply's.
  photo(100, 40).jpegsave(cached.c_str());
  Json reply = thumb(app, source);
  // This source could not produce 100x40, so these numbers can come solely from the cached file's
  // header.
  EXPECT_EQ(reply["cacheHit"], true);
  EXPECT_EQ(reply["width"], 100);
  EXPECT_EQ(reply["height"], 40);
}

TEST(ImageThumbnailCommand, AFolderAtTheThumbnailPathIsLeftAlone) {
  TestApp app;
  TempDir src;
  fs::path source = src / "photo.png";
  photo(600, 600).write_to_file(source.c_str());
  fs::path cached = thumb(app, source)["path"].get<std::string>();
  // The file has to go first, because a folder cannot be created under a path that is a regular
  // file.
  fs::remove(cached);
  // The inner folder makes the obstacle non-empty, so its survival shows that nothing was cleared
  // to make room.
  fs::create_directories(cached / "inner");

  auto reply = app.call("ensure_image_thumbnail_file", {{"path", source.string()}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(cached / "inner"));
}

TEST(ImageThumbnailCommand, UrlsNameTheSameSource) {
  TestApp app;
  TempDir src;
  fs::path source = src / "a photo.png";
  photo(700, 500).write_to_file(source.c_str());
  Json plain = thumb(app, source);
  std::string encoded = source.string();
  encoded.replace(encoded.find(' '), 1, "%20");
  // `encoded` begins with a slash, so the asset form has two slashes after its host and the http
  // form has one, plus a query. All three must come down to the same path.
  for (const std::string& url :
       {"file://" + encoded, "asset://localhost/" + encoded, "http://asset.localhost" + encoded + "?v=1"}) {
    auto reply = app.call("ensure_image_thumbnail_file", {{"path", url}});
    ASSERT_TRUE(reply) << url << ": " << reply.error().text();
    EXPECT_EQ((*reply)["path"], plain["path"]) << url;
    EXPECT_EQ((*reply)["fingerprint"], plain["fingerprint"]) << url;
    // A hit shows that the address form does not enter the cache key.
    EXPECT_EQ((*reply)["cacheHit"], true) << url;
  }
}

TEST(ImageThumbnailCommand, FollowsTheChosenWebImageCacheFolder) {
  TestApp app;
  TempDir src, custom;
  fs::path source = src / "photo.png";
  photo(900, 300).write_to_file(source.c_str());

  // The spaces and the newline around the path have to be trimmed before it is used.
  testing::write_text(app.data_dir() / "web_image_cache_dir.txt", "  " + custom.path().string() + "\n");
  Json reply = thumb(app, source, Json(256));
  EXPECT_TRUE(reply["path"].get<std::string>().starts_with((custom / "thumbs" / "256").string() + "/"))
      << reply["path"];

  // The same app picks up the new setting on its next call, and a relative folder is taken from
  // the data folder.
  testing::write_text(app.data_dir() / "web_image_cache_dir.txt", "relative/cache");
  reply = thumb(app, source, Json(256));
  EXPECT_TRUE(reply["path"].get<std::string>().starts_with(
      (app.data_dir() / "relative" / "cache" / "thumbs" / "256").string() + "/"))
      << reply["path"];
  // The source is unchanged, but a thumbnail in the previous folder does not count for the new
  // one.
  EXPECT_EQ(reply["cacheHit"], false);
}

TEST(ImageThumbnailCommand, AChangedSourceGetsANewThumbnail) {
  TestApp app;
  TempDir src;
  fs::path source = src / "photo.png";
  photo(800, 800).write_to_file(source.c_str());
  Json first = thumb(app, source);

  // The bytes stay the same and just the modification time moves, which is enough to change the
  // key.
  utimbuf times{1700000000, 1700000000};
  ::utime(source.c_str(), &times);
  Json second = thumb(app, source);
  EXPECT_NE(second["fingerprint"], first["fingerprint"]);
  EXPECT_NE(second["path"], first["path"]);
  EXPECT_EQ(second["modifiedAt"], 1700000000000);
  EXPECT_EQ(second["cacheHit"], false);
  // The earlier thumbnail is left in the cache, not deleted when the source changes.
  EXPECT_TRUE(fs::exists(first["path"].get<std::string>()));
}

// The two entries are access time and modification time, in that order; both get the same value.
void set_mtime(const fs::path& p, int64_t sec, int64_t nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// XOR with a non-zero value changes the byte whatever it was, and the file keeps its size. Writing
// also moves the modification time, so callers that compare keys must set it again. `offset` must
// lie inside the file.
void poke(const fs::path& p, size_t offset) {
  std::string bytes = testing::read_text(p);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
  testing::write_text(p, bytes);
}

TEST(ImageThumbnailCommand, FingerprintKeysSizeTimeHeadAndTail) {
  TestApp app;
  TempDir src;
  // The key of a tiny file, worked out independently.
  fs::path tiny = src / "tiny.ppm";
  std::string ppm = std::string("P6\n1 1\n255\n") + std::string("\x10\x20\x30", 3);
  testing::write_text(tiny, ppm);
  // The nanoseconds are chosen so that cutting to milliseconds shows: the key and the reply both
  // use 1700000000123.
  set_mtime(tiny, 1700000000, 123456789);
  std::string input = "quillory-fast-fingerprint-v1";
  // Size and time go in as 8 bytes each, lowest byte first: the 14-byte file contributes 14
  // followed by seven zero bytes. The content follows once, as a file this small is not split into
  // head and tail.
  for (uint64_t v : {uint64_t(ppm.size()), uint64_t(1700000000123)})
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(v >> (8 * i)));
  input += ppm;
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  Json reply = thumb(app, tiny);
  EXPECT_EQ(reply["fingerprint"], hex_encode(std::string_view(reinterpret_cast<char*>(digest), len)));
  EXPECT_EQ(reply["modifiedAt"], 1700000000123);
  EXPECT_EQ(reply["fileSize"], ppm.size());

  // Only the first and last 64 KiB are read: a change in between keeps the cached thumbnail.
  fs::path big = src / "big.ppm";
  photo(300, 300).ppmsave(big.c_str());
  size_t size = fs::file_size(big);
  // 131072 is twice 64 KiB. A file no larger than that would have no unread middle for the first
  // case to change.
  ASSERT_GT(size, 131072u);
  set_mtime(big, 1600000000, 0);
  Json first = thumb(app, big);
  // With 300 * 300 * 3 = 270000 bytes of pixels, half the size falls in the unread middle, while
  // the other two offsets lie in the tail and the head.
  struct Case {
    size_t offset;
    bool same_key;
  } cases[] = {{size / 2, true}, {size - 100, false}, {100, false}};
  std::string original = testing::read_text(big);
  for (const auto& c : cases) {
    // Starting from the original each time keeps every case one byte away from the first
    // fingerprint.
    testing::write_text(big, original);
    poke(big, c.offset);
    // Without this the rewrite alone would change the time and with it the key, hiding what the
    // changed byte does.
    set_mtime(big, 1600000000, 0);
    Json reply = thumb(app, big);
    EXPECT_EQ(reply["fingerprint"] == first["fingerprint"], c.same_key) << c.offset;
    EXPECT_EQ(reply["cacheHit"], c.same_key) << c.offset;
  }
}

TEST(ImageThumbnailCommand, TransparentAreasShowTheCheckerboard) {
  TestApp app;
  TempDir src;
  fs::path source = src / "clear.png";
  // At 64x64 the picture is not scaled, so output pixels line up with the 16-pixel squares.
  solid_rgba(64, 64, {0, 0, 0, 0}).write_to_file(source.c_str());
  Json reply = thumb(app, source);
  VImage out = VImage::jpegload(reply["path"].get<std::string>().c_str());
  // Square centres, away from the JPEG's ringing at the edges.
  EXPECT_NEAR(out.extract_area(6, 6, 4, 4).avg(), 230, 3);
  // Columns 22 to 25 surround the middle of the second square, which spans 16 to 31. The tolerance
  // of 3 allows for JPEG loss.
  EXPECT_NEAR(out.extract_area(22, 6, 4, 4).avg(), 207, 3);
  EXPECT_NEAR(out.extract_area(6, 22, 4, 4).avg(), 207, 3);
  EXPECT_NEAR(out.extract_area(22, 22, 4, 4).avg(), 230, 3);

  fs::path opaque = src / "red.png";
  solid_rgba(64, 64, {220, 20, 20, 255}).write_to_file(opaque.c_str());
  VImage red = VImage::jpegload(thumb(app, opaque)["path"].get<std::string>().c_str());
  // At full alpha none of the checkerboard may show through, even though the source has an alpha
  // band.
  EXPECT_NEAR(red.extract_area(20, 20, 8, 8)[0].avg(), 220, 4);
  EXPECT_NEAR(red.extract_area(20, 20, 8, 8)[1].avg(), 20, 4);
}

TEST(ImageThumbnailCommand, ConcurrentCallsLeaveOneWholeThumbnail) {
  TestApp app;
  TempDir src;
  fs::path source = src / "photo.jpg";
  photo(3000, 2000).write_to_file(source.c_str());
  // Sized up front, so each thread writes to its own element and the vector does not move while
  // they run.
  std::vector<CommandReply> replies(6);
  std::vector<std::thread> threads;
  for (auto& r : replies)
    threads.emplace_back([&] { r = app.call("ensure_image_thumbnail_file", {{"path", source.string()}}); });
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["path"], (*replies[0])["path"]);
  }
  EXPECT_EQ(jpeg_size((*replies[0])["path"].get<std::string>()), (std::pair{512, 341}));
  // A single entry means that the six calls agreed on one file and left no temporary ones beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(bucket_folder(app, 512)), fs::directory_iterator()), 1);
}

TEST(ImageThumbnailCommand, RejectsBadArguments) {
  TestApp app;
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(),
       "invalid args `path` for command `ensure_image_thumbnail_file`: command "
       "ensure_image_thumbnail_file missing required key path"},
      {{{"path", 5}},
       "invalid args `path` for command `ensure_image_thumbnail_file`: invalid type: integer `5`, "
       "expected a string"},
      {{{"path", "/x.png"}, {"size", "512"}},
       "invalid args `size` for command `ensure_image_thumbnail_file`: invalid type: string \"512\", "
       "expected u32"},
  };
  for (const auto& c : cases) {
    auto reply = app.call("ensure_image_thumbnail_file", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error().text(), c.error);
  }
  // Below the range, one past the largest u32 (2^32 = 4294967296), and a fraction. Just the start
  // of the message is compared, since the rest depends on the value.
  for (Json size : {Json(-1), Json(4294967296LL), Json(1.5)}) {
    auto reply = app.call("ensure_image_thumbnail_file", {{"path", "/x.png"}, {"size", size}});
    ASSERT_FALSE(reply) << size;
    EXPECT_TRUE(reply.error().text().starts_with("invalid args `size` for command `ensure_image_thumbnail_file`: "))
        << reply.error().text();
  }
}

// Four flat quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
VImage quadrants(int w, int h) {
  init_vips();
  // Builds one flat block; each pixel gets the three values of `rgb`, one per band.
  auto block = [](int bw, int bh, std::vector<double> rgb) {
    return (VImage::black(bw, bh, VImage::option()->set("bands", 3)) + rgb).cast(VIPS_FORMAT_UCHAR);
  };
  // The right and lower blocks take the remainder, so odd sizes still add up: w = 5 splits into 2
  // and 3.
  VImage top = block(w / 2, h / 2, {220, 20, 20}).join(block(w - w / 2, h / 2, {20, 200, 20}), VIPS_DIRECTION_HORIZONTAL);
  VImage bottom =
      block(w / 2, h - h / 2, {20, 20, 220}).join(block(w - w / 2, h - h / 2, {250, 250, 250}), VIPS_DIRECTION_HORIZONTAL);
  return top.join(bottom, VIPS_DIRECTION_VERTICAL).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage decode_region(const Json& reply) {
  std::string url = reply["url"];
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  static std::string bytes;  // new_from_buffer reads it lazily
  // Invalid base64 turns into empty bytes, which then fail to load as an image.
  bytes = decode_base64_strict(url.substr(prefix.size())).value_or("");
  // `copy_memory` decodes all pixels now, so the returned image no longer depends on the shared
  // buffer that the next call overwrites.
  return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

TEST(ImageRegionCommand, RendersTheAskedPartScaledToFit) {
  TestApp app;
  TempDir src;
  fs::path source = src / "large.jpg";
  quadrants(4096, 3072).write_to_file(source.c_str());
  // Edges are fractions of the image. The first case covers 2048x1536 pixels, scaled by 0.25 to
  // 512x384. The fourth covers 1024x768 and is held to a height of 200, so its width is 1024 * 200
  // / 768 = 266.7, or 267. In the last, rows 1843.2 to 2150.4 widen to 1843 to 2151, which is 308.
  struct Case {
    double left, top, right, bottom;
    uint32_t max_w, max_h;
    int out_w, out_h;
    std::array<int, 3> centre;  // the colour in the middle of the result
  } cases[] = {
      // The bottom-right quadrant, shrunk on load (4x smaller than asked).
      {0.5, 0.5, 1, 1, 512, 512, 512, 384, {250, 250, 250}},
      // A corner of the top-left quadrant, at its own size: never enlarged.
      {0, 0, 0.0625, 0.0625, 1200, 900, 256, 192, {220, 20, 20}},
      // Beyond the image: clamped to it.
      {0.9375, -0.1, 1.2, 0.125, 1000, 1000, 256, 384, {20, 200, 20}},
      // Limited by height.
      {0, 0.75, 0.25, 1, 800, 200, 267, 200, {20, 20, 220}},
      // Parts of pixels widen to whole ones: 409.6 to 819.2 is 409 to 820.
      {0.1, 0.6, 0.2, 0.7, 2000, 2000, 411, 308, {20, 20, 220}},
  };
  for (const auto& c : cases) {
    auto reply = app.call("render_image_region", {{"path", source.string()},
                                                  {"left", c.left},
                                                  {"top", c.top},
                                                  {"right", c.right},
                                                  {"bottom", c.bottom},
                                                  {"maxWidth", c.max_w},
                                                  {"maxHeight", c.max_h}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["width"], c.out_w) << c.left << "," << c.top;
    EXPECT_EQ((*reply)["height"], c.out_h) << c.left << "," << c.top;
    // The reply also gives the full size of the source, whatever part was asked for.
    EXPECT_EQ((*reply)["imageWidth"], 4096);
    EXPECT_EQ((*reply)["imageHeight"], 3072);
    VImage img = decode_region(*reply);
    ASSERT_EQ(img.width(), c.out_w);
    ASSERT_EQ(img.height(), c.out_h);
    // Every case lies within one flat quadrant, so the colour in the middle tells which part was
    // cut out; 12 is the allowance for JPEG loss.
    std::vector<double> px = img.getpoint(c.out_w / 2, c.out_h / 2);
    for (int b = 0; b < 3; b++) EXPECT_NEAR(px[b], c.centre[b], 12) << c.left << "," << c.top << " band " << b;
  }
}

TEST(ImageRegionCommand, RefusesEmptyRegionsAndUnknownFiles) {
  TestApp app;
  TempDir src;
  fs::path source = src / "small.png";
  quadrants(64, 64).write_to_file(source.c_str());
  // The left and top edges stay at 0.25, so the callers vary what makes a region empty.
  auto region = [&](const std::string& path, double right, double bottom, uint32_t max_w) {
    return app.call("render_image_region", {{"path", path}, {"left", 0.25}, {"top", 0.25}, {"right", right},
                                            {"bottom", bottom}, {"maxWidth", max_w}, {"maxHeight", 100}});
  };
  // Zero width (right equals left), a bottom edge above the top one, and a result limited to zero
  // pixels wide.
  for (auto reply : {region(source.string(), 0.25, 1, 100), region(source.string(), 1, 0.1, 100),
                     region(source.string(), 1, 1, 0)}) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "invalid image region");
  }
  EXPECT_FALSE(region((src / "missing.png").string(), 1, 1, 100));
  // notes.txt is never created, so this error shows that the extension is checked before the file
  // is opened.
  EXPECT_EQ(region((src / "notes.txt").string(), 1, 1, 100).error().text(),
            "The file extension .txt was not recognized as an image format");
  // The two maximum sizes are absent as well, but `bottom` is the key that gets reported.
  auto missing = app.call("render_image_region", {{"path", source.string()}, {"left", 0}, {"top", 0}, {"right", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "invalid args `bottom` for command `render_image_region`: command render_image_region missing required "
            "key bottom");
  // The whole of a small PNG comes back whole.
  auto whole = app.call("render_image_region", {{"path", source.string()}, {"left", 0}, {"top", 0}, {"right", 1},
                                                {"bottom", 1}, {"maxWidth", 100}, {"maxHeight", 100}});
  // Whole numbers are accepted for the edges, and the result stays at 64x64 although 100x100 was
  // allowed.
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ((*whole)["width"], 64);
  EXPECT_EQ((*whole)["height"], 64);
}

}  // namespace
}  // namespace quillory
