// The fixed MIME and extension tables, paths as text, and which URLs name local files.
#include "media/media_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/file_names.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::media {
namespace {

TEST(MimeForPath, ByLowerCasedExtensionWithPngDefault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/B.JPG", "image/jpeg"},
      {"/a/b", "image/png"},
      {"/a/.png", "image/png"},
      {"/a/b.opus", "audio/ogg"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"x.json", "application/json; charset=utf-8"},
      {"m.onnx", "application/octet-stream"},
      {"v.M4V", "video/mp4"},
      {"v.mkv", "video/x-matroska"},
      {"a.wma", "audio/x-ms-wma"},
      {"a.tiff", "image/png"},
      {"", "image/png"},
      {"s.svg", "image/svg+xml"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_path(path), mime) << path;
}

TEST(ImageExtForMime, WholeLowerCasedText) {
  EXPECT_EQ(image_ext_for_mime("IMAGE/WEBP"), "webp");
  EXPECT_EQ(image_ext_for_mime("image/jpeg; q=1"), "png");
  EXPECT_EQ(image_ext_for_mime("image/jpg"), "jpg");
  EXPECT_EQ(image_ext_for_mime("image/svg+xml"), "svg");
  EXPECT_EQ(image_ext_for_mime(""), "png");
}

TEST(MediaExtensionForMime, OrderedSubstringTests) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"image/svg+xml", "svg"},
      {"image/x-icon", "png"},
      {"video/ogg", "mp4"},
      {"audio/mpeg", "mp3"},
      {"audio/mp4", "m4a"},
      {"audio/amr", "bin"},
      {"audio/webm", "webm"},
      {"video/quicktime", "mov"},
      {"IMAGE/JPEG; charset=x", "jpg"},
      {"application/octet-stream", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mime, ext] : cases) EXPECT_EQ(media_extension_for_mime(mime), ext) << mime;
}

TEST(IsKnownMediaExtension, TwentyTwoNamesWithoutDot) {
  EXPECT_TRUE(is_known_media_extension("JPEG"));
  EXPECT_TRUE(is_known_media_extension("opus"));
  EXPECT_FALSE(is_known_media_extension(".jpg"));
  EXPECT_FALSE(is_known_media_extension(" jpg"));
  EXPECT_FALSE(is_known_media_extension("heic"));
  EXPECT_FALSE(is_known_media_extension(""));
}

TEST(MediaExtensionFromUrl, LastSegmentImagesAndVideosOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/b/photo.JPG?w=200#top", "jpg"},
      {"/img/", std::nullopt},
      {"/a.mp3", std::nullopt},
      {"C:\\pics\\a.webp", "webp"},
      {"https://x/y.jpeg", "jpeg"},
      {"https://x/a.png/", "png"},
      {"", std::nullopt},
      {"no-dot", std::nullopt},
      {"https://x/clip.MOV?x=1.png", "mov"},
  };
  for (const auto& [url, ext] : cases) EXPECT_EQ(media_extension_from_url(url), ext) << url;
}

TEST(FileExtension, LastComponentRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.GZ", "gz"},
      {".hidden", ""},
      {"photo.", ""},
      {"dir/photo.png/", "png"},
      {"dir/..", ""},
      {"/", ""},
      {"", ""},
      {"dir/a.PNG/.", "png"},
      {"a.b/c", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(file_extension(path), ext) << path;
}

TEST(DisplayPath, KeepsTheBytesOfNamesThatAreNotUtf8) {
  EXPECT_EQ(display_path(std::string("/a/\xFF.png")), "file:///a/%FF.png");
  EXPECT_EQ(display_path(""), "");
  EXPECT_EQ(display_path("/plain/path"), "/plain/path");
  EXPECT_EQ(display_path("/图/a b%3F.png"), "/图/a b%3F.png");
  // What the pages get reads back to the very same path.
  const std::string paths[] = {
      "/a/\xFF.png",
      "/d\xE9p\xF4t/caf\xE9 %41?#x.png",
      "/x/\xE5\x9B/\\back\tslash/\xC0\xAF..\xFF",
      "/x//double/\x80",
  };
  for (const auto& path : paths) {
    std::string text = display_path(path);
    EXPECT_EQ(sanitize_utf8(text), text) << text;
    EXPECT_EQ(local_path_from_url(text), path) << text;
  }
}

TEST(NowMillis, U128MatchesTheSignedCount) {
  int64_t before = now_ms();
  auto wide = now_millis_u128();
  int64_t after = now_ms();
  EXPECT_GE(static_cast<int64_t>(wide), before);
  EXPECT_LE(static_cast<int64_t>(wide), after);
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(static_cast<unsigned __int128>(UINT64_MAX) * 10 + 5), "184467440737095516155");
}

// File URLs are read by the URL parser; one with a host falls back to the text after the slashes.
TEST(LocalPathFromUrl, FileUrlsByTheUrlParser) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {" file:///tmp/a.png?x=1#f ", "/tmp/a.png"},
      {"file://localhost/tmp/a.png", "/tmp/a.png"},
      {"file://LOCALHOST/tmp/a.png", "/tmp/a.png"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///tmp/../etc/x", "/etc/x"},
      {"file:///tmp/%2e%2e/x", "/x"},
      {"file:///tmp\\sub\\x.png", "/tmp/sub/x.png"},
      {"file:///C:/Users/a.png", "/C:/Users/a.png"},
      {"file:///a/%E5%9B%BE.png", "/a/图.png"},
      {"file://server/share/a%20b.png", "server/share/a b.png"},
      {"FILE:///tmp/x", std::nullopt},
      {"/tmp/plain.png", std::nullopt},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(local_path_from_url(text), path) << text;
}

// Asset addresses are known by scheme and host, never by a mention of the asset host elsewhere.
TEST(LocalPathFromUrl, AssetAddressesByParsedSchemeAndHost) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://asset.localhost/%2FUsers%2Fme%2Fx.png?v=1", "/Users/me/x.png"},
      {"HTTPS://Asset.Localhost/tmp/a.png#frag", "/tmp/a.png"},
      {"asset://localhost/%2Ftmp%2Fa%20b.png", "/tmp/a b.png"},
      {"asset://localhost", std::nullopt},
      {"https://evil.example/asset.localhost/etc/passwd", std::nullopt},
      {"https://asset.localhost.evil.example/etc/passwd", std::nullopt},
      {"https://evil.example/?next=asset://localhost/etc/passwd", std::nullopt},
      {"http://asset.localhost:8080/etc/passwd", std::nullopt},
      {"asset://evil/etc/passwd", std::nullopt},
      {"ftp://asset.localhost/etc/passwd", std::nullopt},
      {"/home/me/asset.localhost/x.png", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(local_path_from_url(url), path) << url;
}

}  // namespace
}  // namespace quillory::media
