// The account, wallet, catalogue and gallery commands run side by side: a second call of the same
// command reaches the cloud while the first one's answer is still held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using namespace std::chrono_literals;

// Holds each request until a second one has arrived (or a bound passes), then answers 503.
class HoldingCloud {
 public:
  explicit HoldingCloud(const testing::TestCertificate& cert)
      : server_(
            [this](const testing::TestRequest&, testing::TestResponder& out) {
              std::unique_lock lock(mutex_);
              const int mine = ++arrived_;
              changed_.notify_all();
              bool second = changed_.wait_for(lock, 4s, [&] { return arrived_ >= 2; });
              if (mine == 1) first_saw_second_ = second;
              lock.unlock();
              out.respond(503, {{"Content-Type", "application/json"}}, R"({"error":"busy"})");
            },
            cert) {}
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  void reset() {
    std::lock_guard lock(mutex_);
    arrived_ = 0;
    first_saw_second_ = false;
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  bool first_saw_second() {
    std::lock_guard lock(mutex_);
    return first_saw_second_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool first_saw_second_ = false;
  testing::LoopbackServer server_;
};

TEST(CloudCommands, TwoCallsOfOneCommandOverlap) {
  testing::FakeCloud trust;  // makes the clients of this program trust the test certificate
  HoldingCloud cloud(trust.certificate());
  testing::TestApp app;
  app.config<CloudConfig>().api_base_url = cloud.base_url();
  ASSERT_TRUE(CloudTokenStore(&app.credentials()).store_sign_in("tok-O", CloudUser{}));
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"request_email_verification", Json{{"email", "a@b.co"}}},
      {"verify_email_registration", Json{{"email", "a@b.co"}, {"challengeId", "c1"}, {"code", "123456"}}},
      {"get_cloud_account", Json::object()},
      {"redeem_credit_code", Json{{"code", "ABCDEFGHIJ"}}},
      {"get_cloud_credit_usage", Json::object()},
      {"get_cloud_image_models", Json::object()},
      {"glimra_space_list", Json::object()},
      {"glimra_space_download", Json{{"id", "abc"}}},
      {"glimra_space_submit", Json{{"submission", Json{{"kind", "PROMPT"}, {"title", "t"}}}}},
  };
  for (const auto& c : cases) {
    cloud.reset();
    auto first = std::async(std::launch::async, [&] { return app.call(c.command, c.args); });
    for (int i = 0; i < 500 && cloud.arrived() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cloud.arrived(), 1) << c.command << ": the first call never reached the cloud";
    auto second = std::async(std::launch::async, [&] { return app.call(c.command, c.args); });
    auto a = first.get();
    auto b = second.get();
    EXPECT_FALSE(a) << c.command;  // the held answers are refusals; only their timing counts
    EXPECT_FALSE(b) << c.command;
    EXPECT_GE(cloud.arrived(), 2) << c.command;
    EXPECT_TRUE(cloud.first_saw_second()) << c.command << ": the second call waited for the first";
  }
}

}  // namespace
}  // namespace quillory::cloud
