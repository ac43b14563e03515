// The request frame: error texts of failed answers, the fixed headers, no proxy, https only and
// redirects that never carry the token to another origin.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud_client.h"
#include "cloud/fake_cloud.h"

namespace quillory::cloud {
namespace {

using testing::FakeAnswer;
using testing::FakeCloud;

// Checks the request layer on two levels. The CloudErrors tests hand a status and a body straight
// to the text functions, so no server takes part. The FrameTest cases script a FakeCloud, pass its
// base URL to send_cloud_request, then compare the Result with the requests the server recorded. A
// script must be in place before its request goes out, and its key has to spell out the query as
// sent.
TEST(CloudErrors, HttpMessageCollapsesAndCuts) {
  std::string long_body;
  for (int i = 0; i < 80; ++i) long_body += "line\r\nab\tc ";  // 10 characters per round after collapsing
  // Eighty rounds joined by single spaces make 799 characters. The cut at 500 falls right after
  // round 50, so the expected detail ends in a space: the text is not trimmed again after the cut.
  const std::string collapsed = [&] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += (i ? " " : "") + std::string("line ab c");
    return s;
  }();
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {"", "服务器没有返回错误正文"},
      {" \n\t\u3000 ", "服务器没有返回错误正文"},
      {"  <html><body>Bad gateway</body></html>", "代理服务器返回了非 JSON 错误"},
      {"a  b\n\nc", "a b c"},
      {long_body, collapsed.substr(0, 500)},
      {std::string(600, 'x') + "", std::string(500, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_http_error_message(500, c.body), fmt::format("云端请求失败（HTTP 500）：{}", c.detail))
        << c.body;
  // Characters, not bytes: 600 Chinese characters keep 500 of them.
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "额";
  // Each of these characters takes 3 bytes in UTF-8, so the 500 that are kept fill 1500 bytes of
  // the std::string.
  EXPECT_EQ(cloud_http_error_message(400, chinese), "云端请求失败（HTTP 400）：" + chinese.substr(0, 1500));
}

// A string "error" becomes the prefix even when it is empty or unknown, while a missing, null or
// numeric one falls back to cloud_request_failed. Known codes such as account_disabled use a fixed
// text in place of the server's message. With "error":5 the message "x" is passed over too, and
// the whole body is quoted instead.
TEST(CloudErrors, FailureTextTable) {
  struct Case {
    long status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, "", "cloud_request_failed: 云端请求失败（HTTP 500）：服务器没有返回错误正文"},
      {502, "<html>x</html>", "cloud_request_failed: 云端请求失败（HTTP 502）：代理服务器返回了非 JSON 错误"},
      {400, R"({"error":"odd_code"})", R"(odd_code: 云端请求失败（HTTP 400）：{"error":"odd_code"})"},
      {403, R"({"message":"不允许"})", "cloud_request_failed: 不允许"},
      {403, R"({"error":"account_disabled","message":"whatever"})",
       "account_disabled: 当前账户已被停用，请联系管理员"},
      {429, R"({"error":"rate_limit_exceeded"})", "rate_limit_exceeded: 请求过于频繁，请稍后再试"},
      {400, R"({"error":5,"message":"x"})",
       R"(cloud_request_failed: 云端请求失败（HTTP 400）：{"error":5,"message":"x"})"},
      {400, R"({"error":"","message":"空代码"})", ": 空代码"},
      {400, R"({"error":null,"message":null})",
       R"(cloud_request_failed: 云端请求失败（HTTP 400）：{"error":null,"message":null})"},
      {401, R"({"error":"Invalid_Email_Code","message":"大小写不同"})", "Invalid_Email_Code: 大小写不同"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_failure_text(c.status, c.body, std::nullopt), c.text) << c.body;
  // The optional third argument replaces the generic HTTP text, so neither the status 503 nor the
  // body "plain" shows up in the result.
  EXPECT_EQ(cloud_failure_text(503, "plain", std::string("读取生图模型失败")),
            "cloud_request_failed: 读取生图模型失败");
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    // A client that honoured any of these variables would dial port 9 and never reach cloud_, so
    // each successful case in this fixture also shows that the proxy settings are ignored.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, "http://127.0.0.1:9"));  // a dead proxy
  }
  FakeCloud cloud_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(FrameTest, HeadersTokenAndBodyGoDirectlyToTheServer) {
  cloud_.script("POST /v1/wallet/redeem", FakeAnswer{200, R"({"ok":true})"});
  CloudRoute route{"POST", "/v1/wallet/redeem", 20, kCreditTexts};
  auto r =
      send_cloud_request(cloud_.base_url(), route, std::string("tok-123"), Json{{"code", "A"}, {"b", 1}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(cloud_.request_count(), 1u);
  const auto req = cloud_.requests()[0];
  EXPECT_EQ(req.header("authorization").value_or(""), "Bearer tok-123");
  EXPECT_EQ(req.header("x-client-version").value_or(""), "7.0.0");
  EXPECT_EQ(req.header("x-wallet-protocol").value_or(""), "1");
  EXPECT_EQ(req.header("content-type").value_or(""), "application/json");
  // The body keeps the order in which the keys were given; sorted keys would put "b" before
  // "code".
  EXPECT_EQ(req.body, R"({"code":"A","b":1})");
  EXPECT_FALSE(req.header("user-agent").has_value());

  CloudRoute get{"GET", "/v1/wallet/usage?limit=50", 30, kCreditTexts};
  cloud_.script("GET /v1/wallet/usage?limit=50", FakeAnswer{500, ""});
  auto failed = send_cloud_request(cloud_.base_url(), get, std::nullopt, std::nullopt);
  EXPECT_EQ(failed.error().text(), "cloud_request_failed: 云端请求失败（HTTP 500）：服务器没有返回错误正文");
  EXPECT_FALSE(cloud_.requests()[1].header("authorization").has_value());
  EXPECT_TRUE(cloud_.requests()[1].body.empty());
}

TEST_F(FrameTest, UnreachableAndRefusedAddresses) {
  const uint16_t dead = testing::free_loopback_port();
  CloudRoute route{"POST", "/v1/auth/email/send-code", 20, kSignInTexts};
  auto r = send_cloud_request(fmt::format("https://127.0.0.1:{}", dead), route, std::nullopt, Json::object());
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest depends on the transport's own message. The
  // wording "授权服务器" comes with kSignInTexts; kCreditTexts says "额度服务器" in the same place.
  EXPECT_TRUE(r.error().text().starts_with("cloud_unavailable: 无法连接授权服务器：")) << r.error().text();

  for (std::string base : {std::string("http://127.0.0.1:1"), std::string("ftp://x"), std::string("nope")}) {
    auto refused = send_cloud_request(base, route, std::string("secret-token"), std::nullopt);
    ASSERT_FALSE(refused);
    // This prefix differs from the one for a failed connection, which tells a base refused for its
    // form from one that was dialled and did not answer.
    EXPECT_TRUE(refused.error().text().starts_with("cloud_unavailable: 无法初始化云端连接：")) << refused.error().text();
  }
}

TEST_F(FrameTest, RedirectsStayOnTheBaseOrigin) {
  FakeCloud other;
  other.script("GET /steal", FakeAnswer{200, "{}"});
  cloud_.script("GET /v1/wallet/usage?limit=50",
                FakeAnswer{302, "", {{"Location", other.base_url() + "/steal"}}});
  cloud_.script("GET /v1/moved", FakeAnswer{307, "", {{"Location", "/v1/here"}}});
  cloud_.script("GET /v1/here", FakeAnswer{200, R"({"here":1})"});
  CloudRoute usage{"GET", "/v1/wallet/usage?limit=50", 30, kCreditTexts};
  auto r = send_cloud_request(cloud_.base_url(), usage, std::string("secret-token"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cloud_unavailable: 无法连接额度服务器：")) << r.error().text();
  EXPECT_EQ(r.error().text().find("secret-token"), std::string::npos);
  EXPECT_EQ(other.request_count(), 0u);

  CloudRoute moved{"GET", "/v1/moved", 30, kCreditTexts};
  auto same = send_cloud_request(cloud_.base_url(), moved, std::string("secret-token"), std::nullopt);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->body, R"({"here":1})");
  // The last recorded request is the one to /v1/here, so the token does travel along when the
  // redirect stays on the same origin.
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer secret-token");
}

// Whitespace around the value is accepted. An empty body, text that is not JSON, a second value
// after the first and a value cut short all end in the same error.
TEST_F(FrameTest, ParseSuccessNeedsExactlyOneValue) {
  EXPECT_TRUE(parse_cloud_body(" {\"a\":1}\n", kCreditTexts));
  for (const char* body : {"", "<html>", "{} {}", "{\"a\":"})
    EXPECT_EQ(parse_cloud_body(body, kCreditTexts).error().text(), "cloud_invalid_response: 额度服务器返回格式无效")
        << body;
}

}  // namespace
}  // namespace quillory::cloud
