/*
 * Checks which addresses pass as images and how the `cache_web_image` command turns an address
 * into a file on disk. A loopback server answers by path with image bytes, HTML, pin JSON or a
 * 404, and it stands in for the pin API as well. The fixture clears the proxy settings and points
 * the pin lookup at that server before a test sends its first request. Tests then go through the
 * application's command and judge the path it replies with by folder, file name and content.
 */
#include "intake/web_image_fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "media/file_names.h"
#include "media/web_image_cache_dir.h"
#include "net/http_client.h"
#include "support/text.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;
using intake::looks_like_image_url;

// The rows sit on the edges of the rules. An extension counts when the text ends there or goes on
// with `?`, `#` or `/`, so `x.webp/more` passes and `x.pngs` does not, while `x.pngs/y.gif` passes
// on its later extension. A parameter such as `type=Image/Png` counts in either case and
// percent-encoded, but `type=pngx` does not.
TEST(LooksLikeImageUrl, TheRules) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"data:image/png;base64,AAAA", true},
      {"DATA:IMAGE/PNG;base64,AAAA", true},
      {"https://a.example/x.PNG", true},
      {"https://a.example/x.jpg?w=1", true},
      {"https://a.example/x.jpeg#f", true},
      {"https://a.example/x.webp/more", true},
      {"https://a.example/x.pngs", false},
      {"https://a.example/x.pngs/y.gif", true},
      {"https://a.example/p?format=png", true},
      {"https://a.example/p?fmt=webp", true},
      {"https://a.example/p?mimetype=image%2Fjpeg", true},
      {"https://a.example/p;type=Image/Png", true},
      {"https://a.example/x/format=png", true},
      {"https://a.example/p?type=pngx", false},
      {"https://img12.example.com/anything", true},
      {"https://cdn.img.example.com/anything", true},
      {"https://myimages.example/anything", true},
      {"https://image.baidu.com/search/index?word=cat", false},
      {"https://image.baidu.com/search/detail?x=1", false},
      {"https://image.baidu.com/other", true},
      {"https://th.bing.com/th/id/OIP.abc", true},
      {"https://th.bing.com/other", false},
      {"https://img3.baidu.com/it/u=1", true},
      {"https://img3.baidu.com/other", true},  // an image host by its name alone
      {"https://gd-hbimg.example/abc", true},
      {"https://huaban.com/pins/12345", true},
      {"https://huaban.com/pins/12a45", false},
      {"https://huaban.com/boards/1", false},
      {"https://a.example/view?imgurl=x", true},
      {"https://a.example/images/cat", true},
      {"https://a.example/page", false},
      {"ftp://a.example/page", false},
      {"just words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_image_url(c.text), c.expected) << c.text;
}

void routes(const TestRequest& req, TestResponder& res, const std::string& origin) {
  const std::string path = req.path();
  // The address has no extension, so the content type is what tells that this is a JPEG.
  if (path == "/photo") return res.respond(200, {{"Content-Type", "image/jpeg"}}, "JPEGBYTES");
  if (path == "/pic.avif") return res.respond(200, {{"Content-Type", "image/avif"}}, "AVIFBYTES");
  if (path == "/page") return res.respond(200, {{"Content-Type", "text/html"}}, "<html/>");
  if (path == "/pins/1") {
    // Doubled braces are fmt's escape for literal ones. The address has a blank on both sides and
    // the pin test still expects the photo, so whoever reads this JSON has to trim it.
    return res.respond(
        200, {{"Content-Type", "application/json"}},
        fmt::format(R"({{"pin":{{"file":{{"type":"image/jpeg","url":" {}/photo "}}}}}})", origin));
  }
  if (path == "/pins/2") {
    // Well-formed JSON whose address has no scheme; the pin test expects it to count as no usable
    // address.
    return res.respond(200, {{"Content-Type", "application/json"}},
                       R"({"pin":{"file":{"type":"image/jpeg","url":"//host/photo"}}})");
  }
  if (path == "/pins/3") return res.respond(200, {{"Content-Type", "application/json"}}, "not json");
  // `/nothing.png` and `/pins/4` rely on ending up here.
  res.respond(404, {}, "");
}

class WebImageFetchTest : public ::testing::Test {
 protected:
  WebImageFetchTest()
      : server_([this](const TestRequest& req, TestResponder& res) { routes(req, res, server_.url("")); }) {
    // A proxy set on the machine running the tests could take over the loopback requests, so both
    // spellings of the variables are covered.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    intake::WebImageHosts hosts;
    // A pin page is recognised by its host name, which is why the pin tests build addresses with
    // `localhost()`. The API is the same server, so `/pins/1` is answered by `routes`.
    hosts.huaban_site = "localhost";
    hosts.huaban_api = server_.url("");
    intake::set_web_image_hosts(hosts);
    // `cache_dir()` uses `fs::canonical`, which fails on a missing path, and a test may call it
    // when nothing has been stored.
    fs::create_directories(app_.data_dir() / "web_image_cache");
  }
  CommandReply cache(const std::string& url, const Json& name = nullptr, const Json& dir = nullptr) {
    // Left-out arguments are sent as JSON null under their keys; the keys themselves are present
    // in every call.
    Json args = {{"url", url}, {"name", name}, {"dir", dir}};
    return app_.call("cache_web_image", args);
  }
  fs::path cache_dir() const { return fs::canonical(app_.data_dir() / "web_image_cache"); }
  std::string localhost(const std::string& path) const {
    return fmt::format("http://localhost:{}{}", server_.port(), path);
  }

  // Declared first and so destroyed last: the environment is restored after the application and
  // the server are gone.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestApp app_;
  LoopbackServer server_;
};

// "<nanoseconds>_<name>" in the folder.
void expect_stored(const CommandReply& reply, const fs::path& folder, const std::string& name) {
  ASSERT_TRUE(reply) << reply.error().text();
  fs::path path = reply->get<std::string>();
  EXPECT_EQ(path.parent_path(), folder);
  // `name` goes into the pattern as it is, so callers escape the dot. The number may not start
  // with zero: `17_a.png` fits `a\\.png`, `017_a.png` does not.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[1-9][0-9]*_" + name))) << path;
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(WebImageFetchTest, AnAddressWithoutExtensionTakesItFromTheContentType) {
  auto reply = cache(server_.url("/photo"));
  expect_stored(reply, cache_dir(), "网页图片\\.jpg");
  EXPECT_EQ(read_text(reply->get<std::string>()), "JPEGBYTES");
  // The same image again: the first file comes back and the folder holds one copy.
  for (int i = 0; i < 3; ++i) {
    // The new name has no effect, because the content is already stored under the first one.
    auto again = cache(server_.url("/photo"), "other");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *reply);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir()), fs::directory_iterator()), 1);
}

TEST_F(WebImageFetchTest, AFolderWhoseNameIsNotUtf8KeepsItsBytes) {
  // These two bytes are not valid UTF-8. The folder is not created here, so the command has to
  // make it.
  const fs::path folder = fs::canonical(app_.data_dir()) / "d\xE9p\xF4t";
  // The folder as the folder dialog hands it to the page.
  const std::string chosen = "file://" + fs::canonical(app_.data_dir()).string() + "/d%E9p%F4t";
  auto reply = cache("data:image/png;base64,UE5H", "a.png", chosen);
  ASSERT_TRUE(reply && reply->is_string()) << (reply ? dump_json(*reply) : reply.error().text());
  const std::string text = reply->get<std::string>();
  EXPECT_EQ(sanitize_utf8(text), text) << "the page's text is UTF-8";
  // A reply that is no file URL is taken as a plain path.
  const fs::path file = media::local_path_from_url(text).value_or(text);
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_EQ(read_text(file), "PNG");
  // The folder used is remembered as it is, and the next image goes there too.
  EXPECT_EQ(intake::resolve_web_image_cache_dir(app_.data_dir()), folder);
  // Without a folder argument the remembered one is used.
  auto next = cache("data:image/png;base64,QkJC", "b.png");
  ASSERT_TRUE(next && next->is_string()) << (next ? dump_json(*next) : next.error().text());
  // There is no fallback to the text here: a reply that is not a file URL gives an empty path and
  // fails.
  EXPECT_EQ(fs::path(media::local_path_from_url(next->get<std::string>()).value_or("")).parent_path(), folder);
}

TEST_F(WebImageFetchTest, NamesAndExtensions) {
  // The extension follows the media type, not the requested name: `a.jpg` sent as `image/png`
  // becomes `a.png`.
  expect_stored(cache("data:image/png;base64,UE5H", "a.jpg"), cache_dir(), "a\\.png");
  expect_stored(cache(server_.url("/pic.avif")), cache_dir(), "网页图片\\.png");
  // A blank name counts as no name and gets the default, while `...` is a name with nothing usable
  // in it and gets a different fallback.
  expect_stored(cache("data:image/gif;base64,R0lG", "   "), cache_dir(), "网页图片\\.gif");
  expect_stored(cache("data:image/webp;base64,V0VC", "..."), cache_dir(), "dropped_file\\.webp");
  // Data URLs are kept once too.
  auto first = cache("data:image/png;base64,QUFB", "x");
  auto second = cache("data:image/png;base64,QUFB", "y");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST_F(WebImageFetchTest, EmbeddedAddressesAreDecodedAndUnquoted) {
  std::string once = "%22" + server_.url("/photo?x=.jpg") + "%22";
  std::string thrice = once;
  // Each pass escapes the percent signs again: `%22` becomes `%2522`, then `%252522`. The quotes
  // therefore take three rounds of decoding to appear.
  for (int i = 0; i < 2; ++i) {
    std::string encoded;
    for (char c : thrice) encoded += c == '%' ? std::string("%25") : std::string(1, c);
    thrice = encoded;
  }
  // `/search` has no route, so the JPEG bytes can come only from the embedded address.
  auto reply = cache(server_.url("/search?q=cat&imgurl=" + thrice));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(read_text(reply->get<std::string>()), "JPEGBYTES");

  // The embedded value is no address, so the outer page itself is fetched and refused for its
  // type.
  auto page = cache(server_.url("/page?imgurl=notanaddress"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "缓存网页图片失败：download response is not the expected media type: text/html");
}

TEST_F(WebImageFetchTest, BadSources) {
  EXPECT_EQ(cache("  ").error().text(), "empty web image url");
  // The scheme is compared with its case, and the message repeats the source unchanged.
  EXPECT_EQ(cache("HTTP://A.EXAMPLE/x.png").error().text(), "unsupported web image source: HTTP://A.EXAMPLE/x.png");
  EXPECT_EQ(cache("data:").error().text(), "invalid data url");
  // `@` is outside the base64 alphabet. The wording is left open; there just has to be a message.
  EXPECT_EQ(cache("data:image/png;base64,@@", "n.png").error().text().empty(), false);
  auto missing = cache(server_.url("/nothing.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "缓存网页图片失败：下载失败，HTTP 状态码：404 Not Found");
  // No partial or temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(cache_dir())) ADD_FAILURE() << entry.path();
}

TEST_F(WebImageFetchTest, AnExplicitFolderBecomesTheRememberedOne) {
  TempDir other;
  fs::path wanted = other / "sub" / "dir";
  auto reply =
      app_.call("cache_web_image_to_dir", Json{{"url", server_.url("/photo")}, {"dir", wanted.string()}});
  // `fs::canonical(wanted)` works only after the command has created both missing levels.
  expect_stored(reply, fs::canonical(wanted), "网页图片\\.jpg");
  EXPECT_EQ(read_text(app_.data_dir() / "web_image_cache_dir.txt"), fs::canonical(wanted).string());
  // This command requires a folder, whereas `cache_web_image` accepts null for it.
  EXPECT_FALSE(app_.call("cache_web_image_to_dir", Json{{"url", server_.url("/photo")}}));
}

TEST_F(WebImageFetchTest, HuabanPinPages) {
  auto ok = cache(localhost("/pins/1"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_text(ok->get<std::string>()), "JPEGBYTES");
  // The first request is the API lookup, made with the pin page as referer; the photo is fetched
  // after it.
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/pins/1");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/plain, */*");
  EXPECT_EQ(requests[0].header("referer"), localhost("/pins/1"));

  EXPECT_EQ(cache(localhost("/pins/2")).error().text(), "花瓣 pin 没有返回可用图片地址");
  // The text after the prefix comes from the parsing error, so only the start is compared.
  EXPECT_TRUE(cache(localhost("/pins/3")).error().text().starts_with("解析花瓣图片 JSON 失败："))
      << cache(localhost("/pins/3")).error().text();
  EXPECT_EQ(cache(localhost("/pins/4")).error().text(), "解析花瓣图片地址失败：HTTP 状态码 404 Not Found");
}

}  // namespace
}  // namespace quillory::testing
