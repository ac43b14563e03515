// Reference images from every source form, with real images made here: the pass-through sets,
// PNG re-encoding, the JPEG ladder, and the workflow reference file names.
#include "media/reference_images.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "media/media_cache.h"
#include "support/base64.h"
#include "support/data_url.h"
#include "media/media_types.h"
#include "media/vips_support.h"
#include "net/http_client.h"
#include "testing/loopback_server.h"
#include "testing/test_support.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::TempDir;
using vips::VImage;

std::string encode(const VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A w x h sRGB picture with a gradient, and an alpha band when asked.
VImage picture(int w, int h, bool alpha = false) {
  ensure_vips();
  VImage xy = VImage::xyz(w, h);
  VImage r = (xy.extract_band(0) * (255.0 / std::max(w - 1, 1)));
  VImage g = (xy.extract_band(1) * (255.0 / std::max(h - 1, 1)));
  VImage b = r * 0 + 128;
  VImage img = VImage::bandjoin(std::vector<VImage>{r, g, b});
  if (alpha) img = img.bandjoin(r * 0);  // fully transparent
  return img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Noise does not compress: a large PNG from few pixels.
VImage noise(int w, int h) {
  ensure_vips();
  VImage n = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80.0)->set("mean", 128.0));
  VImage img = VImage::bandjoin(std::vector<VImage>{
      n, VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80.0)->set("mean", 128.0)),
      VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80.0)->set("mean", 128.0))});
  return img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The PNG with a private ancillary chunk before IEND so that it is exactly `size` bytes.
std::string pad_png(const std::string& png, size_t size) {
  const size_t iend = png.size() - 12;
  const size_t data_len = size - png.size() - 12;
  std::string chunk;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>((v >> s) & 0xff);
  };
  put32(static_cast<uint32_t>(data_len));
  std::string body = "prVt" + std::string(data_len, 'x');
  chunk += body;
  put32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return png.substr(0, iend) + chunk + png.substr(iend);
}

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + encode_base64(bytes);
}

VImage decode_data_url(const std::string& url) {
  auto parts = parse_data_url(url);
  EXPECT_TRUE(parts) << parts.error().text();
  return VImage::new_from_buffer(parts->bytes.data(), parts->bytes.size(), "").copy_memory();
}

TEST(ImageSourceToDataUrl, PassesTheDataUrlFormatsAndReencodesTheRest) {
  VImage img = picture(40, 30);
  const std::vector<std::pair<const char*, const char*>> passthrough = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"}};
  for (const auto& [suffix, mime] : passthrough) {
    std::string url = data_url(mime, encode(img, suffix));
    auto out = image_source_to_data_url("  " + url + "\n");
    ASSERT_TRUE(out) << mime << ": " << out.error().text();
    EXPECT_EQ(*out, url) << mime;
  }
  // Not in the set: decoded by content and re-encoded as PNG, whatever the type says.
  VImage grey_alpha = VImage::bandjoin(std::vector<VImage>{img.extract_band(0), img.extract_band(1)})
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  for (const std::string& bytes : {encode(img, ".tif"), encode(img, ".png"), encode(grey_alpha, ".png"),
                                   encode(img.extract_band(0), ".tif")}) {
    auto out = image_source_to_data_url(data_url("image/bmp", bytes));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->starts_with("data:image/png;base64,"));
    VImage back = decode_data_url(*out);
    EXPECT_EQ(back.width(), 40);
    EXPECT_EQ(back.height(), 30);
    EXPECT_EQ(back.bands(), 4);  // 8-bit RGBA
  }
}

TEST(ImageSourceToDataUrl, FilesByTheirPathAndUrlForms) {
  TempDir dir;
  VImage img = picture(20, 10);
  std::string png = encode(img, ".png");
  testing::write_text(dir / "a b.png", png);
  testing::write_text(dir / "x.bmp", encode(img, ".tif"));  // a BMP name holding a TIFF
  testing::write_text(dir / "noext", png);
  testing::write_text(dir / "bad.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  const std::string expected = data_url("image/png", png);
  const std::string path = (dir / "a b.png").string();
  for (const std::string& source :
       {path, "file://" + std::string(dir.path()) + "/a%20b.png",
        "asset://localhost/" + std::string(dir.path()).substr(1) + "/a%20b.png"}) {
    auto out = image_source_to_data_url(source);
    ASSERT_TRUE(out) << source << ": " << out.error().text();
    EXPECT_EQ(*out, expected) << source;
  }
  // No extension counts as image/png: passed on unchecked.
  EXPECT_EQ(image_source_to_data_url((dir / "noext").string()).value(), expected);
  // A real BMP (ImageMagick's decoder) re-encodes too.
  testing::write_text(dir / "real.bmp", encode(img, ".bmp"));
  auto real_bmp = image_source_to_data_url((dir / "real.bmp").string());
  ASSERT_TRUE(real_bmp) << real_bmp.error().text();
  EXPECT_EQ(decode_data_url(*real_bmp).width(), 20);
  auto bmp = image_source_to_data_url((dir / "x.bmp").string());
  ASSERT_TRUE(bmp) << bmp.error().text();
  EXPECT_TRUE(bmp->starts_with("data:image/png;base64,"));
  auto svg = image_source_to_data_url((dir / "bad.svg").string());
  ASSERT_FALSE(svg);
  EXPECT_TRUE(svg.error().text().starts_with("参考图格式转换失败：")) << svg.error().text();
}

TEST(ImageSourceToDataUrl, OtherSources) {
  EXPECT_EQ(image_source_to_data_url(" \t").error().text(), "empty image source");
  EXPECT_EQ(image_source_to_data_url(" https://example.com/a.png ").value(), "https://example.com/a.png");
  EXPECT_EQ(image_source_to_data_url("just-a-word").value(), "just-a-word");
  EXPECT_EQ(image_source_to_data_url("file:///no/such/file.png").error().text(),
            "local image source does not exist or is not a file");
  EXPECT_EQ(image_source_to_data_url("data:image/png;base64").error().text(), "参考图不是 data URL");
  EXPECT_EQ(image_source_to_data_url("data:image/png;base64,QUJDRA").error().text(),
            "参考图 Base64 解析失败：Invalid padding");
  // A GIF data URL stays as it is, even when its bytes are no image.
  EXPECT_EQ(image_source_to_data_url("data:image/gif;base64,QUJD").value(), "data:image/gif;base64,QUJD");
}

TEST(NormalizeReferenceImage, CapBoundaryAndTheJpegLadder) {
  std::string small = encode(picture(16, 16), ".png");
  std::string at_cap = pad_png(small, kReferenceImageCap);
  ASSERT_EQ(at_cap.size(), kReferenceImageCap);
  auto kept = normalize_reference_image(at_cap, "image/png");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->mime, "image/png");
  EXPECT_EQ(kept->bytes, at_cap);

  auto over = normalize_reference_image(pad_png(small, kReferenceImageCap + 1), "image/png");
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->mime, "image/jpeg");
  VImage jpeg = VImage::new_from_buffer(over->bytes.data(), over->bytes.size(), "");
  EXPECT_EQ(jpeg.width(), 16);

  // A real 7 MiB PNG: down the ladder to a JPEG under the cap.
  std::string big = encode(noise(2000, 2000), ".png");
  ASSERT_GT(big.size(), 7u * 1024 * 1024);
  auto laddered = normalize_reference_image(big, "image/png");
  ASSERT_TRUE(laddered) << laddered.error().text();
  EXPECT_EQ(laddered->mime, "image/jpeg");
  EXPECT_LE(laddered->bytes.size(), kReferenceImageCap);
  EXPECT_TRUE(laddered->bytes.starts_with("\xFF\xD8\xFF"));

  // Outside the upload set (GIF, BMP-typed) even small images become JPEG.
  auto gif = normalize_reference_image(encode(picture(8, 8), ".gif"), "image/gif");
  ASSERT_TRUE(gif) << gif.error().text();
  EXPECT_EQ(gif->mime, "image/jpeg");
  auto text = normalize_reference_image("hello", "image/bmp");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("参考图格式转换失败：")) << text.error().text();
}

TEST(CompressReferenceJpeg, TransparentPixelsBecomeWhite) {
  VImage clear = picture(32, 32, true);
  auto jpeg = compress_reference_jpeg(clear, 92);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  VImage back = VImage::new_from_buffer(jpeg->data(), jpeg->size(), "");
  EXPECT_EQ(back.bands(), 3);
  EXPECT_GE(back.min(), 250.0);  // white, up to JPEG rounding
  EXPECT_FALSE(compress_reference_jpeg(clear, 0));
  EXPECT_FALSE(compress_reference_jpeg(clear, 101));
}

TEST(LoadReferenceImage, SourcesAndDownloadTyping) {
  std::string png = encode(picture(12, 12), ".png");
  std::string seen_url;
  FetchedReference answer{200, "OK", std::string("text/html"), png, std::nullopt};
  ReferenceFetcher fetch = [&](const std::string& url) -> Result<FetchedReference> {
    seen_url = url;
    return answer;
  };
  // Content-Type is not an image: the address's extension decides, else PNG.
  auto webp = load_reference_image(fetch, " https://example.com/a/b.webp?x=1 ");
  ASSERT_TRUE(webp) << webp.error().text();
  EXPECT_EQ(seen_url, "https://example.com/a/b.webp?x=1");
  EXPECT_EQ(webp->mime, "image/webp");
  EXPECT_EQ(load_reference_image(fetch, "https://example.com/pic").value().mime, "image/png");
  answer.content_type = "image/jpeg; charset=x";
  EXPECT_EQ(load_reference_image(fetch, "https://example.com/pic").value().mime, "image/jpeg");

  answer.status = 404;
  answer.reason = "Not Found";
  EXPECT_EQ(load_reference_image(fetch, "https://example.com/pic").error().text(),
            "下载参考图失败，HTTP 404 Not Found");
  ReferenceFetcher broken = [](const std::string&) -> Result<FetchedReference> { return fail("timed out"); };
  EXPECT_EQ(load_reference_image(broken, "http://example.com/x").error().text(), "下载参考图失败：timed out");

  EXPECT_EQ(load_reference_image(fetch, "DATA:image/png;base64,QUJD").error().text(),
            "参考图必须是公网 URL、data URL 或本地图片路径");
  EXPECT_EQ(load_reference_image(fetch, "file:///no/such.png").error().text(), "参考图本地文件不存在");
  auto no_marker = load_reference_image(fetch, "data:image/png," + encode_base64(png));
  ASSERT_TRUE(no_marker) << no_marker.error().text();
  EXPECT_EQ(no_marker->bytes, png);
  EXPECT_TRUE(load_reference_image(fetch, "data:image/png;base64,QUJDRA")
                  .error().text()
                  .starts_with("参考图 Base64 解析失败："));
}

// The download road on a real client against a loopback server.
TEST(LoadReferenceImage, DownloadsOverLoopback) {
  testing::ScopedEnv no_proxy("NO_PROXY", "*");
  const std::string png = encode(picture(12, 12), ".png");
  const std::string gif = encode(picture(12, 12), ".gif");
  testing::LoopbackServer server([&](const testing::TestRequest& request, testing::TestResponder& out) {
    if (request.path() == "/a.png") return out.respond(200, {{"Content-Type", "image/png"}}, png);
    if (request.path() == "/anim") return out.respond(200, {{"Content-Type", "text/plain"}}, gif);
    out.respond(404, {{"Content-Type", "text/plain"}}, "missing");
  });
  net::ClientOptions options;
  options.total_timeout_ms = 10000;
  options.proxy_mode = net::ProxyMode::None;
  net::HttpClient client(options);
  ReferenceFetcher fetch = reference_fetcher(client);
  auto direct = load_reference_image(fetch, server.url("/a.png"));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->mime, "image/png");
  EXPECT_EQ(direct->bytes, png);
  // A text Content-Type: typed by the address (no extension gives PNG), which the upload set
  // passes on as it is.
  auto typed = load_reference_image(fetch, server.url("/anim"));
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->mime, "image/png");
  EXPECT_EQ(typed->bytes, gif);
  EXPECT_EQ(load_reference_image(fetch, server.url("/gone.png")).error().text(),
            "下载参考图失败，HTTP 404 Not Found");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].header("accept"), "image/*,*/*");

  const uint16_t closed = testing::free_loopback_port();
  auto refused = load_reference_image(fetch, "http://127.0.0.1:" + std::to_string(closed) + "/x.png");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("下载参考图失败：")) << refused.error().text();
}

TEST(ReadReferenceFile, VideosKeepTheirExtensionImagesBecomeJpeg) {
  TempDir dir;
  testing::write_text(dir / "clip.MOV", "not really a movie");
  testing::write_text(dir / "shot.bmp", encode(picture(10, 10), ".tif"));
  auto mov = read_reference_file((dir / "clip.MOV").string());
  ASSERT_TRUE(mov) << mov.error().text();
  EXPECT_EQ(mov->mime, "video/quicktime");
  EXPECT_EQ(mov->extension, "mov");
  auto bmp = read_reference_file((dir / "shot.bmp").string());
  ASSERT_TRUE(bmp) << bmp.error().text();
  EXPECT_EQ(bmp->mime, "image/jpeg");
  EXPECT_EQ(bmp->extension, "jpg");
  EXPECT_EQ(read_reference_file(" ").error().text(), "R2 参考文件为空");
  EXPECT_EQ(read_reference_file("/no/such/file").error().text(), "R2 参考文件需要本地图片、视频或 data URL");
  auto video = read_reference_file("data:video/webm;base64,QUJD");
  ASSERT_TRUE(video) << video.error().text();
  EXPECT_EQ(video->extension, "webm");
}

// Nothing beyond 64 MiB is read whole: a larger file is refused by its size, a larger download
// ends while it streams.
TEST(ReferenceCaps, LargeFilesAndDownloadsAreRefusedBeforeTheyAreRead) {
  TempDir dir;
  const std::string png = encode(picture(4, 4), ".png");
  for (const char* name : {"big.png", "edge.png"}) {
    testing::write_text(dir / name, png);
    fs::resize_file(dir / name, std::string_view(name) == "big.png" ? kReferenceReadCap + 1 : kReferenceReadCap);
  }
  const std::string big = (dir / "big.png").string();
  const std::string too_big = "文件大于 64 MiB，不能作为参考图";
  EXPECT_EQ(read_reference_file(big).error().text(), "读取 R2 参考文件失败：" + too_big);
  EXPECT_EQ(image_source_to_data_url(big).error().text(), too_big);
  EXPECT_EQ(load_reference_image(ReferenceFetcher{}, big).error().text(), "读取参考图失败：" + too_big);
  EXPECT_EQ(load_reference_image(ReferenceFetcher{}, "file://" + big).error().text(), "读取参考图失败：" + too_big);
  // At the cap the file is read and, being over the pass-through size, re-encoded (the zeros
  // after the PNG's end are ignored by the decoder).
  auto edge = read_reference_file((dir / "edge.png").string());
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(edge->mime, "image/jpeg");

  testing::ScopedEnv no_proxy("NO_PROXY", "*");
  testing::LoopbackServer server([&](const testing::TestRequest& request, testing::TestResponder& out) {
    const uint64_t size = request.path() == "/huge.png" ? kReferenceReadCap + 1 : 1024 * 1024;
    if (!out.respond_head(200, {{"Content-Type", "image/png"}}, size)) return;
    std::string block(1 << 20, '\0');
    block.replace(0, png.size(), png);
    for (uint64_t sent = 0; sent < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
      if (!out.write(std::string_view(block).substr(0, n))) return;
      sent += n;
      block.assign(block.size(), '\0');
    }
  });
  net::ClientOptions options;
  options.total_timeout_ms = 60000;
  options.proxy_mode = net::ProxyMode::None;
  net::HttpClient client(options);
  ReferenceFetcher fetch = reference_fetcher(client);
  auto fetched = fetch(server.url("/huge.png"));
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_TRUE(fetched->body_error);
  EXPECT_NE(fetched->body_error->find("参考图下载超过 64 MiB 上限"), std::string::npos) << *fetched->body_error;
  EXPECT_LE(fetched->body.size(), kReferenceReadCap);
  auto refused = load_reference_image(fetch, server.url("/huge.png"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("读取参考图失败：")) << refused.error().text();
  auto small = fetch(server.url("/small.png"));
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_FALSE(small->body_error);
  EXPECT_EQ(small->body.size(), 1024u * 1024u);
  EXPECT_EQ(small->content_type.value_or(""), "image/png");
}

TEST(ReferenceCaps, ImageSignaturesAreKnownByTheirLeadingBytes) {
  const std::string png = encode(picture(4, 4), ".png");
  const std::string jpeg = encode(picture(4, 4), ".jpg");
  const std::string gif = encode(picture(4, 4), ".gif");
  for (const std::string& image : {png, jpeg, gif, encode(picture(4, 4), ".webp"), encode(picture(4, 4), ".tif")})
    EXPECT_TRUE(has_image_signature(image));
  for (std::string_view other : {"", "-----BEGIN OPENSSH PRIVATE KEY-----", "<svg xmlns='x'/>", "\x89PN", "RIFF0000AVI "})
    EXPECT_FALSE(has_image_signature(other)) << other;
}

TEST(WorkflowReferenceFileName, StemAndExtensionRules) {
  struct Case {
    Json node;
    Json item;
    std::string url;
    std::string expected;
  };
  const std::string jpeg = "data:image/jpeg;base64,AAAA";
  const std::vector<Case> cases = {
      {Json::object(), {{"name", "poster.v2.PNG"}}, jpeg, "poster.v2.jpg"},
      {Json::object(), {{"content", "from content"}}, "data:image/WEBP;base64,x", "from content.webp"},
      {{{"id", "node-1"}}, {{"name", 5}, {"content", true}}, "data:image/gif;base64,x", "node-1.gif"},
      {{{"id", "node-1"}},
       {{"name", "   "}, {"content", "c"}},
       "data:image/x-ms-bmp;base64,x",
       "workflow-reference.bmp"},
      {Json::object(), {{"name", "a/b:c.png"}}, "data:image/svg+xml;base64,x", "a_b_c.svg"},
      {Json::object(), {{"name", "..."}}, jpeg, "dropped_file.jpg"},
      {Json::object(), {{"name", "name .png"}}, jpeg, "name.jpg"},
      {Json::object(), Json::object(), "DATA:image/jpeg;base64,x", "workflow-reference.png"},
      {Json::object(), Json::object(), "data:image/tiff;base64,x", "workflow-reference.png"},
      {Json::object(), Json::object(), "not a data url", "workflow-reference.png"},
      {Json::object(), Json::object(), "data:image/jpeg", "workflow-reference.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workflow_reference_file_name(c.node, c.item, c.url), c.expected) << c.item.dump();
  }
}

}  // namespace
}  // namespace quillory::media
