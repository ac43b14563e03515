// A proxy that echoes the request it was sent (as some do in their error pages) hands its own
// credentials back inside the answer; no command's error text may carry them, plain or as the
// Basic form of "user:pass".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "generation/r2.h"
#include "generation_fixtures.h"
#include "support/base64.h"
#include "support/json.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {

using namespace quillory::testing;

constexpr const char* kUser = "proxyuser";
constexpr const char* kPassword = "S3cr3t-pr0xy";  // written as "S3cr3t%2Dpr0xy" in one URL below

// Answers every request with 502 and the request itself, head and all, as its body.
LoopbackServer echoing_proxy() {
  return LoopbackServer([](const TestRequest& req, TestResponder& out) {
    std::string echo = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.target);
    for (const auto& [name, value] : req.headers) echo += fmt::format("{}: {}\r\n", name, value);
    out.respond(502, {{"Content-Type", "text/plain"}}, echo);
  });
}

TEST(ProxyRedaction, EchoedProxyCredentialsNeverReachAnErrorText) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  LoopbackServer proxy = echoing_proxy();
  TestApp app;
  const std::string basic = encode_base64(std::string(kUser) + ":" + kPassword);
  const std::string plain_url = fmt::format("http://{}:{}@127.0.0.1:{}", kUser, kPassword, proxy.port());
  const std::string encoded_url = fmt::format("http://{}:S3cr3t%2Dpr0xy@127.0.0.1:{}", kUser, proxy.port());
  // The target is never reached: the proxy answers itself.
  const std::string target = "http://127.0.0.1:9/v1/chat/completions";

  // The R2 upload goes through the stored proxy setting.
  std::filesystem::create_directories(app.data_dir());
  write_text(app.data_dir() / "network_proxy.txt", plain_url);
  Json r2{{"account_id", "acct"},      {"access_key_id", "AKID"},   {"secret_access_key", "fake-secret"},
          {"bucket", "refs-bucket"},   {"endpoint", "http://127.0.0.1:9/"},
          {"public_url", "https://img.example.test/"}};
  write_text(app.data_dir() / kR2ConfigFileName, dump_json(r2));

  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"get_ai_text", Json{{"url", target}, {"apiKey", "sk-key-1"}, {"proxy", plain_url}}},
      {"post_ai_text",
       Json{{"url", target}, {"apiKey", "sk-key-1"}, {"proxy", encoded_url}, {"body", Json{{"model", "m"}}}}},
      {"create_r2_public_image_urls", Json{{"sources", Json::array({fixtures::kPngDataUrl})}}},
  };
  for (const auto& c : cases) {
    const size_t before = proxy.request_count();
    auto reply = app.call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    ASSERT_GT(proxy.request_count(), before) << c.command << ": the proxy was not asked";
    // The proxy did receive the credentials, so the echo is the fault this guards against.
    ASSERT_EQ(proxy.requests().back().header("Proxy-Authorization").value_or(""), "Basic " + basic)
        << c.command;
    const std::string text = reply.error().text();
    EXPECT_NE(text.find("502"), std::string::npos) << c.command << ": " << text;
    EXPECT_NE(text.find("Proxy-Authorization: Basic [redacted]"), std::string::npos) << c.command << ": " << text;
    for (const std::string& secret : {basic, std::string(kPassword), std::string("S3cr3t%2Dpr0xy")})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.command << " leaks " << secret << ": " << text;
  }
}

}  // namespace
}  // namespace quillory::generation
