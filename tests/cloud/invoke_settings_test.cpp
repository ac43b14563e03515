// tools/invoke starts no service, yet its cloud commands go where the environment says: to the
// loopback fake, never to the compiled public address (which the loopback guard would refuse and
// record).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "cloud/fake_cloud.h"
#include "support/json.h"

namespace quillory::cloud {
namespace {

using testing::FakeAnswer;

std::string run_invoke(const std::string& env, const std::string& input, const std::filesystem::path& log) {
  const std::string command =
      fmt::format("printf '%s\\n' '{}' | env {} timeout 120 '{}' --memory-credentials 2>'{}'", input, env,
                  QUILLORY_INVOKE_TOOL, log.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(InvokeSettings, CloudCommandsFollowTheEnvironment) {
  testing::FakeCloud cloud;
  cloud.script("POST /v1/auth/email/send-code",
               FakeAnswer{200, R"({"challengeId":"ch-invoke","expiresIn":600,"resendAfter":60})"});
  testing::TempDir dir;
  const auto record = dir / "refused.txt";
  const std::string env = fmt::format(
      "HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CACHE_HOME='{0}/cache' QUILLORY_CLOUD_API_URL='{1}' "
      "QUILLORY_TEST_CA_FILE='{2}' QUILLORY_TEST_LOOPBACK_ONLY='{3}'",
      dir.path().string(), cloud.base_url(), cloud.certificate().cert.string(), record.string());
  const auto log = dir / "stderr.txt";
  std::string out = run_invoke(env, R"({"cmd":"request_email_verification","args":{"email":"a@b.co"}})", log);
  auto line = parse_json(out.substr(0, out.find('\n')));
  ASSERT_TRUE(line) << out;
  EXPECT_EQ(dump_json(*line), R"({"ok":{"challengeId":"ch-invoke","expiresIn":600,"resendAfter":60}})");
  EXPECT_EQ(cloud.requests_to("POST /v1/auth/email/send-code").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record)) << testing::read_text(record);
  // The test switches are never in force silently.
  const std::string said = testing::read_text(log);
  EXPECT_NE(said.find("[net] test build: every HTTP client trusts the certificate authority " +
                      cloud.certificate().cert.string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[net] test build: connections outside loopback are refused and recorded in"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace quillory::cloud
