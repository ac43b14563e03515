// The cloud token store in a real Secret Service (run by with_keyring.sh): a sign-in survives a
// new application, sign-out removes it, and the token is in no file of the data folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "main/application.h"
#include "platform/credential_store.h"
#include "support/task_runtime.h"

namespace quillory::cloud {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

CommandReply call(Application& app, const std::string& name, const Json& args = Json::object()) {
  std::promise<CommandReply> promise;
  auto future = promise.get_future();
  app.dispatch(Invocation{name, args, "main"},
               [&](CommandReply reply) { promise.set_value(std::move(reply)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no reply");
  return future.get();
}

std::unique_ptr<Application> make_app(const fs::path& data, const std::string& base) {
  ApplicationOptions options;
  options.data_dir = data;
  options.credentials = platform::make_secret_service_store();
  options.workers = 2;
  auto app = std::make_unique<Application>(std::move(options));
  app->context().configs.get<CloudConfig>().api_base_url = base;
  return app;
}

bool any_file_holds(const fs::path& dir, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(KeyringTokenStore, SignInSurvivesRestartAndSignOutClears) {
  testing::FakeCloud cloud;
  const std::string token = "keyring-token-7f3a";
  cloud.script(
      "POST /v1/auth/email/verify",
      FakeAnswer{
          200,
          fmt::format(
              R"({{"accessToken":"{}","account":{{"user":{{"email":"k@r.io","displayName":"Kay"}},"wallet":{{"availableCredits":"9","reservedCredits":"0","lifetimeGranted":"9","lifetimeConsumed":"0"}}}}}})",
              token)});
  cloud.script(
      "GET /v1/account",
      FakeAnswer{
          200,
          R"({"user":{"email":"k@r.io","displayName":"Kay"},"wallet":{"availableCredits":"9","reservedCredits":"0","lifetimeGranted":"9","lifetimeConsumed":"0"}})"});
  testing::TempDir data;
  {
    auto app = make_app(data.path(), cloud.base_url());
    auto r = call(*app, "verify_email_registration",
                  Json{{"email", "k@r.io"}, {"challengeId", "c"}, {"code", "123456"}});
    ASSERT_TRUE(r) << r.error().text();
  }
  {
    auto app = make_app(data.path(), cloud.base_url());
    auto r = call(*app, "get_cloud_account");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["displayName"], "Kay");
    EXPECT_EQ(cloud.requests().back().header("authorization").value_or(""), "Bearer " + token);
    EXPECT_FALSE(any_file_holds(data.path(), token));
    if (const char* home = std::getenv("HOME")) {
      // The keyring file itself is encrypted: the token is in no file under the home either.
      EXPECT_FALSE(any_file_holds(home, token));
    }
    ASSERT_TRUE(call(*app, "sign_out_cloud_account"));
  }
  auto app = make_app(data.path(), cloud.base_url());
  EXPECT_EQ(call(*app, "get_cloud_account").error().text(), kAccountRequiredText);
}

}  // namespace
}  // namespace quillory::cloud
