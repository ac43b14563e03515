// The gateway's addresses: the environment's where it names one, else the built-in ones.
#include "ai_gateway/ai_gateway_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillory::ai_gateway {
namespace {

TEST(AiGatewayConfig, OllamaAddressFromTheEnvironmentOrTheDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},  // an empty setting is no setting
      {"http://127.0.0.1:19999", "http://127.0.0.1:19999"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("QUILLORY_OLLAMA_URL", c.env);
    EXPECT_EQ(ai_gateway_config_from_environment().ollama_base_url, c.expected) << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quillory::ai_gateway
