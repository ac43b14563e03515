// check_newapi_reference_urls_ready against a scripted loopback host, its passes run on a clock
// of the test's own: HEAD, the ranged GET fallback, two confirmations in a row, the wait limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "generation/reference_hosting.h"
#include "generation_fixtures.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using namespace quillory::testing;

struct Answer {
  int status;
  std::string type;  // Content-Type; "" for none; "drop" closes without an answer
};

// Answers the n-th request (0-based) by the script, which starts over at its end. Every request moves
// the fake clock on by `request_ms`.
struct ScriptedHost {
  std::vector<Answer> script;
  int64_t request_ms = 0;
  std::atomic<int64_t>* now = nullptr;
  std::atomic<int> seen{0};
  LoopbackServer server{[this](const TestRequest& r, TestResponder& out) {
    const int n = seen++;
    if (now) *now += request_ms;
    const Answer& a = script[n % script.size()];
    if (a.type == "drop") return;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!a.type.empty()) headers.emplace_back("Content-Type", a.type);
    if (r.method == "HEAD") {
      out.respond_head(a.status, headers, 0);
    } else {
      out.respond(a.status, headers, "0123456789abcdef0123456789abcdef");
    }
  }};
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method);
    return out;
  }
};

class ReadinessTest : public ::testing::Test {
 protected:
  ReadinessTest() {
    clock_.now_ms = [this] { return now_.load(); };
    clock_.sleep_ms = [this](int64_t ms) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(ms);
      now_ += ms;
    };
  }
  Result<Json> check(const std::vector<std::string>& urls, std::optional<uint64_t> max_wait = std::nullopt) {
    return check_reference_urls_ready(app_.context(), urls, max_wait, clock_);
  }

  fixtures::NoProxyEnvironment no_proxy_;
  TestApp app_;
  std::atomic<int64_t> now_{1'000'000};
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
  ProbeClock clock_;
};

const std::string kTimeout = "5 秒内未连续两次确认 Cloudflare 参考图可用：";
const std::string kNotReady = "参考图状态或 Content-Type 尚未就绪";
const std::string kNoneYet = "参考图尚未返回 200/206 image/*";

TEST_F(ReadinessTest, ProbeSequences) {
  using M = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Answer> script;
    int64_t request_ms;
    std::optional<uint64_t> max_wait;
    std::optional<uint64_t> ready_ms;  // none: the time-out error
    std::string problem;               // for the time-out
    std::optional<M> methods;          // the requests, when the case is about them
  };
  const Case cases[] = {
      {"HEAD image/png twice: ready after one pause",
       {{200, "image/png"}},
       10,
       {},
       270,
       "",
       M{"HEAD", "HEAD"}},
      {"405 to HEAD falls back to the ranged GET",
       {{405, ""}, {206, "image/jpeg"}},
       0,
       {},
       250,
       "",
       M{"HEAD", "GET", "HEAD", "GET"}},
      {"501 to HEAD falls back as well",
       {{501, ""}, {200, "image/webp"}},
       0,
       {},
       250,
       "",
       M{"HEAD", "GET", "HEAD", "GET"}},
      {"HEAD and GET both text/html never get ready", {{200, "text/html"}}, 0, {}, {}, kNotReady, {}},
      {"404 is not ready, without a GET", {{404, "image/png"}}, 0, 500, {}, kNotReady, M{"HEAD", "HEAD"}},
      {"530 is not ready, without a GET", {{530, "image/png"}}, 0, 500, {}, kNotReady, M{"HEAD", "HEAD"}},
      {"ready, not ready, ready, ready: done in the fourth pass",
       {{200, "image/png"}, {404, ""}, {200, "image/png"}, {200, "image/png"}},
       0,
       {},
       750,
       "",
       {}},
      {"ready once, then the wait runs out before the second",
       {{200, "image/png"}},
       400,
       500,
       {},
       kNoneYet,
       M{"HEAD"}},
      {"an earlier problem is not reset by a ready pass",
       {{404, ""}, {200, "image/png"}},
       200,
       500,
       {},
       kNotReady,
       {}},
      {"ranged GET without an answer",
       {{405, ""}, {0, "drop"}},
       0,
       500,
       {},
       "127.0.0.1 Range GET 失败：",
       {}},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.script = c.script;
    host.request_ms = c.request_ms;
    host.now = &now_;
    pauses_.clear();
    const int64_t start = now_;
    auto r = check({host.server.url("/ref/a.png")}, c.max_wait);
    if (c.ready_ms) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ((*r)["readyDurationMs"], *c.ready_ms) << c.what;
      EXPECT_EQ((*r)["referenceHosts"], Json::array({"127.0.0.1"})) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with(kTimeout + c.problem)) << c.what << ": " << r.error().text();
      EXPECT_LE(
          now_ - start,
          static_cast<int64_t>(std::clamp<uint64_t>(c.max_wait.value_or(5000), 500, 5000)) + c.request_ms)
          << c.what;
    }
    if (c.methods) {
      EXPECT_EQ(host.methods(), *c.methods) << c.what;
    }
    for (int64_t p : pauses_) EXPECT_LE(p, 250) << c.what;
    for (const auto& req : host.server.requests()) {
      EXPECT_EQ(req.header("cache-control"), "no-cache") << c.what;
      if (req.method == "GET") {
        EXPECT_EQ(req.header("range"), "bytes=0-31") << c.what;
      }
    }
  }
}

TEST_F(ReadinessTest, WaitLimits) {
  // A host that is never ready: the check ends exactly at the wait limit of the fake clock.
  for (auto [given, limit] : std::vector<std::pair<std::optional<uint64_t>, int64_t>>{
           {100, 500}, {500, 500}, {1200, 1200}, {60000, 5000}, {std::nullopt, 5000}}) {
    ScriptedHost host;
    host.script = {{404, ""}};
    const int64_t start = now_;
    auto r = check({host.server.url("/a")}, given);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTimeout + kNotReady);  // the text says five seconds whatever the limit
    EXPECT_EQ(now_ - start, limit) << (given ? std::to_string(*given) : "absent");
  }
}

TEST_F(ReadinessTest, HostsLabelsAndEmptyLists) {
  ScriptedHost host;
  host.script = {{200, "image/png"}};
  const uint16_t port = host.server.port();
  auto r = check({fmt::format("http://127.0.0.1:{}/a", port), fmt::format("http://LOCALHOST:{}/b", port),
                  fmt::format("http://localhost:{}/c", port)});
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> hosts = (*r)["referenceHosts"];
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(host.seen.load(), 6);  // three addresses, two passes

  auto bad = check({"not a url"}, 500);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(kTimeout + "unknown-host HEAD 失败：")) << bad.error().text();

  auto dead = check({fmt::format("http://127.0.0.1:{}/a", free_loopback_port())}, 500);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().text().starts_with(kTimeout + "127.0.0.1 HEAD 失败：")) << dead.error().text();

  const int64_t before = now_;
  auto empty = check({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::parse(R"({"readyDurationMs":0,"referenceHosts":[]})"));
  EXPECT_EQ(now_, before);
}

TEST(Readiness, ImageResponseRule) {
  struct Case {
    long status;
    std::optional<std::string> type;
    bool ready;
  };
  const Case cases[] = {
      {200, "image/png", true},  {206, "image/jpeg", true},      {200, "IMAGE/WEBP", true},
      {200, "image/", true},     {200, "image/png;\tq=1", true}, {200, "image/pn\xc3\xa9", false},
      {200, "text/html", false}, {200, std::nullopt, false},     {204, "image/png", false},
      {304, "image/png", false}, {200, " image/png", false},
  };
  for (const auto& c : cases) {
    net::HttpResponseHead head;
    head.status = c.status;
    if (c.type) head.headers.emplace_back("Content-Type", *c.type);
    EXPECT_EQ(is_ready_image_response(head), c.ready) << c.status << " " << c.type.value_or("(none)");
  }
}

TEST(Readiness, TheCommandOnTheRealClock) {
  fixtures::NoProxyEnvironment no_proxy;
  ScriptedHost host;
  host.script = {{405, ""}, {206, "image/jpeg"}};
  TestApp app;
  auto r =
      app.call("check_newapi_reference_urls_ready", Json{{"urls", Json::array({host.server.url("/a.jpg")})}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE((*r)["readyDurationMs"].get<uint64_t>(), 200u);  // one pause between the passes
  EXPECT_EQ((*r)["referenceHosts"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(
      *app.call("check_newapi_reference_urls_ready", Json{{"urls", Json::array()}, {"maxWaitMs", nullptr}}),
      Json::parse(R"({"readyDurationMs":0,"referenceHosts":[]})"));
}

}  // namespace
}  // namespace quillory::generation
