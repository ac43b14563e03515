// The cloud's addresses: the environment's where it names one, else the built-in ones.
#include "cloud/cloud_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillory::cloud {
namespace {

// Each variable falls back on its own: setting the API address leaves the bucket host at its
// default, and the other way round.
TEST(CloudConfig, AddressesFromTheEnvironmentOrTheDefaults) {
  struct Case {
    std::optional<std::string> api, bucket;
    std::string expected_api, expected_bucket;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://api.quillory.app", "results.quillory.app"},
      {"", "", "https://api.quillory.app", "results.quillory.app"},  // an empty setting is no setting
      {"https://127.0.0.1:8443", std::nullopt, "https://127.0.0.1:8443", "results.quillory.app"},
      {std::nullopt, "127.0.0.1:9443", "https://api.quillory.app", "127.0.0.1:9443"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each case, even where it gives no value, so settings
    // of the machine running the test cannot leak in. They must be in place before the
    // configuration is read.
    testing::ScopedEnv api("QUILLORY_CLOUD_API_URL", c.api);
    testing::ScopedEnv bucket("QUILLORY_CLOUD_RESULT_BUCKET_HOST", c.bucket);
    const CloudConfig config = cloud_config_from_environment();
    const std::string label = c.api.value_or("(unset)") + " " + c.bucket.value_or("(unset)");
    EXPECT_EQ(config.api_base_url, c.expected_api) << label;
    EXPECT_EQ(config.result_bucket_host, c.expected_bucket) << label;
    // The account path has no variable here and must stay the same in all cases.
    EXPECT_EQ(config.account_path, "/v1/account") << label;
  }
}

}  // namespace
}  // namespace quillory::cloud
