// Wallet image and video generation, the image job lookup and the video task status, through the
// commands as the pages call them, against the fake cloud: what is refused before any request,
// what the gateway receives byte for byte, and how its answers are read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud_config.h"
#include "cloud/cloud_generation.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "platform/credential_store.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using testing::error_text;
using testing::FakeAnswer;

// Runs each command through a TestApp whose API address points at a FakeCloud, so a request passes
// through argument reading, rule checks, the stored token and the HTTP layer before its answer
// comes back as a reply. The fixture signs in and scripts one good answer per generation route; a
// test scripts the route again to get another. Most tests start from a small valid request and
// change single fields, then compare the reply text, the recorded body or the number of requests.
// That number is what shows whether a refusal came before or after the network.
const char* kImageAnswer =
    R"({"images":["https://r.example/generated-images/a1?sig=1"],"provider":"p","model":"m","chargedCredits":"12.5","extra":true})";
// The keys "z" and "a" stand out of alphabetical order on purpose: the reply has to hand each
// result on with its keys in the order the gateway sent them.
const char* kVideoAnswer =
    R"({"results":[{"taskId":"t-1","z":1,"a":2}],"provider":"p","model":"m","chargedCredits":"80"})";

// The names start with "reference-images/", a form the commands accept as an image source, so a
// case built from them can fail only on the number of images or on another field.
std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("reference-images/k{}.png", i));
  return out;
}

// A valid request with the optional fields left out, preserveReferenceIdentity among them, so
// tests can also see which defaults are filled in.
Json image_request() {
  return Json{{"clientRequestId", "canvas-image-abc-12345678"},
              {"model", "m"},
              {"prompt", "a cat"},
              {"inputImages", Json::array()},
              {"aspectRatio", "1:1"},
              {"outputFormat", "png"},
              {"count", 1}};
}

// Names no inputMode, inputVideos or inputAudios, so a case that sets none of them shows how their
// absence is handled.
Json video_request() {
  return Json{{"clientRequestId", "canvas-video-abc-12345678"},
              {"model", "veo-3.1"},
              {"prompt", "a wave"},
              {"inputImages", Json::array()},
              {"aspectRatio", "16:9"},
              {"count", 1}};
}

// cloud_ is declared before app_, so the server is up before the app exists and is destroyed after
// it.
class GenerationTest : public ::testing::Test {
 protected:
  GenerationTest() {
    app_.config<CloudConfig>().api_base_url = cloud_.base_url();
    // Without a stored token each of the four commands stops at cloud_account_required before it
    // sends anything, so the sign-in has to come before the first call.
    EXPECT_TRUE(CloudTokenStore(&app_.credentials()).store_sign_in("tok-W", CloudUser{}));
    cloud_.script("POST /v1/ai/images/generations", FakeAnswer{200, kImageAnswer});
    cloud_.script("POST /v1/ai/videos", FakeAnswer{200, kVideoAnswer});
  }
  // The fields are nested under "request", which is why errors from reading them name the argument
  // `request`.
  CommandReply images(const Json& request) {
    return app_.call("generate_cloud_images", Json{{"request", request}});
  }
  CommandReply videos(const Json& request) {
    return app_.call("generate_cloud_videos", Json{{"request", request}});
  }
  // Returns the body of the newest request on any route. At least one request must have been
  // recorded, since back() on an empty vector is undefined, so call it only after a command that
  // got through.
  std::string last_body() { return cloud_.requests().back().body; }

  testing::FakeCloud cloud_;
  testing::TestApp app_;
};

TEST_F(GenerationTest, ImageBodyKeepsItsKeyOrderAndLeavesOutNulls) {
  // The keys are given in nearly the reverse of the order expected on the wire, with an unknown
  // one at the end. The body must follow the fixed order of the request and drop the unknown key.
  // Trimmed, " id-12345 " has exactly the 8 characters an id needs.
  Json full = Json{{"count", 2},
                   {"background", "transparent"},
                   {"outputFormat", "png"},
                   {"resolution", "2k"},
                   {"aspectRatio", "3:4"},
                   {"inputImages", Json{" reference-images/a.png "}},
                   {"preserveReferenceIdentity", true},
                   {"negativePrompt", "blur"},
                   {"prompt", " a cat "},
                   {"model", "m1"},
                   {"providerChannelId", "ch"},
                   {"provider", "new-api"},
                   {"clientRequestId", " id-12345 "},
                   {"unknown", 1}};
  auto r = images(full);
  ASSERT_TRUE(r) << r.error().text();
  // The gateway's "extra" key is not handed on; the reply holds just the four known ones.
  EXPECT_EQ(
      dump_json(*r),
      R"({"images":["https://r.example/generated-images/a1?sig=1"],"provider":"p","model":"m","chargedCredits":"12.5"})");
  const auto sent = cloud_.requests_to("POST /v1/ai/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  // The spaces around the id and the prompt survive, while those around the image source are
  // trimmed away.
  EXPECT_EQ(
      sent[0].body,
      R"({"clientRequestId":" id-12345 ","provider":"new-api","providerChannelId":"ch","model":"m1","prompt":" a cat ",)"
      R"("negativePrompt":"blur","preserveReferenceIdentity":true,"inputImages":["reference-images/a.png"],)"
      R"("aspectRatio":"3:4","resolution":"2k","outputFormat":"png","background":"transparent","count":2})");
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer tok-W");
  EXPECT_EQ(sent[0].header("x-client-version").value_or(""), "7.0.0");
  EXPECT_EQ(sent[0].header("x-wallet-protocol").value_or(""), "1");
  EXPECT_EQ(sent[0].header("content-type").value_or(""), "application/json");

  // An optional field set to null is left out of the body, not sent as null. An empty inputImages
  // is still sent as [], and the missing preserveReferenceIdentity goes out as false.
  Json nulls = image_request();
  for (const char* key : {"provider", "providerChannelId", "negativePrompt", "resolution", "background"})
    nulls[key] = nullptr;
  ASSERT_TRUE(images(nulls));
  EXPECT_EQ(
      last_body(),
      R"({"clientRequestId":"canvas-image-abc-12345678","model":"m","prompt":"a cat","preserveReferenceIdentity":false,)"
      R"("inputImages":[],"aspectRatio":"1:1","outputFormat":"png","count":1})");
}

TEST_F(GenerationTest, ImageRequestsOutOfRuleNeverReachTheGateway) {
  // Copies the valid request and sets the given keys, replacing a value or adding a new key, so
  // each case differs from a passing request only in what it lists.
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = image_request();
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  // Marks errors from reading the arguments, as opposed to the invalid_request errors of the rule
  // checks. A count of 5 fits in a u8 and fails the rule; 256, -1 and 1.5 do not fit and fail
  // while being read.
  const std::string invalid = "invalid args `request` for command `generate_cloud_images`: ";
  // The key is erased rather than set to null, because the case is about a missing field.
  Json missing_model = image_request();
  missing_model.erase("model");
  // Id lengths are measured after trimming: "   1234567  " has 12 characters but counts as 7, one
  // short of the minimum. The provider "zorv-chat" allows 8 images where others allow 9. Positions
  // in image errors count from 1, so the blank second source is reported as image 2.
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {with({{"clientRequestId", "1234567"}}), "invalid_request: 生图请求 ID 无效"},
      {with({{"clientRequestId", "   1234567  "}}), "invalid_request: 生图请求 ID 无效"},
      {with({{"clientRequestId", std::string(129, 'i')}}), "invalid_request: 生图请求 ID 无效"},
      {with({{"model", " \u3000 "}}), "invalid_request: 生图模型为空"},
      {with({{"model", std::string(201, 'm')}}), "invalid_request: 生图模型名称过长"},
      {with({{"prompt", "\n"}}), "invalid_request: 生图提示词为空"},
      {with({{"prompt", std::string(50001, 'p')}}),
       "invalid_request: 生图提示词过长（UTF-8 50001 / 50000 字节）"},
      {with({{"prompt",
              [] {
                // The limit counts bytes: 20000 characters of 3 bytes each make 60000, over the
                // limit of 50000 even though the character count is well below it.
                std::string s;
                for (int i = 0; i < 20000; ++i) s += "猫";
                return s;
              }()}}),
       "invalid_request: 生图提示词过长（UTF-8 60000 / 50000 字节）"},
      {with({{"count", 0}}), "invalid_request: 生图数量或参考图数量无效"},
      {with({{"count", 5}}), "invalid_request: 生图数量或参考图数量无效"},
      {with({{"provider", "zorv-chat"}, {"inputImages", keys(9)}}),
       "invalid_request: 生图数量或参考图数量无效"},
      {with({{"inputImages", keys(10)}}), "invalid_request: 生图数量或参考图数量无效"},
      // Checks run in order: the id is named before the prompt.
      {with({{"clientRequestId", "short"}, {"prompt", ""}}), "invalid_request: 生图请求 ID 无效"},
      {with({{"inputImages", Json{"reference-images/ok", "  "}}}),
       "invalid_request: reference image 2 could not be read: empty image source"},
      {with({{"count", 256}}), invalid + "invalid value: integer `256`, expected u8"},
      {with({{"count", -1}}), invalid + "invalid value: integer `-1`, expected u8"},
      {with({{"count", 1.5}}), invalid + "invalid type: floating point `1.5`, expected u8"},
      {with({{"preserveReferenceIdentity", "yes"}}),
       invalid + "invalid type: string \"yes\", expected a boolean"},
      {with({{"provider", 3}}), invalid + "invalid type: integer `3`, expected a string"},
      {with({{"inputImages", Json{1}}}), invalid + "invalid type: integer `1`, expected a string"},
      {missing_model, invalid + "missing field `model`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(images(c.request)), c.error) << dump_json(c.request).substr(0, 200);
  // No case reached the server, so both the reading of arguments and the rule checks run before
  // any request is sent.
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(GenerationTest, ImageLimitsPassAtTheirEdges) {
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = image_request();
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  // Each value sits on the last allowed step, such as 128 characters for an id or 50000 bytes for
  // a prompt. "ZORV-CHAT" and " zorv-chat" pass with 9 images because the lower limit of 8 applies
  // only to the exact name, without folding case or trimming.
  const Json passing[] = {
      with({{"clientRequestId", "12345678"}}),
      with({{"clientRequestId", std::string(128, 'i')}}),
      with({{"model", std::string(200, 'm')}}),
      with({{"prompt", std::string(50000, 'p')}}),
      with({{"count", 4}}),
      with({{"inputImages", keys(9)}}),
      with({{"provider", "new-api"}, {"inputImages", keys(9)}}),
      with({{"provider", "ZORV-CHAT"}, {"inputImages", keys(9)}}),
      with({{"provider", " zorv-chat"}, {"inputImages", keys(9)}}),
      with({{"provider", "zorv-chat"}, {"inputImages", keys(8)}}),
  };
  for (const Json& request : passing) {
    auto r = images(request);
    EXPECT_TRUE(r) << r.error().text() << " " << dump_json(request).substr(0, 120);
  }
  // One request per case shows that each of them went all the way to the gateway and was sent
  // once.
  EXPECT_EQ(cloud_.requests_to("POST /v1/ai/images/generations").size(), std::size(passing));

  // Trimming serves the length check only; the id is sent with its whitespace. The raw string
  // looks for a backslash and a "t", which is how the tab is escaped in the JSON body.
  ASSERT_TRUE(images(with({{"clientRequestId", "  12345678 \t"}})));
  EXPECT_NE(last_body().find(R"("clientRequestId":"  12345678 \t")"), std::string::npos);
}

TEST_F(GenerationTest, ImageAnswersAreReadStrictly) {
  // Whitespace around the answer is fine, but a second value after it is not. The credits must be
  // a string, so 12.5 as a number is refused, as are a missing "model" and an image that is not a
  // string. Answers with an error status take the failure text path instead of this reading.
  struct Case {
    FakeAnswer answer;
    std::string reply;  // "" for a success
  } cases[] = {
      {{200, std::string("  \n") + kImageAnswer + "\n "}, ""},
      {{200, R"({"images":[],"provider":"p","model":"m","chargedCredits":12.5})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, R"({"images":[],"provider":"p","chargedCredits":"1"})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, R"({"images":[1],"provider":"p","model":"m","chargedCredits":"1"})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, std::string(kImageAnswer) + " {}"}, "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, ""}, "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, "[]"}, "cloud_invalid_response: 额度服务器返回格式无效"},
      {{402, R"({"error":"insufficient_credits","message":"额度不足"})"}, "insufficient_credits: 额度不足"},
      {{429, R"({"error":"rate_limit_exceeded","message":"slow down"})"},
       "rate_limit_exceeded: 请求过于频繁，请稍后再试"},
      {{400, R"({"message":"bad"})"}, "cloud_request_failed: bad"},
      {{502, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}},
       "cloud_request_failed: 云端请求失败（HTTP 502）：代理服务器返回了非 JSON 错误"},
  };
  for (const auto& c : cases) {
    // Scripting the same route again replaces the answer from the fixture or from the case before.
    cloud_.script("POST /v1/ai/images/generations", c.answer);
    auto r = images(image_request());
    if (c.reply.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_EQ(r ? std::string("success") : r.error().text(), c.reply) << c.answer.body;
    }
  }
}

TEST_F(GenerationTest, NobodySignedInSendsNothing) {
  // Undoes the sign-in made by the fixture. The arguments below are all valid, so the missing
  // account is the only reason left to refuse them.
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).clear_sign_in());
  const std::string needed = "cloud_account_required: 请先完成邮箱注册或登录";
  EXPECT_EQ(error_text(images(image_request())), needed);
  EXPECT_EQ(error_text(videos(video_request())), needed);
  EXPECT_EQ(
      error_text(app_.call("get_cloud_image_generation_by_request", Json{{"clientRequestId", "12345678"}})),
      needed);
  EXPECT_EQ(error_text(app_.call("get_cloud_video_status", Json{{"taskId", "t1"}})), needed);
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(GenerationTest, LookupEncodesTheIdAndFillsEveryKey) {
  // The id is trimmed, then encoded as in a form: a space becomes "+", a literal "+" becomes %2B,
  // "*", "-", "." and "_" stay as they are, and other characters become the percent codes of their
  // UTF-8 bytes. An unescaped "/" or "?" would change the route.
  cloud_.script("GET /v1/ai/images/generations/by-request/canvas-image+a%2Fb%3Fc%2Bd%25*-._%E7%8C%AB",
                FakeAnswer{200, R"({"status":"running"})"});
  auto r = app_.call("get_cloud_image_generation_by_request",
                     Json{{"clientRequestId", " canvas-image a/b?c+d%*-._猫\n"}});
  ASSERT_TRUE(r) << r.error().text();
  // Only "status" was answered. The reply still lists every key, with an empty list for images and
  // null for the others, so the caller need not test whether a key exists.
  EXPECT_EQ(dump_json(*r),
            R"({"status":"running","completedAt":null,"images":[],"provider":null,"providerChannelId":null,)"
            R"("providerChannelName":null,"model":null,"chargedCredits":null})");
  EXPECT_EQ(cloud_.requests()[0].header("authorization").value_or(""), "Bearer tok-W");
  EXPECT_FALSE(cloud_.requests()[0].header("content-type"));

  const std::string route = "GET /v1/ai/images/generations/by-request/canvas-image-12345678";
  // "status" is required and must be a string. completedAt is a signed integer: -5 passes, while
  // 18446744073709551615 is above the signed 64-bit maximum of 9223372036854775807 and is refused.
  // A missing "images" turns into an empty list, but an explicit null is an error.
  struct Case {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"model":"m","status":"done","completedAt":-5,"images":["a"],"providerChannelName":"N","chargedCredits":"3","x":[]})",
       R"({"status":"done","completedAt":-5,"images":["a"],"provider":null,"providerChannelId":null,"providerChannelName":"N","model":"m","chargedCredits":"3"})"},
      {R"({"status":"done","completedAt":"1700000000000"})",
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {R"({"status":"done","completedAt":18446744073709551615})",
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {R"({"status":"done","chargedCredits":3})", "cloud_invalid_response: 额度服务器返回格式无效"},
      {R"({"status":"done","images":null})", "cloud_invalid_response: 额度服务器返回格式无效"},
      {R"({"completedAt":1})", "cloud_invalid_response: 额度服务器返回格式无效"},
      {R"({"status":1})", "cloud_invalid_response: 额度服务器返回格式无效"},
  };
  for (const auto& c : cases) {
    cloud_.script(route, FakeAnswer{200, c.body});
    auto got = app_.call("get_cloud_image_generation_by_request",
                         Json{{"clientRequestId", "canvas-image-12345678"}});
    EXPECT_EQ(got ? dump_json(*got) : got.error().text(), c.reply) << c.body;
  }
  cloud_.script(route, FakeAnswer{404, R"({"error":"generation_not_found","message":"没有这个任务"})"});
  EXPECT_EQ(error_text(app_.call("get_cloud_image_generation_by_request",
                                 Json{{"clientRequestId", "canvas-image-12345678"}})),
            "generation_not_found: 没有这个任务");

  // Earlier steps have already sent requests, so the refused ids are checked against this count
  // and not against zero.
  const size_t before = cloud_.request_count();
  for (const char* id : {"1234567", "  1234567  ", ""})
    EXPECT_EQ(error_text(app_.call("get_cloud_image_generation_by_request", Json{{"clientRequestId", id}})),
              "invalid_request: 生图请求 ID 无效");
  EXPECT_EQ(cloud_.request_count(), before);
}

TEST_F(GenerationTest, VideoLimitsFollowTheModelAndTheFrameMode) {
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = video_request();
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  // The checks on numbers and the frame mode check give different texts, and the number check
  // comes first: with FLF, 3 images are over its maximum of 2 and give count_error, while 1 or 0
  // images pass that check and give flf_error.
  const std::string count_error = "invalid_request: 视频数量或参考素材数量无效";
  const std::string flf_error = "invalid_request: FLF requires exactly two reference images";
  // Three is the most allowed for videos and for audios. Plain names such as "a" pass here, though
  // an image source like "nowhere" is refused: the source check covers images only.
  const std::vector<std::string> three = {"a", "b", "c"};
  // Limited models take up to 9 images and the others up to 13. The frame mode is matched without
  // regard to case but without trimming, so " FLF" with 3 images is judged by the ordinary limit.
  // An explicit null for inputVideos is refused, whereas leaving the key out is fine.
  struct Case {
    Json request;
    std::string error;  // "" passes
  } cases[] = {
      {with({{"model", "Seedance 2.0 Fast"}, {"inputImages", keys(10)}}), count_error},
      {with({{"model", "Seedance 2.0 Fast"}, {"inputImages", keys(9)}}), ""},
      {with({{"model", "MiniMax_H3"}, {"inputImages", keys(10)}}), count_error},
      {with({{"model", "minimax-h3-fast"}, {"inputImages", keys(13)}}), ""},
      {with({{"model", "SourceMix-2.0"}, {"inputImages", keys(10)}}), count_error},
      {with({{"model", "veo-3.1"}, {"inputImages", keys(13)}}), ""},
      {with({{"model", "veo-3.1"}, {"inputImages", keys(14)}}), count_error},
      {with({{"inputMode", "FLF"}, {"inputImages", keys(3)}}), count_error},
      {with({{"inputMode", "flf"}, {"inputImages", keys(1)}}), flf_error},
      {with({{"inputMode", "FlF"}, {"inputImages", Json::array()}}), flf_error},
      {with({{"inputMode", "FLF"}, {"inputImages", keys(2)}}), ""},
      {with({{"inputMode", " FLF"}, {"inputImages", keys(3)}}), ""},  // not the frame mode
      {with({{"inputVideos", three}, {"inputAudios", three}}), ""},
      {with({{"inputVideos", std::vector<std::string>(4, "v")}}), count_error},
      {with({{"inputAudios", std::vector<std::string>(4, "a")}}), count_error},
      {with({{"count", 0}}), count_error},
      {with({{"count", 5}}), count_error},
      {with({{"count", 4}}), ""},
      {with({{"count", 300}}),
       "invalid args `request` for command `generate_cloud_videos`: invalid value: integer `300`, expected "
       "u8"},
      {with({{"inputVideos", nullptr}}),
       "invalid args `request` for command `generate_cloud_videos`: invalid type: null, expected a sequence"},
      {with({{"duration", "5"}}),
       "invalid args `request` for command `generate_cloud_videos`: invalid type: string \"5\", expected "
       "f64"},
      {with({{"clientRequestId", " 1234567 "}}), "invalid_request: 视频请求 ID 无效"},
      {with({{"model", " "}}), "invalid_request: 视频模型或提示词无效"},
      {with({{"model", std::string(201, 'm')}}), "invalid_request: 视频模型或提示词无效"},
      {with({{"prompt", std::string(50001, 'p')}}), "invalid_request: 视频模型或提示词无效"},
      {with({{"inputImages", Json{"reference-images/a", "nowhere"}}}),
       "invalid_request: reference image 2 is not a readable local image, HTTP URL, or data URL"},
  };
  // Counts the cases meant to pass, so the total below holds when the table grows.
  size_t passed = 0;
  for (const auto& c : cases) {
    auto r = videos(c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text() << " " << dump_json(c.request).substr(0, 200);
      ++passed;
    } else {
      EXPECT_EQ(r ? std::string("success") : r.error().text(), c.error) << dump_json(c.request).substr(0, 200);
    }
  }
  // Equal numbers mean that each passing case sent one request and the refused ones sent none.
  EXPECT_EQ(cloud_.requests_to("POST /v1/ai/videos").size(), passed);
}

TEST_F(GenerationTest, VideoBodyRewritesTheModeOnlyForLimitedModels) {
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = video_request();
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  // The start shared by the expected bodies. The last case spells out its own, because its id
  // differs and "provider" comes before "model".
  const std::string head = R"({"clientRequestId":"canvas-video-abc-12345678",)";
  // A limited model always gets a mode: "flf" in any case becomes "FLF", and a missing or other
  // value becomes "REF". Other models keep the caller's spelling, or send no mode when it is null.
  // With "flf" the given videos and audios are left out of the body; otherwise a list is sent only
  // if it has entries. A duration of 5 goes out as 5.0 because it is held as a floating point
  // number.
  struct Case {
    Json request;
    std::string body;
  } cases[] = {
      {with({{"model", "seedance2"}}),
       head +
           R"("model":"seedance2","prompt":"a wave","inputImages":[],"aspectRatio":"16:9","inputMode":"REF","count":1})"},
      {with({{"model", "seedance2"},
             {"inputMode", "flf"},
             {"inputImages", Json{"reference-images/a", "https://x.test/b.png"}}}),
       head +
           R"("model":"seedance2","prompt":"a wave","inputImages":["reference-images/a","https://x.test/b.png"],"aspectRatio":"16:9","inputMode":"FLF","count":1})"},
      {with({{"model", "Seedance-2.0"}, {"inputMode", "other"}}),
       head +
           R"("model":"Seedance-2.0","prompt":"a wave","inputImages":[],"aspectRatio":"16:9","inputMode":"REF","count":1})"},
      {with({{"inputMode", "flf"},
             {"inputImages", keys(2)},
             {"inputVideos", Json{"v1", "v2"}},
             {"inputAudios", Json{"a"}}}),
       head +
           R"("model":"veo-3.1","prompt":"a wave","inputImages":["reference-images/k0.png","reference-images/k1.png"],"aspectRatio":"16:9","inputMode":"flf","count":1})"},
      {with({{"provider", nullptr},
             {"providerChannelId", "ch"},
             {"resolution", nullptr},
             {"duration", 5},
             {"inputMode", nullptr},
             {"inputVideos", Json{"v"}},
             {"inputAudios", Json::array()},
             {"prompt", " a wave "}}),
       head +
           R"("providerChannelId":"ch","model":"veo-3.1","prompt":" a wave ","inputImages":[],"inputVideos":["v"],"aspectRatio":"16:9","duration":5.0,"count":1})"},
      {with({{"clientRequestId", "  12345678  "},
             {"provider", "p"},
             {"resolution", "1080p"},
             {"duration", 7.5}}),
       R"({"clientRequestId":"  12345678  ","provider":"p","model":"veo-3.1","prompt":"a wave","inputImages":[],"aspectRatio":"16:9","resolution":"1080p","duration":7.5,"count":1})"},
  };
  for (const auto& c : cases) {
    auto r = videos(c.request);
    // A fatal check, since after a refusal last_body() would return the body of an earlier case,
    // or find no request at all.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(last_body(), c.body);
  }
  // The entries in "results" are passed on as they came, with "z" still ahead of "a".
  EXPECT_EQ(dump_json(*videos(video_request())),
            R"({"results":[{"taskId":"t-1","z":1,"a":2}],"provider":"p","model":"m","chargedCredits":"80"})");
}

TEST_F(GenerationTest, VideoAnswersAreReadStrictly) {
  // "results" must be present and be an array, even if it is empty, and the credits must be a
  // string as for images. For a code without a fixed text, such as model_not_allowed, the server's
  // own message is shown.
  struct Case {
    FakeAnswer answer;
    std::string reply;
  } cases[] = {
      {{200, R"({"results":[],"provider":"p","model":"m","chargedCredits":80})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, R"({"results":{},"provider":"p","model":"m","chargedCredits":"80"})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{200, R"({"provider":"p","model":"m","chargedCredits":"80"})"},
       "cloud_invalid_response: 额度服务器返回格式无效"},
      {{403, R"({"error":"model_not_allowed","message":"不可用"})"}, "model_not_allowed: 不可用"},
      {{502, ""}, "cloud_request_failed: 云端请求失败（HTTP 502）：服务器没有返回错误正文"},
  };
  for (const auto& c : cases) {
    cloud_.script("POST /v1/ai/videos", c.answer);
    auto r = videos(video_request());
    EXPECT_EQ(r ? std::string("success") : r.error().text(), c.reply) << c.answer.body;
  }
}

TEST_F(GenerationTest, VideoStatusTaskIdsAndQuery) {
  // 256 characters is the longest task id allowed; the refused list below has one of 257.
  const std::string long_id(256, 'a');
  cloud_.script("GET /v1/ai/videos/t-1", FakeAnswer{200, R"({"videos":["v"],"status":"done","error":null})"});
  cloud_.script("GET /v1/ai/videos/" + long_id, FakeAnswer{200, "[1,2]"});
  cloud_.script("GET /v1/ai/videos/Ab:9.c-d_e", FakeAnswer{200, R"("queued")"});
  // The query values are encoded but not trimmed, so " p " is sent as "+p+", while the task id in
  // the path is trimmed. The answer names "b" twice to show which one is kept.
  cloud_.script("GET /v1/ai/videos/t-1?provider=+p+&clientRequestId=id+1%2F2&providerChannelId=c%C3%A9",
                FakeAnswer{200, R"({"b":1,"a":{"d":2,"c":3},"b":4})"});
  cloud_.script("GET /v1/ai/videos/t-1?providerChannelId=ch", FakeAnswer{200, "true"});
  // Any JSON value is a valid status, be it an object, an array, a string or a boolean. Objects
  // come back with their keys sorted at every level and the last of two equal keys kept, so "b" is
  // 4. A blank or null query argument is left out instead of being sent empty.
  struct Case {
    Json args;
    std::string reply;
  } cases[] = {
      {Json{{"taskId", " t-1 "}}, R"({"error":null,"status":"done","videos":["v"]})"},
      {Json{{"taskId", long_id}}, "[1,2]"},
      {Json{{"taskId", "Ab:9.c-d_e"}}, R"("queued")"},
      {Json{{"taskId", "t-1"},
            {"provider", " p "},
            {"clientRequestId", "id 1/2"},
            {"providerChannelId", "cé"}},
       R"({"a":{"c":3,"d":2},"b":4})"},
      {Json{
           {"taskId", "t-1"}, {"provider", "   "}, {"clientRequestId", nullptr}, {"providerChannelId", "ch"}},
       "true"},
  };
  for (const auto& c : cases) {
    auto r = app_.call("get_cloud_video_status", c.args);
    EXPECT_EQ(r ? dump_json(*r) : r.error().text(), c.reply) << dump_json(c.args);
  }
  // None of the queries was sent twice, and this total is the baseline for the refused ids that
  // follow.
  EXPECT_EQ(cloud_.request_count(), std::size(cases));

  // "." and ".." would reach other routes of the API with the token.
  for (std::string id : {std::string(""), std::string("  "), std::string(257, 'a'), std::string("a/b"),
                         std::string("a?b"), std::string("a%2e"), std::string("a b"), std::string("é"),
                         std::string("."), std::string(".."), std::string(" .. ")})
    EXPECT_EQ(error_text(app_.call("get_cloud_video_status", Json{{"taskId", id}})),
              "invalid_request: 视频任务 ID 无效")
        << id;
  // The total has not moved, so the ids were refused before any request. Trimming comes before the
  // check, which is why " .. " is refused just like "..".
  EXPECT_EQ(cloud_.request_count(), std::size(cases));
  // This command takes its arguments at the top level, so the error names `taskId` and not
  // `request`.
  EXPECT_EQ(error_text(app_.call("get_cloud_video_status", Json{{"taskId", 5}})),
            "invalid args `taskId` for command `get_cloud_video_status`: invalid type: integer `5`, expected "
            "a string");
}

TEST_F(GenerationTest, VideoStatusAnswers) {
  // Arrays nested 130 deep are refused although they are well formed, so the depth of an answer is
  // limited. 12345678901234567890 is above the signed 64-bit range but fits the unsigned one, and
  // must come back digit for digit; a double would round it. When an error answer has no message
  // of its own, a fixed status text stands in, and the code is still kept if there is one.
  struct Case {
    FakeAnswer answer;
    std::string reply;
  } cases[] = {
      {{200, ""}, "cloud_invalid_response: 视频状态格式无效"},
      {{200, "{\"a\":1} x"}, "cloud_invalid_response: 视频状态格式无效"},
      {{200, std::string(130, '[') + std::string(130, ']')}, "cloud_invalid_response: 视频状态格式无效"},
      {{200, " 12345678901234567890 "}, "12345678901234567890"},
      {{404, R"({"error":"task_gone","message":"任务已过期"})"}, "task_gone: 任务已过期"},
      {{404, R"({"error":"task_gone"})"}, "task_gone: 视频状态查询失败"},
      {{502, "<html>bad</html>", {{"Content-Type", "text/html"}}}, "cloud_request_failed: 视频状态查询失败"},
  };
  for (const auto& c : cases) {
    // The route is scripted anew for each case, so the same task id can be asked for every time.
    cloud_.script("GET /v1/ai/videos/t-9", c.answer);
    auto r = app_.call("get_cloud_video_status", Json{{"taskId", "t-9"}});
    EXPECT_EQ(r ? dump_json(*r) : r.error().text(), c.reply) << c.answer.body;
  }
}

TEST(VideoModels, LimitedIdsAreNormalisedFirst) {
  // Case, spaces, hyphens, underscores and dots make no difference to the match, so "MiniMax_H3"
  // and " minimax.h3 " name the same model.
  for (const char* m : {"seedance2", "Seedance-2.0", "Seedance 2.0 Fast", "seedance_2_fast", "SourceMix 2.0",
                        "sourcemix-2.0-fast", "MiniMax_H3", " minimax.h3 "})
    EXPECT_TRUE(is_limited_video_model(m)) << m;
  // The whole name has to match, not just its start: "minimax-h3-fast" and "seedance2pro" are not
  // limited. A tab is not among the ignored separators, so "seedance\t2" stays a different name.
  for (const char* m : {"minimax-h3-fast", "seedance3", "veo-3.1", "seedance\t2", "seedance2pro"})
    EXPECT_FALSE(is_limited_video_model(m)) << m;
}

}  // namespace
}  // namespace quillory::cloud
