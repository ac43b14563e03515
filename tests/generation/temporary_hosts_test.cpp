// Tmpfiles (over TLS) and Litterbox fakes on loopback: how each host's failures read, and the
// retention times Litterbox is sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "generation_fixtures.h"
#include "generation/generation_config.h"
#include "net/http_client.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using namespace quillory::testing;
using namespace fixtures;

using Handler = std::function<void(const TestRequest&, TestResponder&)>;

// Holds what the tests of both hosts share: one app, a certificate the HTTP client is told to
// trust, and the request count of the latest fake. The fakes themselves live only inside upload,
// or inside a test, so the app's configuration is pointed at a new address for each of them.
class TemporaryHostsTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so certs_ exists by the time the
  // certificate is made under its path. Declaring cert_ above certs_ would break that.
  TemporaryHostsTest() : cert_(make_test_certificate(certs_.path())) {
    net::testing::set_trusted_ca_file_for_tests(cert_.cert.string());
  }
  // The trusted CA is set through a free function and not on the app, so it isn't tied to the
  // fixture's lifetime and has to be set back here.
  ~TemporaryHostsTest() override { net::testing::set_trusted_ca_file_for_tests(""); }

  // Runs one host's command against a fake answering with `handler`.
  CommandReply upload(bool tmpfiles, const Handler& handler, const Json& sources,
                      std::optional<uint16_t> port = {}) {
    // The two settings differ in shape: Tmpfiles is configured by host and port alone and is
    // reached over TLS, so its fake gets the certificate, while Litterbox takes a whole address
    // and runs over plain HTTP.
    if (tmpfiles) {
      LoopbackServer fake(handler, cert_);
      // A given port replaces that of the fake, which still runs but is then not asked, so its
      // count stays at 0.
      app_.config<GenerationConfig>().tmpfiles_host = fmt::format("127.0.0.1:{}", port.value_or(fake.port()));
      auto r = app_.call("create_tmpfiles_public_image_urls", Json{{"sources", sources}});
      // Copied out while the fake is alive, since it ends with this block.
      last_count_ = fake.request_count();
      return r;
    }
    LoopbackServer fake(handler);
    app_.config<GenerationConfig>().litterbox_upload_url =
        fmt::format("http://127.0.0.1:{}/resources/internals/api.php", port.value_or(fake.port()));
    auto r = app_.call("create_litterbox_public_image_urls", Json{{"sources", sources}});
    last_count_ = fake.request_count();
    return r;
  }

  NoProxyEnvironment no_proxy_;
  TempDir certs_;
  TestCertificate cert_;
  TestApp app_;
  size_t last_count_ = 0;
};

// The code and body are captured by value because the handler outlives this call.
Handler status(int code, std::string body) {
  return [code, body](const TestRequest&, TestResponder& out) { out.respond(code, {}, body); };
}

TEST_F(TemporaryHostsTest, HostFailuresTable) {
  // Announces 80 bytes and writes 9, so the status arrives as 200 and the failure comes while the
  // body is read. That has its own message, apart from the one for a request that got no answer.
  const Handler broken = [](const TestRequest&, TestResponder& out) {
    out.respond_head(200, {}, 80);
    out.write("\"https://");
  };
  // The second upload fails: the first address is dropped with it.
  int served = 0;
  const Handler second_fails = [&](const TestRequest&, TestResponder& out) {
    if (++served == 2) return out.respond(502, {}, "bad gateway");
    out.respond(200, {}, R"({"data":{"url":"https://files.example.test/1/a.png"}})");
  };
  const Json one = Json::array({kPngDataUrl});
  struct Case {
    const char* what;
    bool tmpfiles;
    Handler handler;
    Json sources;
    std::string error;  // a trailing "*" matches any rest
    size_t requests;
    // Sends the call to a free port instead of the fake's, so nothing answers.
    bool dead = false;
  };
  // A failing status is told with the raw body after it, even when that is empty and the text ends
  // in the colon. For Tmpfiles a string with another scheme is an invalid address, while the
  // number 7 counts as no address. The blank source is met only after the first one went up, hence
  // one request; the 502 comes on the second of three sources, so the third is never sent.
  const Case cases[] = {
      {"Tmpfiles 413", true, status(413, "too big"), one,
       "Tmpfiles 上传失败，HTTP 413 Payload Too Large：too big", 1},
      {"Litterbox 413", false, status(413, "too big"), one,
       "Litterbox 上传失败，HTTP 413 Payload Too Large：too big", 1},
      {"Tmpfiles 500", true, status(500, "{\"error\":1}"), one,
       "Tmpfiles 上传失败，HTTP 500 Internal Server Error：{\"error\":1}", 1},
      {"Litterbox 503", false, status(503, ""), one, "Litterbox 上传失败，HTTP 503 Service Unavailable：", 1},
      {"Tmpfiles without an answer", true, status(200, ""), one, "Tmpfiles 上传失败：error sending request*",
       0, true},
      {"Litterbox without an answer", false, status(200, ""), one,
       "Litterbox 上传失败：error sending request*", 0, true},
      {"Tmpfiles body breaks off", true, broken, one, "读取 Tmpfiles 响应失败：*", 1},
      {"Litterbox body breaks off", false, broken, one, "读取 Litterbox 响应失败：*", 1},
      {"Tmpfiles answer is not JSON", true, status(200, "<html>"), one, "解析 Tmpfiles 响应失败：*：<html>",
       1},
      {"Tmpfiles address of another scheme", true, status(200, R"({"url":"ftp://x/a.png"})"), one,
       "Tmpfiles 返回的 URL 无效：ftp://x/a.png", 1},
      {"Tmpfiles without an address", true, status(200, R"({"data":{"url":7}})"), one,
       "Tmpfiles 没有返回公网 URL：{\"data\":{\"url\":7}}", 1},
      {"Litterbox with text", false, status(200, " File too large\n"), one,
       "Litterbox 没有返回公网 URL： File too large\n", 1},
      {"Litterbox with an address in capitals", false, status(200, "HTTPS://x/a.png"), one,
       "Litterbox 没有返回公网 URL：HTTPS://x/a.png", 1},
      {"a blank source fails the call", false, status(200, "https://x/a.png"),
       Json::array({kPngDataUrl, " "}), "*", 1},
      {"Tmpfiles: the first failure ends the call", true, second_fails,
       Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl}),
       "Tmpfiles 上传失败，HTTP 502 Bad Gateway：bad gateway", 2},
      {"Tmpfiles without sources", true, status(200, ""), Json::array(),
       "没有需要上传到 Tmpfiles 的本地参考图", 0},
      {"Litterbox without sources", false, status(200, ""), Json::array(),
       "没有需要上传到 Litterbox 的本地参考图", 0},
  };
  for (const auto& c : cases) {
    // The handler counts across calls, so "the second upload" holds only if each row starts at 0.
    served = 0;
    auto r = upload(c.tmpfiles, c.handler, c.sources,
                    c.dead ? std::optional<uint16_t>(free_loopback_port()) : std::nullopt);
    ASSERT_FALSE(r) << c.what;
    // The text before the star must open the error and the text after it must close it. In the row
    // that is not JSON this skips the parser's wording but still demands "：<html>" at the end; a
    // lone star accepts any error.
    const size_t star = c.error.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, star)) &&
                  r.error().text().ends_with(c.error.substr(star + 1)))
          << c.what << ": " << r.error().text();
    }
    EXPECT_EQ(last_count_, c.requests) << c.what;
  }
}

TEST_F(TemporaryHostsTest, LitterboxRetentionTimes) {
  std::vector<std::string> sent;
  std::mutex m;
  LoopbackServer fake([&](const TestRequest& r, TestResponder& out) {
    for (const auto& p : form_parts(r.body)) {
      if (p.name == "time") {
        // The handler and the loop below both use the list, so each takes the lock.
        std::lock_guard lock(m);
        sent.push_back(p.value);
      }
    }
    // The address comes in quotes with a line break after it; the result below is expected without
    // either.
    out.respond(200, {}, "\"https://files.example.test/x.png\"\n");
  });
  app_.config<GenerationConfig>().litterbox_upload_url = fake.url("/resources/internals/api.php");
  // After trimming, 12h, 24h and 72h pass as they are; everything else becomes 1h, including 48h
  // and the capital 24H, as the comparison minds case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"24h", "24h"}, {" 72h ", "72h"}, {"12h", "12h"},  {"48h", "1h"},
      {"24H", "1h"},  {"", "1h"},       {nullptr, "1h"}, {"1h", "1h"},
  };
  for (const auto& [time, expected] : cases) {
    Json args{{"sources", Json::array({kPngDataUrl})}};
    // A null row stands for an argument left out, not for one sent as null.
    if (!time.is_null()) args["time"] = time;
    auto r = app_.call("create_litterbox_public_image_urls", args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["urls"], Json::array({"https://files.example.test/x.png"}));
    EXPECT_TRUE(std::string((*r)["shareId"]).starts_with("litterbox_"));
    std::lock_guard lock(m);
    ASSERT_FALSE(sent.empty());
    // Each call uploads one source, so the last entry belongs to this row.
    EXPECT_EQ(sent.back(), expected) << dump_json(time);
  }
  auto parts = form_parts(fake.requests().back().body);
  // Stops the test on a mismatch, because the lines below index the parts by position.
  ASSERT_EQ(part_names(parts), (std::vector<std::string>{"reqtype", "time", "fileToUpload"}));
  EXPECT_EQ(parts[0].value, "fileupload");
  EXPECT_EQ(parts[2].content_type, "image/png");
  EXPECT_TRUE(parts[2].file_name->ends_with("a.png")) << *parts[2].file_name;
}

}  // namespace
}  // namespace quillory::generation
