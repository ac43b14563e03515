/*
 * Checks that a child's environment points its temporary folders at a scratch path while this
 * process keeps its own, and that the process's values are saved in the cache state.
 */
#include "update_cache/installer_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "testing/test_support.h"

namespace quillory::update_cache {
namespace {
namespace fs = std::filesystem;

// The result is a list of NAME=value strings. Counting exact entries shows that an unset TEMP is
// added and that a set TMP is replaced.
TEST(InstallerEnvironment, ChildGetsTheScratchFolderAndThisProcessKeepsItsOwn) {
  testing::ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", "/keep/tmp"), tmpdir("TMPDIR", "/keep/tmpdir");
  testing::ScopedEnv other("QUILLORY_TEST_MARK", "kept");
  const fs::path scratch = "/cache/update-cache/pending/quillory-installer-7-00";
  auto env = installer_child_environment(scratch);

  auto count = [&](const std::string& entry) { return std::count(env.begin(), env.end(), entry); };
  EXPECT_EQ(count("TEMP=" + scratch.native()), 1);
  EXPECT_EQ(count("TMP=" + scratch.native()), 1);
  EXPECT_EQ(count("TMPDIR=" + scratch.native()), 1);
  EXPECT_EQ(count("TMP=/keep/tmp"), 0) << "replaced, not doubled";
  EXPECT_EQ(count("QUILLORY_TEST_MARK=kept"), 1);
  EXPECT_EQ(std::getenv("TEMP"), nullptr);
  EXPECT_STREQ(std::getenv("TMP"), "/keep/tmp");
  EXPECT_STREQ(std::getenv("TMPDIR"), "/keep/tmpdir");
}

TEST(InstallerEnvironment, RecordHoldsTheValuesAsText) {
  testing::TempDir dir;
  auto cache = open_update_cache(dir.path());
  ASSERT_TRUE(cache);
  testing::ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", "/t\xff"), tmpdir("TMPDIR", "/td");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, so the value can be
  // stored as JSON text.
  EXPECT_EQ(read_env_var_lossy("TMP"), "/t\xEF\xBF\xBD");
  ASSERT_TRUE(record_installer_temp_environment(*cache));
  // Read back from disk: unset TEMP must return as nullopt, not as empty text.
  auto reopened = open_update_cache(dir.path());
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->state.installer_temp_environment);
  EXPECT_EQ(*reopened->state.installer_temp_environment,
            (InstallerTempEnvironment{std::nullopt, "/t\xEF\xBF\xBD", "/td"}));
}

}  // namespace
}  // namespace quillory::update_cache
