// Generation's temporary image hosts: the environment's where it names one, else the public ones.
#include "generation/generation_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillory::generation {
namespace {

TEST(GenerationConfig, HostsFromTheEnvironmentOrTheDefaults) {
  const std::string litterbox = "https://litterbox.catbox.moe/resources/internals/api.php";
  struct Case {
    std::optional<std::string> tmpfiles, litterbox;
    std::string expected_tmpfiles, expected_litterbox;
  };
  // The two settings are independent: each of the last two rows sets one and expects the default
  // for the other. Tmpfiles takes a host with an optional port, Litterbox a whole URL.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "tmpfiles.org", litterbox},
      {"", "", "tmpfiles.org", litterbox},  // an empty setting is no setting
      {"127.0.0.1:8443", std::nullopt, "127.0.0.1:8443", litterbox},
      {std::nullopt, "http://127.0.0.1:8080/api.php", "tmpfiles.org", "http://127.0.0.1:8080/api.php"},
  };
  // Both guards must exist before the configuration is read, and they end with each pass, so no
  // row sees the settings of the one before.
  for (const auto& c : cases) {
    testing::ScopedEnv tmpfiles("QUILLORY_TMPFILES_HOST", c.tmpfiles);
    testing::ScopedEnv litter("QUILLORY_LITTERBOX_UPLOAD_URL", c.litterbox);
    const GenerationConfig config = generation_config_from_environment();
    // The label tells an unset variable from an empty one in a failure message.
    const std::string label = c.tmpfiles.value_or("(unset)") + " " + c.litterbox.value_or("(unset)");
    EXPECT_EQ(config.tmpfiles_host, c.expected_tmpfiles) << label;
    EXPECT_EQ(config.litterbox_upload_url, c.expected_litterbox) << label;
  }
}

}  // namespace
}  // namespace quillory::generation
