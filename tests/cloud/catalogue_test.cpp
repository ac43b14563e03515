// The strict model catalogue reader and the command around it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/model_catalogue.h"
#include "cloud/token_store.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using testing::FakeAnswer;

// The four required prices and a date. The closing brace must stay the last character, because a
// test below removes it to append more keys.
const char* kPricing =
    R"({"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"100","videoDefaultCredits":"500","updatedAt":"2026-01-01"})";

// Builds the smallest valid catalogue and puts extra just before its closing brace, so extra must
// be empty or begin with a comma.
std::string catalogue(const std::string& extra) {
  return fmt::format(R"({{"provider":"wallet","models":["m"]{}}})", extra);
}

TEST(CatalogueReader, TidiesTopLevelModelsOnly) {
  auto r = read_cloud_image_models(
      R"({"provider":"wallet","models":[" b ","a","","b","  "],"channels":[{"id":"c","name":"C","provider":"p","models":[" b ","b"]}]})");
  ASSERT_TRUE(r) << r.error().text();
  // The top-level models are trimmed, freed of blanks and duplicates, and sorted: " b ", "a", "",
  // "b", "  " becomes a, b. A channel keeps its own list untouched, spaces and repeats included.
  // Keys the cloud left out are filled in with null or an empty list.
  EXPECT_EQ(
      dump_json(*r),
      R"({"provider":"wallet","defaultModel":null,"models":["a","b"],"channels":[{"id":"c","name":"C","provider":"p","defaultModel":null,"models":[" b ","b"],"capabilities":[],"error":null}],"videoChannels":[],"pricing":null})");
}

TEST(CatalogueReader, PricesKeepOnlyGivenOptionalKeys) {
  std::string pricing = kPricing;
  // Takes off the closing brace so that the two price lists can join the same object.
  pricing.pop_back();
  pricing +=
      R"(,"imageModels":[{"model":"x","credits2k":"15","credits4k":"20","extra":1}],)"
      R"("videoModels":[{"model":"v","credits":"8"},{"model":"w","credits":"1","creditsByDuration":{"5":"40","5":"45"},"includedReferenceImages":4294967295}]})";
  auto r = read_cloud_image_models(
      catalogue(R"(,"videoChannels":[{"id":"v","name":"V","provider":"p"}],"pricing":)" + pricing));
  ASSERT_TRUE(r) << r.error().text();
  const Json& p = (*r)["pricing"];
  EXPECT_EQ(dump_json(p["imageModels"]), R"([{"model":"x","credits2k":"15","credits4k":"20"}])");
  // Optional keys the cloud did not send stay absent here; they are not filled in with null as in
  // a channel.
  EXPECT_EQ(dump_json(p["videoModels"][0]), R"({"model":"v","credits":"8"})");
  // Key 5 came twice, and the later value wins. These keys are data, whereas a repeated named
  // field such as provider is refused in the next test.
  EXPECT_EQ(p["videoModels"][1]["creditsByDuration"]["5"], "45");
  // 4294967295 is the largest value of an unsigned 32-bit integer and must survive unchanged; one
  // more is refused below.
  EXPECT_EQ(p["videoModels"][1]["includedReferenceImages"], 4294967295ull);
  EXPECT_EQ(p["updatedAt"], "2026-01-01");
  // A video channel may leave out its models and gets an empty list, while an image channel
  // without them is refused.
  EXPECT_EQ(dump_json((*r)["videoChannels"][0]["models"]), "[]");
}

TEST(CatalogueReader, MalformedCataloguesAreRefused) {
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "[";
  for (int i = 0; i < 130; ++i) deep += "]";
  std::string fine_depth;  // 127 levels inside an ignored key still read
  for (int i = 0; i < 126; ++i) fine_depth += "[";
  for (int i = 0; i < 126; ++i) fine_depth += "]";
  // Each body breaks one rule: text after the object, a missing or repeated named field, a null
  // where a list or a string is required, a number in place of a price string, a count that is
  // negative, fractional or above 32 bits, or nesting that is too deep.
  const std::string bad[] = {
      "",
      "nope",
      catalogue("") + " {}",
      R"({"models":["m"]})",
      R"({"provider":"wallet"})",
      R"({"provider":"wallet","models":["m",null]})",
      R"({"provider":"wallet","provider":"again","models":["m"]})",
      catalogue(R"(,"channels":null)"),
      catalogue(R"(,"channels":[{"id":"c","name":"C","provider":"p"}])"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":10,"glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1"})"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1","imageModels":[{"model":"x","credits2k":15,"credits4k":"1"}]})"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1","videoModels":[{"model":"v","credits":"1","includedReferenceImages":-1}]})"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1","videoModels":[{"model":"v","credits":"1","includedReferenceImages":2.5}]})"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1","videoModels":[{"model":"v","credits":"1","includedReferenceImages":4294967296}]})"),
      catalogue(
          R"(,"pricing":{"agentRequestCredits":"10","glimraAnalysisCredits":"5","imageDefaultCredits":"1","videoDefaultCredits":"1","videoModels":[{"model":"v","credits":"1","creditsByCount":{"1":2}}]})"),
      catalogue(R"(,"channels":[{"id":"c","id":"d","name":"C","provider":"p","models":[]}])"),
      catalogue(R"(,"ignored":)" + deep),
  };
  for (const auto& body : bad)
    EXPECT_EQ(read_cloud_image_models(body).error().text(), kCatalogueFormatError) << body;
  // The ignored key appears twice here. Repeats are refused only for fields the reader knows.
  EXPECT_TRUE(read_cloud_image_models(catalogue(R"(,"ignored":)" + fine_depth + R"(,"ignored":1)")));
  EXPECT_TRUE(read_cloud_image_models(catalogue(R"(,"provider2":1,"pricing":null)")));
  EXPECT_TRUE(read_cloud_image_models(catalogue(std::string(",\"pricing\":") + kPricing)));
}

// Points the app at its own fake cloud, which is declared first so that it outlives the app.
class CatalogueCommand : public ::testing::Test {
 protected:
  CatalogueCommand() { app_.config<CloudConfig>().api_base_url = cloud_.base_url(); }
  testing::FakeCloud cloud_;
  testing::TestApp app_;
};

TEST_F(CatalogueCommand, TokenStatusAndArguments) {
  auto signed_out = app_.call("get_cloud_image_models");
  EXPECT_EQ(signed_out.error().text(), kAccountRequiredText);
  EXPECT_EQ(signed_out.error().code_name(), "cloud_account_required");
  EXPECT_EQ(cloud_.request_count(), 0u);
  // Writes the sign-in straight to the store, so no verify request has to be scripted.
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).store_sign_in("tok-M", {}));

  cloud_.script("GET /v1/ai/images/models", FakeAnswer{200, catalogue("")});
  // The provider argument may be null or any string and does not change the request, as the target
  // checked below shows. A number is refused as a bad argument.
  for (Json provider : {Json(nullptr), Json("anything")}) {
    auto r = app_.call("get_cloud_image_models", Json{{"provider", provider}});
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok-M");
  EXPECT_EQ(cloud_.requests().back().target, "/v1/ai/images/models");
  EXPECT_TRUE(app_.call("get_cloud_image_models", Json{{"provider", 7}})
                  .error().text()
                  .starts_with("invalid args `provider`"));

  // The cloud's code travels as the error's wire code, beside the words.
  struct Case {
    FakeAnswer answer;
    std::string error;
    std::string code;
  } cases[] = {
      {FakeAnswer{503, "down", {}}, "cloud_request_failed: 读取生图模型失败", "cloud_request_failed"},
      {FakeAnswer{429, R"({"error":"rate_limit_exceeded"})"},
       "rate_limit_exceeded: 请求过于频繁，请稍后再试", "rate_limit_exceeded"},
      {FakeAnswer{401, R"({"error":"token_expired","message":"请重新登录"})"}, "token_expired: 请重新登录",
       "token_expired"},
      {FakeAnswer{200, catalogue("") + "\n[]"}, kCatalogueFormatError, "cloud_invalid_response"},
  };
  for (const auto& c : cases) {
    cloud_.script("GET /v1/ai/images/models", c.answer);
    auto r = app_.call("get_cloud_image_models");
    ASSERT_FALSE(r) << c.answer.body;
    EXPECT_EQ(r.error().text(), c.error) << c.answer.body;
    EXPECT_EQ(r.error().code(), ErrorCode::Wire) << c.answer.body;
    EXPECT_EQ(r.error().wire_code(), c.code) << c.answer.body;
  }
}

}  // namespace
}  // namespace quillory::cloud
