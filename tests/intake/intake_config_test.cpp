// Intake's addresses: the environment's where it names one, else the built-in ones.
#include "intake/intake_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillory::intake {
namespace {

TEST(IntakeConfig, SearchHostFromTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://duckduckgo.com"},
      {"", "https://duckduckgo.com"},  // an empty setting is no setting
      {"http://127.0.0.1:18080", "http://127.0.0.1:18080"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("QUILLORY_IMAGE_SEARCH_URL", c.env);
    EXPECT_EQ(intake_config_from_environment().image_search_base_url, c.expected)
        << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillory::intake
