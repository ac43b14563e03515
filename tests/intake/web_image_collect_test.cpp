/*
 * Tests the collection of web images, from its helper functions up to the whole command. The
 * helpers encode the query, find the search token, bound the count and filter the results.
 * FakeSearchHost then plays the search page, the result list and the images from one loopback
 * address, and CollectTest points the application at it. A run reads the page, takes the token
 * from it, asks for the results with that token and fetches images until enough are stored. The
 * failure tests break one of these stages at a time.
 */
#include "intake/web_image_collect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "intake/intake_config.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;
using intake::extract_search_token;
using intake::form_url_encode;

TEST(FormUrlEncode, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(form_url_encode("aZ09-._~"), "aZ09-._~");
  // A blank becomes a plus sign, so a real plus has to be encoded as %2B, as in the last line of
  // this test.
  EXPECT_EQ(form_url_encode("new cats&dogs"), "new+cats%26dogs");
  // Each of the three UTF-8 bytes is encoded on its own.
  EXPECT_EQ(form_url_encode("猫"), "%E7%8C%AB");
  EXPECT_EQ(form_url_encode("a/b=c+"), "a%2Fb%3Dc%2B");
}

TEST(SearchToken, TheThreeMarkersInOrder) {
  // For the unquoted form the value runs to the next ampersand and is then stripped in the order
  // blanks, semicolons, commas. " ,8-8; " becomes ",8-8;", then ",8-8", then "8-8". In " ,;8-8 "
  // the comma still covers the semicolon when semicolons are stripped, so ";8-8" remains.
  struct Case {
    const char* page;
    std::optional<std::string> token;
  } cases[] = {
      {R"(<script>vqd="3-111";</script>)", "3-111"},
      {"x vqd='3-123' y", "3-123"},
      {"href=?q=a&vqd=4-5&x=1", "4-5"},
      {R"(vqd='1-1' then vqd="2-2")", "2-2"},        // the double-quoted form is tried first
      {R"(vqd="" and vqd='7-7')", "7-7"},             // an empty token goes on to the next marker
      {"vqd=9-9", "9-9"},                             // no terminator: up to the end
      {"vqd= ,8-8; &", "8-8"},                       // blanks, then each kind stripped in turn
      {"vqd= ,;8-8 &", ";8-8"},                      // the semicolons before the commas
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_search_token(c.page), c.token) << c.page;
}

TEST(CollectCount, BoundsAndCandidateLimits) {
  // A missing count means 10; given counts are moved into the range 1 to 30 and not refused.
  EXPECT_EQ(intake::bounded_collect_count(std::nullopt), 10u);
  EXPECT_EQ(intake::bounded_collect_count(0), 1u);
  EXPECT_EQ(intake::bounded_collect_count(100), 30u);
  // Four candidates per wanted image, which leaves spares for fetches that fail.
  EXPECT_EQ(intake::collect_candidate_limit(5), 20u);
  EXPECT_EQ(intake::collect_candidate_limit(6), 24u);
  EXPECT_EQ(intake::collect_candidate_limit(30), 120u);
}

TEST(CollectCandidates, TheResultRules) {
  std::string long_title(100, 't');
  // Three of the eight entries survive. The repeat, the data URL, the plain string and the ftp
  // address are dropped, and so is the upper-case scheme, since the prefix is compared exactly. A
  // usable thumbnail does not save the data URL entry.
  Json results = {{"results", Json::array({
                                  {{"image", "https://a.example/1.jpg"}, {"title", long_title}, {"url", "https://p/1"}},
                                  {{"image", "https://a.example/1.jpg"}, {"title", "dup"}},
                                  {{"image", "data:image/png;base64,AA"}, {"thumbnail", "https://a.example/t.jpg"}},
                                  {{"url", "http://b.example/2.png"}},
                                  "not an object",
                                  {{"image", "  "}, {"url", "ftp://x"}},
                                  {{"image", "HTTPS://upper.example/3.jpg"}},
                                  {{"image", "https://a.example/4.jpg"}, {"title", " "}, {"source", 7}},
                              })}};
  auto got = intake::collect_candidates(results, " 猫 ", 20);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].title, std::string(80, 't'));
  EXPECT_EQ(got[0].page_url, "https://p/1");
  // With no image field, url serves both as the image address and as the page address.
  EXPECT_EQ(got[1].image_url, "http://b.example/2.png");
  EXPECT_EQ(got[1].page_url, "http://b.example/2.png");
  EXPECT_EQ(got[1].title, "猫");
  // A blank title is replaced by the query, with the blanks around it removed.
  EXPECT_EQ(got[2].title, "猫");
  // The numeric source is turned into text and used as the page address.
  EXPECT_EQ(got[2].page_url, "7");
  // The limit counts entries that were kept. Counting raw entries would give one here, because the
  // second is a repeat.
  EXPECT_EQ(intake::collect_candidates(results, "q", 2).size(), 2u);
  EXPECT_TRUE(intake::collect_candidates(Json{{"results", "none"}}, "q", 20).empty());
}

// A search host on loopback: the page with its token, the result list, and the images.
class FakeSearchHost {
 public:
  explicit FakeSearchHost(int images)
      : images_(images), server_([this](const TestRequest& req, TestResponder& res) { route(req, res); }) {}
  std::string base() const { return server_.url(""); }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  // The ampersand in the token shows two things: the double-quoted form does not end at it, and it
  // is encoded when sent back.
  std::string page = R"(<html><script>var x = {vqd="3-42&7"};</script></html>)";
  // When set, its text replaces the generated list completely, so a test can send bad entries or
  // no JSON at all.
  std::function<std::string(const std::string&)> results;  // from the origin
  // The number of image requests to answer with 500. Each request takes one off and looks at the
  // value before that: with 1, the first request sees 1 and fails, the second sees 0 and is
  // served.
  std::atomic<int> fail_first{0};
  std::string page_padding;  // appended to the page body
  size_t image_padding = 0;  // appended to the first image's body

 private:
  void route(const TestRequest& req, TestResponder& res) {
    const std::string origin = server_.url("");
    if (req.path() == "/") return res.respond(200, {{"Content-Type", "text/html"}}, page + page_padding);
    if (req.path() == "/i.js") {
      if (results) return res.respond(200, {{"Content-Type", "application/json"}}, results(origin));
      Json list = Json::array();
      // The list starts with an entry that has to be skipped and holds the first image twice. The
      // numbers in the reply match the image numbers only if both are filtered out before
      // counting.
      list.push_back({{"image", "data:image/png;base64,AAAA"}, {"title", "skipped"}});
      for (int i = 1; i <= images_; ++i) {
        Json entry = {{"image", fmt::format("{}/img/{}.png", origin, i)}, {"url", fmt::format("{}/page/{}", origin, i)}};
        // Odd images get no title, so their items have to fall back to the query.
        if (i % 2 == 0) entry["title"] = fmt::format("图 {}", i);
        list.push_back(entry);
        if (i == 1) list.push_back(entry);  // a repeat
      }
      return res.respond(200, {{"Content-Type", "application/json"}}, dump_json(Json{{"results", list}}));
    }
    if (req.path().starts_with("/img/")) {
      if (fail_first.fetch_sub(1) > 0) return res.respond(500, {{"Content-Type", "text/plain"}}, "down");
      // A distinct tiny PNG-looking body per image, so the cache keeps them all.
      std::string body = "\x89PNG\r\n\x1a\n" + req.path();
      if (req.path() == "/img/1.png") body += std::string(image_padding, 'x');
      return res.respond(200, {{"Content-Type", "image/png"}}, body);
    }
    res.respond(404, {}, "");
  }
  int images_;
  LoopbackServer server_;
};

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    fs::create_directories(dir_.path());
  }
  // Sets the host's address on each call. A count left at null stands for no count, which gives
  // the default of 10.
  CommandReply collect(FakeSearchHost& host, const Json& query, const Json& count = nullptr) {
    app_.config<intake::IntakeConfig>().image_search_base_url = host.base();
    return app_.call("collect_web_images", {{"query", query}, {"count", count}, {"dir", dir_.path().string()}});
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestApp app_;
  TempDir dir_;
};

TEST_F(CollectTest, CollectsTenImagesWithTheSearchRequestsAsTheHostExpects) {
  FakeSearchHost host(30);
  auto reply = collect(host, "  新中式 客厅 ");
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const Json& item = (*reply)[i];
    // title has to be the first key of each item; the dumped form adds the quotes.
    EXPECT_EQ(dump_json(Json(item.items().begin().key())), "\"title\"");
    EXPECT_EQ(item["imageUrl"], fmt::format("{}/img/{}.png", host.base(), i + 1));
    EXPECT_EQ(item["pageUrl"], fmt::format("{}/page/{}", host.base(), i + 1));
    EXPECT_EQ(item["title"], (i + 1) % 2 == 0 ? fmt::format("图 {}", i + 1) : "新中式 客厅");
    fs::path path = item["path"].get<std::string>();
    // The reply holds resolved paths, so the expected directory is resolved as well; a temporary
    // directory may lie behind a symbolic link.
    EXPECT_EQ(path.parent_path(), fs::canonical(dir_.path()));
    // Matched at the end of the name, which leaves room for a prefix in front of the query. The
    // number has two digits.
    EXPECT_TRUE(std::regex_search(path.filename().string(), std::regex(fmt::format("新中式 客厅_{:02}\\.png$", i + 1))))
        << path;
  }
  auto requests = host.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/?q=%E6%96%B0%E4%B8%AD%E5%BC%8F+%E5%AE%A2%E5%8E%85&iax=images&ia=images");
  EXPECT_EQ(requests[0].header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(requests[1].target,
            "/i.js?l=wt-wt&o=json&q=%E6%96%B0%E4%B8%AD%E5%BC%8F+%E5%AE%A2%E5%8E%85&vqd=3-42%267&f=,,,&p=1");
  EXPECT_EQ(requests[1].header("Referer"), host.base() + requests[0].target);
  EXPECT_EQ(requests[1].header("Accept"), "application/json, text/plain, */*");
  // The host offers 30 images, but fetching stops once ten are stored.
  EXPECT_EQ(requests.size(), 12u);  // two searches and one fetch per stored image
}

TEST_F(CollectTest, AFailedFirstFetchStillUsesUpItsNumber) {
  FakeSearchHost host(5);
  host.fail_first = 1;
  auto reply = collect(host, "cats", 2);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 2u);
  // The number comes from the candidate's position and not from the count of stored files, so the
  // failed first image leaves a gap at 01.
  EXPECT_TRUE((*reply)[0]["path"].get<std::string>().ends_with("cats_02.png"));
  EXPECT_TRUE((*reply)[1]["path"].get<std::string>().ends_with("cats_03.png"));
}

// The tag editor takes up to 199 characters: a long CJK query still stores its images, each
// under a name that fits the file system with its number and extension whole.
TEST_F(CollectTest, ALongQueryIsCutByBytesAndKeepsItsNumbers) {
  FakeSearchHost host(5);
  // 199 times 客 is 597 bytes, more than common file systems allow in one name, while 199 times "a"
  // is 199 bytes. Both have to keep the number and the extension, so the cut must fall on the
  // query part.
  for (const std::string piece : {"客", "a"}) {
    std::string query;
    for (int i = 0; i < 199; ++i) query += piece;
    auto reply = collect(host, query, 2);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const fs::path path = (*reply)[i]["path"].get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(path)) << path;
      EXPECT_LE(path.filename().native().size(), 230u) << path;
      EXPECT_TRUE(path.filename().native().ends_with(fmt::format("_{:02}.png", i + 1))) << path;
    }
  }
}

TEST_F(CollectTest, CountZeroStoresOne) {
  FakeSearchHost host(5);
  auto reply = collect(host, "cats", 0);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->size(), 1u);
}

TEST_F(CollectTest, TheFailureTexts) {
  FakeSearchHost host(3);
  auto blank = collect(host, "   ");
  EXPECT_EQ(blank.error().text(), "请输入要收集的图片关键词");
  // A blank query is refused before the host is asked anything.
  EXPECT_EQ(host.requests().size(), 0u);

  // More failures than the host has images, so no candidate can succeed.
  host.fail_first = 100;
  auto all_failed = collect(host, "cats");
  ASSERT_FALSE(all_failed);
  EXPECT_TRUE(all_failed.error().text().starts_with("没有成功缓存图片：")) << all_failed.error().text();

  // The settings add up from here on, each breaking an earlier stage than the one before: first no
  // usable result, then a list that is not JSON, then a page without a token.
  host.results = [](const std::string&) { return std::string(R"({"results":[{"image":"data:image/png;base64,AA"}]})"); };
  EXPECT_EQ(collect(host, "cats").error().text(), "没有找到可用图片结果");
  host.results = [](const std::string&) { return std::string("<html>not json</html>"); };
  EXPECT_TRUE(collect(host, "cats").error().text().starts_with("解析搜图结果失败：")) << collect(host, "cats").error().text();

  host.page = "<html>no token</html>";
  EXPECT_EQ(collect(host, "cats").error().text(), "没有拿到搜图令牌，请稍后重试");
}

TEST_F(CollectTest, AnOversizedSearchPageIsCutOff) {
  FakeSearchHost host(3);
  // The padding alone is as long as the cap, so the page in front of it takes the body over. The
  // token stands before the padding, yet the call fails and does not go on with the part already
  // read.
  host.page_padding = std::string(intake::kSearchPageMaxBytes, ' ');
  auto reply = collect(host, "cats");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("读取搜图页失败：")) << reply.error().text();
  EXPECT_NE(reply.error().text().find("exceeds the limit"), std::string::npos) << reply.error().text();
}

TEST_F(CollectTest, AnImageAboveTheCapIsSkippedAndLeavesNoFile) {
  FakeSearchHost host(3);
  host.image_padding = 4096;
  intake::CollectRequest request;
  // The function is called directly so that the request can carry a small cap of its own.
  request.query = "cats";
  request.count = 2;
  request.dir = dir_.path().string();
  request.max_image_bytes = 2048;
  auto reply = intake::collect_web_images(app_.context().data_dir, host.base(), request);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 2u);
  // The first image is padded past 2048 bytes and skipped; like a failed fetch it uses up its
  // number.
  EXPECT_TRUE((*reply)[0]["path"].get<std::string>().ends_with("cats_02.png"));
  size_t files = 0;
  // The refused download must leave nothing behind, neither a temporary file nor a partial image,
  // so the two stored files are all there is.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find("download.tmp"), std::string::npos) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 2u);

  // Every body above the cap: the last refusal is the reply.
  auto only_big =
      intake::collect_web_images(app_.context().data_dir, host.base(),
                                 intake::CollectRequest{request.query, 1, request.dir, std::nullopt, 16});
  // Even the unpadded images are too big for 16 bytes: the 8-byte signature and a path such as
  // /img/2.png make 18.
  ASSERT_FALSE(only_big);
  EXPECT_NE(only_big.error().text().find("exceeds the limit of 16 bytes"), std::string::npos) << only_big.error().text();
  // Guards the default cap against being set below 16 MiB, where ordinary large photos could be
  // refused.
  EXPECT_GE(intake::kCollectImageMaxBytes, uint64_t{16} << 20);
}

TEST_F(CollectTest, ASearchHostThatDoesNotAnswer) {
  app_.config<intake::IntakeConfig>().image_search_base_url =
      fmt::format("http://127.0.0.1:{}", free_loopback_port());
  // No directory is given, and none is needed: the call ends at the first request, the search
  // page.
  auto reply = app_.call("collect_web_images", {{"query", "cats"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("打开搜图页失败：")) << reply.error().text();
}

}  // namespace
}  // namespace quillory::testing
