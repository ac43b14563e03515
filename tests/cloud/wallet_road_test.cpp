// The wallet road as the pages walk it, several times over against the fake cloud: sign in,
// upload a reference, generate an image whose answer is lost, look the job up by its request id
// until it is done, resolve the result address, download the image into the cache; then a video
// job polled until it has ended, and the temporary cloud share made and released.
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vips/vips8>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "media/vips_support.h"
#include "support/text.h"
#include "support/url.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {
namespace fs = std::filesystem;
using testing::FakeAnswer;

// Gives a plain 8x8 RGB picture as PNG bytes. PNG loses nothing, so two different shades give two
// different files: rounds 0 and 1 upload shades 10 and 11, and their bytes can't be taken for one
// another.
std::string png_of(int shade) {
  media::ensure_vips();
  // Adding a number makes libvips compute in float, so the cast brings the pixels back to 8 bits.
  // The cast clips, so a shade outside 0 to 255 would end up at the nearest limit.
  vips::VImage img =
      (vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3)) + shade).cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  // The buffer comes from glib's allocator and belongs to the caller. It is freed after the string
  // has copied it, and with g_free rather than free or delete.
  g_free(buf);
  return out;
}

TEST(WalletRoad, ImageAndVideoJobsFromSignInToTheCache) {
  // Declared before the app, so it is destroyed after it and still stands while the app shuts
  // down.
  testing::FakeCloud cloud;
  testing::TestApp app;
  app.config<CloudConfig>().api_base_url = cloud.base_url();
  const std::string host = cloud.base_url().substr(std::string("https://").size());
  // The signed addresses handed out further down lie on the fake cloud itself, so its host,
  // without the scheme, has to be the bucket host.
  app.config<CloudConfig>().result_bucket_host = host;
  testing::TempDir files;

  // The access token given here is the one that the loop at the end looks for in the recorded
  // requests.
  cloud.script(
      "POST /v1/auth/email/verify",
      FakeAnswer{
          200,
          R"({"accessToken":"tok-road","account":{"user":{"email":"a@b.co","displayName":"Ann"},)"
          R"("wallet":{"availableCredits":"100","reservedCredits":"0","lifetimeGranted":"100","lifetimeConsumed":"0"}}})"});
  auto signed_in = app.call("verify_email_registration",
                            Json{{"email", "a@b.co"}, {"challengeId", "c"}, {"code", "123456"}});
  ASSERT_TRUE(signed_in) << signed_in.error().text();

  // The ids, keys and paths carry the round number, so a scripted answer of one round can't serve
  // another by mistake. The POST routes are the same in all rounds, which is why their bodies are
  // read with back(), the newest request.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string reference = (files.path() / fmt::format("ref-{}.png", round)).string();
    testing::write_text(reference, png_of(10 + round));

    // The reference goes to the wallet's store by a ticket.
    const std::string key = fmt::format("reference-images/u/{}.png", round);
    // The ticket names two things: the address to PUT the bytes to, and the object key by which
    // later requests refer to the picture. The PUT is scripted with the same path and query, in
    // round 2 "/cos/2?sig=1".
    cloud.script("POST /v1/ai/reference-images/upload-ticket",
                 FakeAnswer{200, Json{{"headers", Json::object()},
                                      {"method", "PUT"},
                                      {"objectKey", key},
                                      {"uploadUrl", cloud.base_url() + fmt::format("/cos/{}?sig=1", round)}}
                                     .dump()});
    cloud.script(fmt::format("PUT /cos/{}?sig=1", round), FakeAnswer{200, ""});
    auto keys = app.call("upload_wallet_reference_images", Json{{"sources", {reference}}});
    ASSERT_TRUE(keys) << keys.error().text();
    // The reply holds the object key from the ticket, not the upload address. Json{key} is a list
    // of one string here, as the command answers one key for one source.
    ASSERT_EQ(dump_json(*keys), Json{key}.dump());

    // The generation's answer is lost on the way (a proxy in between times out).
    const std::string request_id = fmt::format("canvas-image-road{}-abcdefgh:slot:0", round);
    cloud.script("POST /v1/ai/images/generations",
                 FakeAnswer{504, "<html>gateway time-out</html>", {{"Content-Type", "text/html"}}});
    auto lost =
        app.call("generate_cloud_images", Json{{"request", Json{{"clientRequestId", request_id},
                                                                {"provider", "new-api"},
                                                                {"model", "wallet-model"},
                                                                {"prompt", "a lighthouse"},
                                                                {"inputImages", Json{keys->at(0), reference}},
                                                                {"aspectRatio", "1:1"},
                                                                {"outputFormat", "png"},
                                                                {"count", 1}}}});
    ASSERT_FALSE(lost);
    // The error starts with a fixed code and the HTTP status. Just the start is compared, so the
    // text after it may change.
    EXPECT_TRUE(lost.error().text().starts_with("cloud_request_failed: 云端请求失败（HTTP 504）")) << lost.error().text();
    // Of the two input images the uploaded key must go out as it is, while the local path must
    // have been read and put into the body as a data URL.
    auto generation = parse_json(cloud.requests_to("POST /v1/ai/images/generations").back().body);
    ASSERT_TRUE(generation);
    ASSERT_EQ((*generation)["inputImages"].size(), 2u);
    EXPECT_EQ((*generation)["inputImages"][0], key);
    EXPECT_TRUE((*generation)["inputImages"][1].get<std::string>().starts_with("data:image/png;base64,"));

    // The page looks the job up by its request id until it is done (bounded, as its poll is).
    const std::string result_id = fmt::format("res-{}", round);
    const std::string result_address = cloud.base_url() + "/v1/ai/image-results/" + result_id;
    // The three answers come one after the other, so the third poll is the first to see
    // "succeeded".
    cloud.script_in_turn(
        "GET /v1/ai/images/generations/by-request/" + form_urlencode(request_id),
        {FakeAnswer{200, R"({"status":"queued"})"}, FakeAnswer{200, R"({"status":"running"})"},
         FakeAnswer{200, Json{{"status", "succeeded"},
                              {"completedAt", 1765000000000 + round},
                              {"images", Json{result_address}},
                              {"model", "wallet-model"},
                              {"chargedCredits", "12.5"}}
                             .dump()}});
    Json job;
    // Three polls are enough here. If the loop runs out, job holds the last state and the
    // assertion behind the loop fails instead of the test hanging.
    for (int poll = 0; poll < 10; ++poll) {
      // The id is given with a blank on both sides, but the scripted route has it without them, so
      // the command must trim it before it builds the address.
      auto looked = app.call("get_cloud_image_generation_by_request",
                             Json{{"clientRequestId", " " + request_id + " "}});
      ASSERT_TRUE(looked) << looked.error().text();
      job = *looked;
      if (job["status"] == "succeeded") break;
    }
    ASSERT_EQ(job["status"], "succeeded");
    ASSERT_EQ(job["images"].size(), 1u);

    // The result address becomes a fresh signed bucket address.
    const std::string signed_path = fmt::format("/generated-images/{}.png?X-Sig={}", result_id, round);
    // The lookup asks with redirect=0 and gets the signed address in a JSON body.
    cloud.script(fmt::format("GET /v1/ai/image-results/{}?redirect=0", result_id),
                 FakeAnswer{200, Json{{"url", cloud.base_url() + signed_path}}.dump()});
    auto resolved = app.call("resolve_ai_image_result_url", Json{{"url", job["images"][0]}});
    ASSERT_TRUE(resolved) << resolved.error().text();
    ASSERT_EQ(resolved->get<std::string>(), cloud.base_url() + signed_path);

    // ... which the cache downloads.
    const std::string image = png_of(100 + round);
    cloud.script("GET " + signed_path, FakeAnswer{200, image, {{"Content-Type", "image/png"}}});
    auto cached =
        app.call("cache_web_image", Json{{"url", *resolved}, {"name", fmt::format("result-{}", round)}});
    ASSERT_TRUE(cached) << cached.error().text();
    EXPECT_EQ(testing::read_text(cached->get<std::string>()), image);
    // The signed address carries its permission in its query, so the account's token must not be
    // sent along. The requests are looked up by the path without the query; the path holds the
    // round, so the first hit is this round's.
    EXPECT_FALSE(
        cloud.requests_to("GET " + signed_path.substr(0, signed_path.find('?')))[0].header("authorization"));

    // A video job, polled until it has ended.
    const std::string task = fmt::format("task-{}", round);
    cloud.script("POST /v1/ai/videos", FakeAnswer{200, Json{{"results", Json{Json{{"taskId", task}}}},
                                                            {"provider", "p"},
                                                            {"model", "seedance-2.0"},
                                                            {"chargedCredits", "80"}}
                                                           .dump()});
    auto video = app.call(
        "generate_cloud_videos",
        Json{{"request", Json{{"clientRequestId", fmt::format("canvas-video-road{}-abcdefgh", round)},
                              {"model", "seedance-2.0"},
                              {"prompt", "waves"},
                              {"inputImages", Json{key}},
                              {"aspectRatio", "16:9"},
                              {"duration", 5},
                              {"count", 1}}}});
    ASSERT_TRUE(video) << video.error().text();
    // The request above names no input mode, so the command has to add REF itself for a job with
    // reference pictures.
    EXPECT_NE(cloud.requests_to("POST /v1/ai/videos").back().body.find(R"("inputMode":"REF")"),
              std::string::npos);
    const std::string status_route = fmt::format("GET /v1/ai/videos/{}?provider=p", task);
    cloud.script_in_turn(status_route,
                         {FakeAnswer{200, R"({"status":"processing"})"},
                          FakeAnswer{200, R"({"videos":["https://v.example/1.mp4"],"status":"succeeded"})"}});
    Json state;
    for (int poll = 0; poll < 10; ++poll) {
      auto polled = app.call("get_cloud_video_status", Json{{"taskId", (*video)["results"][0]["taskId"]},
                                                            {"provider", (*video)["provider"]}});
      ASSERT_TRUE(polled) << polled.error().text();
      state = *polled;
      // Any state but "processing" ends the loop, a failure too, which the comparison below then
      // reports.
      if (state["status"] != "processing") break;
    }
    // The scripted body has "videos" first and the expected text has "status" first, as the dump
    // sorts the keys.
    EXPECT_EQ(dump_json(state), R"({"status":"succeeded","videos":["https://v.example/1.mp4"]})");

    // A provider road's temporary share, released after the run.
    const std::string share = fmt::format("share-{}", round);
    cloud.script(
        "POST /v1/ai/reference-images",
        FakeAnswer{200, Json{{"shareId", share}, {"urls", Json{"https://cdn.example/" + share}}}.dump()});
    // A 204 has no body, and the release must still count as a success.
    cloud.script("DELETE /v1/ai/reference-images/" + share, FakeAnswer{204, ""});
    auto shared = app.call("create_oss_public_image_urls", Json{{"sources", {reference}}});
    ASSERT_TRUE(shared) << shared.error().text();
    auto released = app.call("delete_oss_public_image_urls", Json{{"shareId", (*shared)["shareId"]}});
    ASSERT_TRUE(released) << released.error().text();
  }
  // Every call to the API carried the account's token; none went anywhere else.
  for (const auto& r : cloud.requests()) {
    // The sign-in is left out because there is no token yet when it is sent. Uploads to /cos/ and
    // downloads from the bucket are not under /v1/ and are passed over here.
    if (r.path().starts_with("/v1/") && r.path() != "/v1/auth/email/verify") {
      EXPECT_EQ(r.header("authorization").value_or(""), "Bearer tok-road") << r.method << " " << r.target;
    }
  }
}

}  // namespace
}  // namespace quillory::cloud
