/*
 * Compresses small contents with Brotli at run time and hands them to the embedded asset table in
 * the form it takes, as path, bytes and size. Requests go from URI to path, from path to table
 * entry, and from entry to unpacked bytes with a content type. The later tests check the URI,
 * Brotli and content type functions alone, including damaged streams. The entries point into
 * strings owned by the fixture, which must outlive the tables built from them.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace quillory::shell {
namespace {

std::string compress(const std::string& in) {
  // Sized to the encoder's upper bound, then cut to the length really written.
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  // Goes in as the capacity of the buffer and comes back as the compressed size.
  size_t size = out.size();
  // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Just the 8-byte PNG signature followed by 5000 patterned bytes, which is enough for type
// detection and for an exact comparison, though no decoder would accept it. Since 7919 mod 256 is
// 239, the pattern starts 0, 239, 222.
std::string png_bytes() {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>(i * 7919 % 256));
  return s;
}

class AssetsTest : public ::testing::Test {
 protected:
  // The path and the packed bytes are stored first and the pointers taken from the stored copies.
  // Pointers into the arguments would dangle once the call ends.
  void add(const char* path, const std::string& content) {
    paths_.push_back(path);
    blobs_.push_back(compress(content));
    entries_.push_back({paths_.back().c_str(),
                        reinterpret_cast<const unsigned char*>(blobs_.back().data()),
                        blobs_.back().size()});
  }
  // The order matters to NothingWithoutAnIndex, which picks the third entry by position.
  void SetUp() override {
    add("/index.html", "<!doctype html><title>i</title>");
    add("/note.html", "<!doctype html><title>n</title>");
    add("/assets/main-1a2b3c4d.js", "console.log('主')");
    add("/assets/platform-1a2b3c4d.css", "body{}");
    add("/contact.png", png_bytes());
    add("/docs/index.html", "<html>docs</html>");
    add("/blob", png_bytes());
  }
  // Deques, because push_back leaves existing elements where they are. A growing vector would move
  // the strings, and short ones keep their characters inside the object, so earlier pointers in
  // entries_ would dangle.
  std::deque<std::string> paths_, blobs_;
  std::vector<EmbeddedAsset> entries_;
};

// An exact path is answered by its own entry. Otherwise "/note" is found as /note.html and "/docs"
// as /docs/index.html, and whatever is still unmatched gets /index.html. The content type follows
// the entry that answered, so the missing script is labelled as HTML.
TEST_F(AssetsTest, LookupOrder) {
  EmbeddedAssetTable table(entries_);
  struct Case {
    const char* request;
    const char* answered_by;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/note", "/note.html", "text/html; charset=utf-8"},
      {"/note.html", "/note.html", "text/html; charset=utf-8"},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/assets/main-1a2b3c4d.js", "/assets/main-1a2b3c4d.js", "text/javascript; charset=utf-8"},
      {"/assets/platform-1a2b3c4d.css", "/assets/platform-1a2b3c4d.css", "text/css; charset=utf-8"},
      // a script that is not in the set gets the entry document, not an error
      {"/assets/missing-00000000.js", "/index.html", "text/html; charset=utf-8"},
      {"/contact.png", "/contact.png", "image/png"},
      {"/blob", "/blob", "image/png"},  // no ending: the contents decide
      {"index.html", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // This step supplies the leading slash for "index.html". The table itself would not find the
    // path without it.
    std::string path = asset_path_of_uri(c.request);
    auto r = resolve_asset(table, path);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.answered_by) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
  }
}

// resolve_asset returns the entry with path and type, whereas get is the bare lookup, without any
// fallback.
TEST_F(AssetsTest, ServesUnpackedBytesExactly) {
  EmbeddedAssetTable table(entries_);
  auto png = resolve_asset(table, "/contact.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bytes, png_bytes());
  auto js = table.get("/assets/main-1a2b3c4d.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, "console.log('主')");
  EXPECT_FALSE(table.get("assets/main-1a2b3c4d.js")) << "paths compare exactly, with the slash";
}

// The table holds just the script. The fallback to /index.html then finds nothing and the result
// is empty, while an exact match still works.
TEST_F(AssetsTest, NothingWithoutAnIndex) {
  std::vector<EmbeddedAsset> only(entries_.begin() + 2, entries_.begin() + 3);
  EmbeddedAssetTable table(only);
  EXPECT_FALSE(resolve_asset(table, "/anything"));
  EXPECT_TRUE(resolve_asset(table, "/assets/main-1a2b3c4d.js"));
}

// An origin with no path means "/", and multi-byte UTF-8 sequences are decoded byte by byte into
// the name.
TEST(AssetPathOfUri, StripsOriginQueryAndDecodes) {
  struct Case {
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"quillory://localhost/index.html", "/index.html"},
      {"quillory://localhost/note?x=1#y", "/note"},
      {"quillory://localhost", "/"},
      {"quillory://localhost/", "/"},
      {"quillory://localhost/a%20b.png", "/a b.png"},
      {"quillory://localhost/%E4%B8%BB.js", "/主.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of_uri(c.uri), c.path) << c.uri;
}

TEST(Brotli, DamagedStreamGivesNothing) {
  std::string good = compress("hello hello hello");
  EXPECT_EQ(brotli_decompress(good), "hello hello hello");
  EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() / 2)));
  // Bytes after a complete stream count as damage too, although everything before them unpacks.
  EXPECT_FALSE(brotli_decompress(good + "trailing"));
}

// The ending decides first, in either case, and the contents are consulted when there is none. The
// dot in "/dir.d/noext" belongs to a folder and must not be taken for an ending. Contents that
// match no signature fall back to application/octet-stream.
TEST(ContentType, ByNameThenContents) {
  struct Case {
    const char* path;
    const char* head;
    const char* type;
  };
  const Case cases[] = {
      {"/a.SVG", "", "image/svg+xml"},
      {"/v.mp4", "", "video/mp4"},
      {"/v.MOV", "", "video/quicktime"},
      {"/x.woff2", "", "font/woff2"},
      {"/noext", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"/noext", "GIF89a....", "image/gif"},
      {"/noext", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"/noext", "plain", "application/octet-stream"},
      {"/dir.d/noext", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.head), c.type) << c.path;
}

}  // namespace
}  // namespace quillory::shell
