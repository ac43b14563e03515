// The Glimra-space client: argument rules, the public requests and the answer reader.
#include "cloud/glimra_space.h"

#include <gtest/gtest.h>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using testing::FakeAnswer;

class GlimraSpace : public ::testing::Test {
 protected:
  GlimraSpace() { app_.config<CloudConfig>().api_base_url = cloud_.base_url(); }
  testing::FakeCloud cloud_;
  testing::TestApp app_;
};

TEST_F(GlimraSpace, ListQueries) {
  struct Case {
    Json args;
    std::string target;
  } cases[] = {
      {Json::object(), "/v1/glimra-space?limit=48"},
      {Json{{"kind", " workflow "}}, "/v1/glimra-space?limit=48&kind=WORKFLOW"},
      {Json{{"kind", "node_preset"}, {"query", "  "}}, "/v1/glimra-space?limit=48&kind=NODE_PRESET"},
      {Json{{"kind", "  "}, {"query", " red car&x "}}, "/v1/glimra-space?limit=48&query=red+car%26x"},
      {Json{{"kind", nullptr}, {"query", "猫"}}, "/v1/glimra-space?limit=48&query=%E7%8C%AB"},
  };
  for (const auto& c : cases) {
    cloud_.script("GET " + c.target, FakeAnswer{200, R"({"items":[]})"});
    auto r = app_.call("glimra_space_list", c.args);
    ASSERT_TRUE(r) << r.error().text() << " " << dump_json(c.args);
    EXPECT_EQ(cloud_.requests().back().target, c.target);
  }
  const auto req = cloud_.requests().back();
  EXPECT_EQ(req.header("user-agent").value_or(""), "quillory");
  EXPECT_FALSE(req.header("authorization"));
  EXPECT_FALSE(req.header("x-client-version"));
  EXPECT_EQ(app_.call("glimra_space_list", Json{{"kind", "IMAGE"}}).error().text(), "Glimra空间资源类型无效");
}

TEST_F(GlimraSpace, DownloadIdsAndSubmissions) {
  for (std::string bad :
       {std::string("a/b"), std::string("a.b"), std::string("ä"), std::string(129, 'x'), std::string("  ")})
    EXPECT_EQ(app_.call("glimra_space_download", Json{{"id", bad}}).error().text(), "Glimra资源 ID 无效") << bad;
  for (Json bad : {Json::array(), Json("text"), Json(nullptr)})
    EXPECT_EQ(app_.call("glimra_space_submit", Json{{"submission", bad}}).error().text(), "Glimra投稿内容无效");
  EXPECT_EQ(cloud_.request_count(), 0u);

  const std::string id128(128, 'Z');
  cloud_.script("GET /v1/glimra-space/" + id128 + "/download",
                FakeAnswer{200, R"({"kind":"PROMPT","prompt":"p"})"});
  auto r = app_.call("glimra_space_download", Json{{"id", "  " + id128 + " "}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["prompt"], "p");

  cloud_.script("POST /v1/glimra-space", FakeAnswer{200, R"({"message":"投稿成功"})"});
  auto s = app_.call("glimra_space_submit", Json{{"submission", Json{{"kind", "PROMPT"}, {"title", "t"}}}});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)["message"], "投稿成功");
  EXPECT_EQ(cloud_.requests().back().body, R"({"kind":"PROMPT","title":"t"})");
  EXPECT_EQ(cloud_.requests().back().header("content-type").value_or(""), "application/json");
}

TEST(GlimraSpaceAnswers, StatusAndBodyTable) {
  struct Case {
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, R"({"message":"资源不存在"})", "资源不存在（HTTP 404）"},
      {400, R"({"message":""})", "（HTTP 400）"},
      {500, "<html>oops</html>", "Glimra空间返回了无法识别的响应（HTTP 500）"},
      {429, R"({"error":"x"})", "Glimra空间请求失败（HTTP 429）"},
      {403, R"(["message"])", "Glimra空间请求失败（HTTP 403）"},
      {200, "", "Glimra空间返回了无法识别的响应（HTTP 200）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_glimra_space_response(c.status, c.body).error().text(), c.error) << c.body;
  EXPECT_EQ(*read_glimra_space_response(201, "[1]"), Json::array({1}));
}

}  // namespace
}  // namespace quillory::cloud
