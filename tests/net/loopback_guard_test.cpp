// The loopback guard of test builds: with QUILLORY_TEST_LOOPBACK_ONLY naming a file, a request to
// a host or an address outside loopback is refused before any packet leaves, and written down.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net_fixture.h"

namespace quillory::net {
namespace {

using namespace quillory::testing;

class LoopbackGuard : public NetTest {
 protected:
  // Gives one entry per newline-ended line, without the newline; text after the last newline is
  // left out. A missing file gives an empty list, which is how an allowed request shows.
  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(record_)) return out;
    std::string text = read_text(record_);
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }
  // Takes the options by value, so the connect limit of 3000 ms set here replaces the caller's and
  // leaves the caller's copy alone.
  NetResult<HttpResponse> get(const std::string& url, ClientOptions o = standard_client_options(5)) {
    o.connect_timeout_ms = 3000;
    return HttpClient(o).send(HttpRequest::get(url));
  }
  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order and this path is built from
  // it.
  std::filesystem::path record_ = dir_ / "refused.txt";
};

TEST_F(LoopbackGuard, RefusesEveryWayOutAndRecordsIt) {
#ifndef QUILLORY_TEST_HOOKS
  GTEST_SKIP() << "a build without test switches has no guard";
#endif
  set_env("QUILLORY_TEST_LOOPBACK_ONLY", record_.string());
  LoopbackServer local([](const TestRequest&, TestResponder& r) { r.respond(200, {}, "here"); });

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> proxy;  // ProxyMode::Url
    std::optional<std::string> env_proxy;
    const char* recorded;  // the start of the line written, "" when allowed
  } cases[] = {
      {"loopback", local.url("/a"), std::nullopt, std::nullopt, ""},
      {"localhost", "http://localhost:" + std::to_string(local.port()) + "/a", std::nullopt, std::nullopt, ""},
      {"a public name, never resolved", "https://api.example.com/v1", std::nullopt, std::nullopt,
       "host api.example.com for https://api.example.com/v1"},
      {"a public address", "http://192.0.2.7:9/x?key=secret", std::nullopt, std::nullopt,
       "host 192.0.2.7 for http://192.0.2.7:9/x"},
      {"a public proxy", local.url("/a"), "http://198.51.100.3:3128", std::nullopt, "host 198.51.100.3 for "},
      {"the environment's public proxy", "http://example.org/", std::nullopt, "http://192.0.2.9:3128",
       "address 192.0.2.9"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's line, since the checks below expect this request's lines alone.
    std::filesystem::remove(record_);
    ClientOptions o = standard_client_options(5);
    if (c.proxy) {
      o.proxy_mode = ProxyMode::Url;
      o.proxy_url = *c.proxy;
    }
    // Lives until the end of the iteration, so http_proxy covers the request and is undone before
    // the next case.
    std::optional<ScopedEnv> env;
    if (c.env_proxy) env.emplace("http_proxy", *c.env_proxy);
    auto r = get(c.url, o);
    auto lines = refusals();
    if (!*c.recorded) {
      ASSERT_TRUE(r) << c.what << ": " << client_error_text(r.error());
      EXPECT_EQ(r->body, "here") << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    EXPECT_FALSE(r) << c.what;
    // Stops here on a wrong count, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_TRUE(lines[0].starts_with(c.recorded)) << c.what << ": " << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace quillory::net
