// Result addresses: which texts are result addresses (on the parsed, normalised form; dot segments
// are folded and may not lead out of the results route), the request each one becomes, and the direct-then-proxy lookup against the
// fake cloud and a real proxy.
#include "cloud/result_addresses.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "platform/credential_store.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using testing::error_text;
using testing::FakeAnswer;

TEST(ResultAddresses, ClassifiedOnTheNormalisedPath) {
  const std::string base = "https://api.test";
  const std::string bucket = "bucket.test";
  struct Case {
    std::string text;
    const char* kind;  // "api-image", "api-video", "bucket-image", "bucket-video" or "" for none
    std::string id;
  } cases[] = {
      {"https://API.TEST/v1/ai/image-results/abc", "api-image", "abc"},
      {"https://api.test:443/v1/ai/video-results/v_1.mp4?x=1", "api-video", "v_1.mp4"},
      {"https://api.test/v1/ai/image-results/", "api-image", ""},
      {"https://bucket.test/generated-images/abc.png?X-Sig=old", "bucket-image", "abc.png"},
      {"https://BUCKET.test/generated-videos/v-1", "bucket-video", "v-1"},
      {"https://bucket.test/generated-images/" + std::string(80, 'x'), "bucket-image", std::string(80, 'x')},
      {"", "", ""},
      {"https://example.com/a.png", "", ""},
      {"/home/u/a.png", "", ""},
      {"https://api.test/v1/ai/image-results/../../account", "", ""},
      {"https://api.test/v1/ai/image-results/%2e%2e/wallet", "", ""},
      {"https://api.test/v1/ai/image-results/.%2E", "", ""},
      {"https://api.test/v1/ai/image-results/%2E", "", ""},
      {"https://api.test/v1/ai/image-results/..", "", ""},
      {"https://api.test/v1/ai/image-results/.", "", ""},
      {"https://api.test/v1/x/../ai/image-results/a", "", ""},
      {"https://api.test/v1/ai/image-results\\..\\a", "", ""},
      {"https://api.test/v1/ai/image-results/a/b", "", ""},
      {"https://api.test/v1/ai/image-results/a%2Fb", "", ""},
      {"https://api.test/v1/ai/image-results/a%3F", "", ""},
      {"https://api.test:8443/v1/ai/image-results/a", "", ""},
      {"http://api.test/v1/ai/image-results/a", "", ""},
      {"https://user@api.test.evil/v1/ai/image-results/a", "", ""},
      {"https://bucket.test/generated-images/" + std::string(81, 'x'), "", ""},
      {"https://bucket.test/generated-images/a/b", "", ""},
      {"https://bucket.test/generated-images/a%20b", "", ""},
      {"https://bucket.test/generated-images/é", "", ""},
      {"https://bucket.test/generated-images/..", "", ""},
      {"https://bucket.test/generated-images/%2e%2e", "", ""},
      {"http://bucket.test/generated-images/a", "", ""},
      {"https://bucket.test:8443/generated-images/a", "", ""},
      {"https://bucket.test/other/a", "", ""},
  };
  for (const auto& c : cases) {
    auto got = classify_result_address(c.text, base, bucket);
    if (!*c.kind) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(fmt::format("{}-{}", got->on_api ? "api" : "bucket", got->video ? "video" : "image"), c.kind)
        << c.text;
    EXPECT_EQ(got->id, c.id) << c.text;
  }
}

TEST(ResultAddresses, DotSegmentsAreFoldedAndMayNotLeaveTheResultsRoute) {
  const std::string base = "https://api.test";
  const std::string bucket = "bucket.test";
  const char* refused = "AI 图片结果地址格式无效";
  struct Case {
    std::string text;
    const char* outcome;  // "api-image:<id>", "bucket-video:<id>", "" (not a result), or the error
  } cases[] = {
      {"https://api.test/v1/ai/image-results/../../v1/wallet/usage", refused},
      {"https://api.test/v1/ai/image-results/../../account", refused},
      {"https://api.test/v1/ai/image-results/%2e%2e/wallet", refused},
      {"https://api.test/v1/ai/image-results/.%2E", refused},
      {"https://api.test/v1/ai/image-results/..", refused},
      {"https://api.test/v1/ai/image-results\\..\\a", refused},
      {"https://API.test/v1/ai/video-results/x/../../image-results/a/../../../v1/me", refused},
      {"https://bucket.test/generated-images/../other/a", refused},
      {"https://bucket.test/generated-images/%2e%2e", refused},
      {"https://api.test/v1/ai/image-results/x/../abc", "api-image:abc"},
      {"https://api.test/v1/ai/image-results/./abc?s=1", "api-image:abc"},
      {"https://api.test/v1/ai/image-results/.", "api-image:"},
      {"https://api.test/v1/ai/image-results/%2E", "api-image:"},
      {"https://api.test/v1/x/../ai/image-results/a", "api-image:a"},
      {"https://bucket.test/generated-videos/a/../v-2", "bucket-video:v-2"},
      {"https://api.test/v1/wallet/../usage", ""},
      {"https://example.com/v1/ai/image-results/../../v1/wallet/usage", ""},
      {"https://api.test/v1/ai/image-results/a", "api-image:a"},
  };
  for (const auto& c : cases) {
    auto got = read_result_address(c.text, base, bucket);
    std::string outcome;
    if (!got)
      outcome = got.error().text();
    else if (*got)
      outcome = fmt::format("{}-{}:{}", (*got)->on_api ? "api" : "bucket", (*got)->video ? "video" : "image",
                            (*got)->id);
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(ResultAddresses, RequestsCarryRedirectZeroLast) {
  const std::string base = "https://api.test";
  auto url_of = [&](const std::string& text) {
    auto a = classify_result_address(text, base, "bucket.test");
    return a ? result_request_url(*a, base) : std::string("not a result address");
  };
  EXPECT_EQ(url_of("https://bucket.test/generated-images/abc.png?X-Amz-Expires=1&X-Amz-Signature=old"),
            "https://api.test/v1/ai/image-results/abc.png?redirect=0");
  EXPECT_EQ(url_of("https://bucket.test/generated-videos/v1"),
            "https://api.test/v1/ai/video-results/v1?redirect=0");
  EXPECT_EQ(url_of("https://api.test/v1/ai/image-results/a?redirect=1&size=large"),
            "https://api.test/v1/ai/image-results/a?size=large&redirect=0");
  EXPECT_EQ(url_of("https://api.test/v1/ai/image-results/a?redirect=1&redirect=2"),
            "https://api.test/v1/ai/image-results/a?redirect=0");
  EXPECT_EQ(url_of("https://API.test/v1/ai/video-results/a?&w=a+b%2Fc&&redirects=1#frag"),
            "https://api.test/v1/ai/video-results/a?w=a+b%2Fc&redirects=1&redirect=0");
}

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    app_.config<CloudConfig>().api_base_url = cloud_.base_url();
    host_ = cloud_.base_url().substr(std::string("https://").size());
    app_.config<CloudConfig>().result_bucket_host = host_;
    EXPECT_TRUE(CloudTokenStore(&app_.credentials()).store_sign_in("tok-R", CloudUser{}));
  }
  CommandReply resolve(const std::string& url) {
    return app_.call("resolve_ai_image_result_url", Json{{"url", url}});
  }
  FakeAnswer signed_url(const std::string& tail) {
    return FakeAnswer{200, Json{{"url", cloud_.base_url() + tail}}.dump()};
  }

  testing::FakeCloud cloud_;
  testing::TestApp app_;
  std::string host_;
};

TEST_F(ResolveTest, OtherAddressesComeBackWithoutAnyRequest) {
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).clear_sign_in());
  for (const std::string& text :
       {std::string("  "), std::string(" https://example.com/a.png \n"), std::string("/home/u/a.png"),
        cloud_.base_url() + "/v1/ai/image-results/%2e%2e%2fv1%2faccount",
        "http://" + host_ + "/generated-images/a"}) {
    auto r = resolve(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->get<std::string>(), std::string(trim_unicode(text)));
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
  // Signed in, an address folded out of the results route is refused and asks nothing.
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).store_sign_in("tok-R", CloudUser{}));
  EXPECT_EQ(error_text(resolve(cloud_.base_url() + "/v1/ai/image-results/../../v1/wallet/usage")),
            "AI 图片结果地址格式无效");
  EXPECT_EQ(cloud_.request_count(), 0u);
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).clear_sign_in());
  EXPECT_EQ(error_text(resolve(cloud_.base_url() + "/v1/ai/image-results/a")),
            "cloud_account_required: 请先完成邮箱注册或登录");
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(ResolveTest, ExpiredBucketAddressesAreSignedAnew) {
  cloud_.script("GET /v1/ai/image-results/abc.png?redirect=0",
                signed_url("/generated-images/abc.png?sig=new"));
  cloud_.script("GET /v1/ai/image-results/vid?size=s&redirect=0", signed_url("/generated-videos/vid.mp4?"));
  auto r = resolve(" https://" + host_ + "/generated-images/abc.png?sig=old ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->get<std::string>(), cloud_.base_url() + "/generated-images/abc.png?sig=new");
  const auto sent = cloud_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer tok-R");
  EXPECT_EQ(sent[0].header("x-client-version").value_or(""), "7.0.0");
  EXPECT_EQ(sent[0].header("x-wallet-protocol").value_or(""), "1");

  // The folder is not tied to the kind of result; an empty query is a query.
  auto video = resolve(cloud_.base_url() + "/v1/ai/image-results/vid?redirect=1&size=s");
  ASSERT_TRUE(video) << video.error().text();
  EXPECT_EQ(video->get<std::string>(), cloud_.base_url() + "/generated-videos/vid.mp4?");
}

TEST_F(ResolveTest, SignedAnswersAreChecked) {
  const std::string route = "GET /v1/ai/image-results/x?redirect=0";
  struct Case {
    FakeAnswer answer;
    std::string reply;
  } cases[] = {
      {signed_url("/generated-images/x.png"), "OSS 生成结果地址缺少签名参数"},
      {signed_url("/other/x.png?sig=1"), "OSS 签名地址不属于允许的生成结果 Bucket"},
      {{200, R"({"url":"https://elsewhere.test/generated-images/x?sig=1"})"},
       "OSS 签名地址不属于允许的生成结果 Bucket"},
      {{200, Json{{"url", "http://" + host_ + "/generated-images/x?sig=1"}}.dump()},
       "OSS 签名地址不属于允许的生成结果 Bucket"},
      {{200, R"({"url":"not a url"})"}, "OSS 签名地址格式无效"},
      {{200, R"({"url":5})"}, "OSS 图片地址响应缺少 url"},
      {{200, R"(["x"])"}, "OSS 图片地址响应缺少 url"},
      {{200, "nope"}, "OSS 图片地址响应格式无效"},
      {{404, R"({"error":"not_found"})"}, "获取 OSS 图片地址失败，HTTP 状态码：404 Not Found"},
  };
  for (const auto& c : cases) {
    cloud_.script(route, c.answer);
    EXPECT_EQ(error_text(resolve(cloud_.base_url() + "/v1/ai/image-results/x")), c.reply) << c.answer.body;
  }
  // No proxy configured: one request per call.
  EXPECT_EQ(cloud_.request_count(), std::size(cases));
}

TEST_F(ResolveTest, AFailedDirectLookupIsRetriedThroughTheProxy) {
  testing::TempDir proxy_dir;
  auto proxy = testing::start_tinyproxy(proxy_dir.path());
  ASSERT_TRUE(proxy);
  testing::write_text(app_.data_dir() / "network_proxy.txt", proxy->url);
  const std::string route = "GET /v1/ai/image-results/p1?redirect=0";

  cloud_.script(route, FakeAnswer{404, "{}"});
  const std::string failed = "获取 OSS 图片地址失败，HTTP 状态码：404 Not Found";
  EXPECT_EQ(error_text(resolve(cloud_.base_url() + "/v1/ai/image-results/p1")),
            fmt::format("直连获取 OSS 图片地址失败：{}；代理重试失败：{}", failed, failed));
  EXPECT_EQ(cloud_.requests_to("GET /v1/ai/image-results/p1").size(), 2u);

  cloud_.script_in_turn(route, {FakeAnswer{503, "{}"}, signed_url("/generated-images/p1.png?sig=via-proxy")});
  auto r = resolve(cloud_.base_url() + "/v1/ai/image-results/p1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->get<std::string>(), cloud_.base_url() + "/generated-images/p1.png?sig=via-proxy");
  const auto sent = cloud_.requests_to("GET /v1/ai/image-results/p1");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].header("authorization").value_or(""), "Bearer tok-R");
}

}  // namespace
}  // namespace quillory::cloud
