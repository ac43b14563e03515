// Reference images on their way to the cloud: the generation inputs, the wallet upload by
// tickets and the temporary cloud share, with real images made here and files that only claim
// to be images.
#include "support/base64.h"
#include "cloud/reference_inputs.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vips/vips8>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "media/media_cache.h"
#include "media/reference_images.h"
#include "media/vips_support.h"
#include "platform/credential_store.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {
namespace fs = std::filesystem;
using testing::error_text;
using testing::FakeAnswer;

std::string encoded(const char* suffix, int size = 6) {
  media::ensure_vips();
  vips::VImage img = vips::VImage::black(size, size, vips::VImage::option()->set("bands", 3)) + 90;
  img = img.cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

const char* kKeyFile = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";

class ReferenceFiles : public ::testing::Test {
 protected:
  ReferenceFiles() {
    png_ = encoded(".png");
    jpeg_ = encoded(".jpg");
    testing::write_text(dir_ / "a.png", png_);
    testing::write_text(dir_ / "b.jpg", jpeg_);
    testing::write_text(dir_ / "c.jpeg", jpeg_);
    testing::write_text(dir_ / "clip.mp4", "not really a video");
    testing::write_text(dir_ / "id_ed25519", kKeyFile);  // no extension: typed as PNG by its name
    testing::write_text(dir_ / "notes.png", "plain text with a picture's name");
    testing::write_text(dir_ / "big.png", png_);
    fs::resize_file(dir_ / "big.png", media::kReferenceReadCap + 1);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  testing::TempDir dir_;
  std::string png_, jpeg_;
};

TEST_F(ReferenceFiles, ObjectKeysStayOtherSourcesBecomeDataUrlsOrAddresses) {
  const std::string k1024 = "reference-images/" + std::string(1024 - 17, 'k');
  const std::string not_readable = "is not a readable local image, HTTP URL, or data URL";
  struct Case {
    std::string source;
    std::string resolved;  // or the end of the error text
    bool ok;
  } cases[] = {
      {" \treference-images/a/b.png\n", "reference-images/a/b.png", true},
      {"reference-images/x", "reference-images/x", true},
      {"reference-images/猫.png", "reference-images/猫.png", true},
      {k1024, k1024, true},
      {"https://example.com/a.png", "https://example.com/a.png", true},
      {"reference-images/", not_readable, false},
      {"reference-images//a", not_readable, false},
      {"reference-images/../a", not_readable, false},
      {"reference-images/./a", not_readable, false},
      {"reference-images/a/", not_readable, false},
      {"reference-images/a?b", not_readable, false},
      {"reference-images/a#b", not_readable, false},
      {"reference-images/a\\b", not_readable, false},
      {"reference-images/a\x01", not_readable, false},
      {k1024 + "k", not_readable, false},
      {"HTTP://example.com/a.png", not_readable, false},
      {"just-a-word", not_readable, false},
      {"file:///no/such/file.png", "could not be read: local image source does not exist or is not a file",
       false},
  };
  for (const auto& c : cases) {
    auto r = resolve_reference_image({c.source});
    if (c.ok) {
      ASSERT_TRUE(r) << c.source << ": " << r.error().text();
      EXPECT_EQ(r->at(0), c.resolved);
    } else {
      ASSERT_FALSE(r) << c.source.substr(0, 80);
      EXPECT_EQ(error_text(r), "invalid_request: reference image 1 " + c.resolved) << c.source.substr(0, 80);
    }
  }
  EXPECT_EQ(resolve_reference_image({}).value().size(), 0u);

  auto files = resolve_reference_image({path("a.png"), "file://" + path("b.jpg")});
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->at(0), "data:image/png;base64," + encode_base64(png_));
  EXPECT_EQ(files->at(1), "data:image/jpeg;base64," + encode_base64(jpeg_));

  // The first failure ends the work; later entries are not looked at.
  EXPECT_EQ(error_text(resolve_reference_image({"reference-images/a", "  ", path("id_ed25519")})),
            "invalid_request: reference image 2 could not be read: empty image source");
}

TEST_F(ReferenceFiles, FilesThatAreNotImagesNeverBecomeReferences) {
  const std::string not_image = "参考图不是可识别的图片文件";
  for (std::string source : {path("id_ed25519"), path("notes.png"), "file://" + path("id_ed25519"),
                             "data:image/png;base64," + encode_base64(kKeyFile)}) {
    EXPECT_EQ(error_text(resolve_reference_image({"reference-images/ok", source})),
              "invalid_request: reference image 2 could not be read: " + not_image)
        << source.substr(0, 60);
  }
  EXPECT_EQ(error_text(resolve_reference_image({path("big.png")})),
            "invalid_request: reference image 1 could not be read: 文件大于 64 MiB，不能作为参考图");
}

class CloudUploads : public ReferenceFiles {
 protected:
  CloudUploads() {
    app_.config<CloudConfig>().api_base_url = cloud_.base_url();
    EXPECT_TRUE(CloudTokenStore(&app_.credentials()).store_sign_in("tok-U", CloudUser{}));
  }
  std::string ticket(int n, const std::string& method = "PUT", const std::string& key = "",
                     const std::string& url = "") {
    return Json{
        {"uploadUrl", url.empty() ? cloud_.base_url() + fmt::format("/cos/{}?sig=s{}", n, n) : url},
        {"objectKey", key.empty() ? fmt::format("reference-images/u/{}.bin", n) : key},
        {"method", method},
        {"headers", Json{{"x-cos-security-token", fmt::format("sec-{}", n)}, {"Content-Type", "image/jpeg"}}},
        {"more", 1}}
        .dump();
  }
  CommandReply upload(const std::vector<std::string>& sources) {
    return app_.call("upload_wallet_reference_images", Json{{"sources", sources}});
  }

  testing::FakeCloud cloud_;
  testing::TestApp app_;
};

constexpr const char* kTicketRoute = "POST /v1/ai/reference-images/upload-ticket";

TEST_F(CloudUploads, WalletUploadAsksOneTicketPerImageAndPutsTheBytes) {
  cloud_.script_in_turn(kTicketRoute, {FakeAnswer{200, ticket(1)}, FakeAnswer{200, ticket(2)}});
  cloud_.script("PUT /cos/1?sig=s1", FakeAnswer{200, ""});
  cloud_.script("PUT /cos/2?sig=s2", FakeAnswer{204, ""});
  auto r = upload({path("b.jpg"), "file://" + path("c.jpeg")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(dump_json(*r), R"(["reference-images/u/1.bin","reference-images/u/2.bin"])");

  const auto tickets = cloud_.requests_to(kTicketRoute);
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(
      tickets[0].body,
      fmt::format(R"({{"filename":"reference-1.jpg","mime":"image/jpeg","sizeBytes":{}}})", jpeg_.size()));
  EXPECT_EQ(
      tickets[1].body,
      fmt::format(R"({{"filename":"reference-2.jpg","mime":"image/jpeg","sizeBytes":{}}})", jpeg_.size()));
  EXPECT_EQ(tickets[0].header("authorization").value_or(""), "Bearer tok-U");
  EXPECT_EQ(tickets[0].header("x-wallet-protocol").value_or(""), "1");

  const auto puts = cloud_.requests_to("PUT /cos/2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, jpeg_);
  EXPECT_EQ(puts[0].header("x-cos-security-token").value_or(""), "sec-2");
  EXPECT_EQ(puts[0].header("content-type").value_or(""), "image/jpeg");
  EXPECT_EQ(puts[0].header("content-length").value_or(""), std::to_string(jpeg_.size()));
  // Nothing but the ticket's headers (and the transfer's own): no token, no client headers.
  for (const auto& [name, value] : puts[0].headers) {
    const std::string n = to_lower_ascii(name);
    EXPECT_TRUE(n == "host" || n == "content-length" || n == "x-cos-security-token" || n == "content-type")
        << name << ": " << value;
  }
}

TEST_F(CloudUploads, WalletUploadAddsNoContentTypeOfItsOwn) {
  Json bare = Json::parse(ticket(1));
  bare["headers"] = Json::object();
  cloud_.script(kTicketRoute, FakeAnswer{200, bare.dump()});
  cloud_.script("PUT /cos/1?sig=s1", FakeAnswer{200, ""});
  ASSERT_TRUE(upload({path("a.png")}));
  const auto puts = cloud_.requests_to("PUT /cos/1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, png_);
  for (const auto& [name, value] : puts[0].headers) {
    const std::string n = to_lower_ascii(name);
    EXPECT_TRUE(n == "host" || n == "content-length") << name << ": " << value;
  }
}

TEST_F(CloudUploads, WalletTicketsAreChecked) {
  cloud_.script("PUT /cos/1?sig=s1", FakeAnswer{200, ""});
  struct Case {
    FakeAnswer ticket;
    std::string reply;  // "" passes
  } cases[] = {
      {{200, ticket(1, "put")}, ""},
      {{200, ticket(1, "PUT", "reference-images/")}, ""},
      {{200, ticket(1, "PUT", "", "  " + cloud_.base_url() + "/cos/1?sig=s1 \n")}, ""},
      {{200, ticket(1, "POST")}, "参考图上传授权参数无效"},
      {{200, ticket(1, "PUT", "other/1.png")}, "参考图上传授权参数无效"},
      {{200, ticket(1, "PUT", "", "http://127.0.0.1:9/cos/1")}, "参考图上传 URL 必须使用 HTTPS"},
      {{200, ticket(1, "PUT", "", "not a url")}, "参考图上传 URL 无效：invalid URL"},
      {{401, "denied", {{"Content-Type", "text/plain"}}}, "参考图上传授权失败（HTTP 401）：denied"},
      {{200, R"({"method":"PUT","objectKey":"reference-images/a","headers":{}})"},
       "参考图上传授权响应无效：missing field `uploadUrl`"},
      {{200,
        R"({"method":"PUT","objectKey":"reference-images/a","uploadUrl":"https://x","headers":{"a":1}})"},
       "参考图上传授权响应无效：invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    cloud_.script(kTicketRoute, c.ticket);
    auto r = upload({path("a.png")});
    EXPECT_EQ(r ? std::string("") : r.error().text(), c.reply) << c.ticket.body;
  }
  cloud_.script(kTicketRoute, FakeAnswer{200, "<html>"});
  EXPECT_TRUE(error_text(upload({path("a.png")})).starts_with("参考图上传授权响应无效："));

  Json bad_header = Json::parse(ticket(1));
  bad_header["headers"] = Json{{"x-bad", "a\nb"}};
  cloud_.script(kTicketRoute, FakeAnswer{200, bad_header.dump()});
  EXPECT_TRUE(error_text(upload({path("a.png")})).starts_with("参考图直传 COS 失败："));
}

TEST_F(CloudUploads, WalletUploadStopsAtTheFirstRefusedPut) {
  cloud_.script_in_turn(kTicketRoute,
                        {FakeAnswer{200, ticket(1)}, FakeAnswer{200, ticket(2)}, FakeAnswer{200, ticket(3)}});
  cloud_.script("PUT /cos/1?sig=s1", FakeAnswer{200, ""});
  cloud_.script("PUT /cos/2?sig=s2", FakeAnswer{403, "<Error>AccessDenied</Error>"});
  EXPECT_EQ(error_text(upload({path("a.png"), path("b.jpg"), path("c.jpeg")})),
            "参考图直传 COS 失败（HTTP 403）");
  EXPECT_EQ(cloud_.requests_to(kTicketRoute).size(), 2u);
  EXPECT_EQ(cloud_.requests_to("PUT /cos/1").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("PUT /cos/3").size(), 0u);
}

TEST_F(CloudUploads, WalletUploadRefusesBeforeAnyTicket) {
  struct Case {
    std::vector<std::string> sources;
    std::string reply;
  } cases[] = {
      {{}, "没有需要上传的参考图"},
      {{path("a.png"), path("clip.mp4")}, "钱包参考图上传仅支持图片"},
      {{path("a.png"), "data:video/mp4;base64,QUJD"}, "钱包参考图上传仅支持图片"},
      {{path("id_ed25519")}, "钱包参考图上传仅支持图片"},
      {{path("notes.png")}, "钱包参考图上传仅支持图片"},
      {{"/no/such/file.png"}, "R2 参考文件需要本地图片、视频或 data URL"},
      {{path("big.png")}, "读取 R2 参考文件失败：文件大于 64 MiB，不能作为参考图"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(upload(c.sources)), c.reply);
  EXPECT_EQ(cloud_.request_count(), 0u);
  ASSERT_TRUE(CloudTokenStore(&app_.credentials()).clear_sign_in());
  EXPECT_EQ(error_text(upload({path("a.png")})), "cloud_account_required: 请先完成邮箱注册或登录");
  EXPECT_EQ(cloud_.request_count(), 0u);
}

constexpr const char* kShareRoute = "POST /v1/ai/reference-images";

TEST_F(CloudUploads, CloudShareTakesAtMostThirteenImages) {
  cloud_.script(kShareRoute,
                FakeAnswer{200, R"({"urls":["https://cdn.example/1.png"],"shareId":"share-1","x":0})"});
  for (size_t count : {13u, 14u, 15u}) {
    std::vector<std::string> sources;
    for (size_t i = 0; i < count; ++i) sources.push_back(i % 2 ? path("b.jpg") : path("a.png"));
    if (count == 14) sources.back() = "/the/fourteenth/is/never/read.png";
    auto r = app_.call("create_oss_public_image_urls", Json{{"sources", sources}});
    ASSERT_TRUE(r) << count << " " << r.error().text();
    EXPECT_EQ(dump_json(*r), R"({"shareId":"share-1","urls":["https://cdn.example/1.png"]})");
    auto body = parse_json(cloud_.requests().back().body);
    ASSERT_TRUE(body);
    ASSERT_EQ((*body)["images"].size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
      const Json& item = (*body)["images"][i];
      EXPECT_EQ(item["filename"], fmt::format("reference-{}.{}", i, i % 2 ? "jpg" : "png"));
      EXPECT_EQ(item["mime"], i % 2 ? "image/jpeg" : "image/png");
      EXPECT_EQ(item["data"], encode_base64(i % 2 ? jpeg_ : png_));
    }
  }
  EXPECT_TRUE(cloud_.requests().back().body.starts_with(R"({"images":[{"data":")"));
  EXPECT_NE(cloud_.requests().back().body.find(R"(","filename":"reference-0.png","mime":"image/png"})"),
            std::string::npos);
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok-U");
}

TEST_F(CloudUploads, CloudShareFailures) {
  const size_t before = cloud_.request_count();
  struct Refused {
    std::vector<std::string> sources;
    std::string reply;
  } refused[] = {
      {{}, "没有需要上传到 OSS 的本地参考图"},
      {{path("a.png"), path("clip.mp4")}, "OSS 参考图桥接仅支持图片"},
      {{path("id_ed25519")}, "OSS 参考图桥接仅支持图片"},
      {{path("a.png"), "/no/such.png"}, "R2 参考文件需要本地图片、视频或 data URL"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(error_text(app_.call("create_oss_public_image_urls", Json{{"sources", c.sources}})), c.reply);
  EXPECT_EQ(cloud_.request_count(), before);

  struct Answered {
    FakeAnswer answer;
    std::string reply;
  } answered[] = {
      {{413, "too large", {{"Content-Type", "text/plain"}}}, "OSS 参考图上传失败（413）：too large"},
      {{200, R"({"urls":[]})"}, "OSS 参考图响应无效：missing field `shareId`"},
      {{200, R"({"shareId":"s","urls":"x"})"},
       "OSS 参考图响应无效：invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : answered) {
    cloud_.script(kShareRoute, c.answer);
    EXPECT_EQ(error_text(app_.call("create_oss_public_image_urls", Json{{"sources", {path("a.png")}}})),
              c.reply);
  }
}

TEST_F(CloudUploads, CloudShareReleaseChecksTheId) {
  cloud_.script("DELETE /v1/ai/reference-images/abc-DEF-123", FakeAnswer{200, "{}"});
  cloud_.script("DELETE /v1/ai/reference-images/gone", FakeAnswer{404, "{}"});
  auto r = app_.call("delete_oss_public_image_urls", Json{{"shareId", "abc-DEF-123"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok-U");
  EXPECT_EQ(error_text(app_.call("delete_oss_public_image_urls", Json{{"shareId", "gone"}})),
            "OSS 临时参考图清理失败（404）");
  const size_t before = cloud_.request_count();
  // An empty id would release the collection route itself.
  for (const char* id : {"", "a_b", "a b", " abc", "a/b", "..", "%2e", "é"})
    EXPECT_EQ(error_text(app_.call("delete_oss_public_image_urls", Json{{"shareId", id}})),
              "OSS 临时分享 ID 无效")
        << id;
  EXPECT_EQ(cloud_.request_count(), before);
}

}  // namespace
}  // namespace quillory::cloud
