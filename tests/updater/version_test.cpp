/*
 * Checks how version texts are ordered and which ones are refused. Two tables drive
 * compare_app_versions: one goes through order(), which folds the result to -1, 0 or 1, the other
 * reads the error text directly. The last test looks one step earlier, at the numbers
 * parse_version_numbers returns. The cases share no state, so rows can be added or moved freely.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace quillory::updater {
namespace {

// Folds the comparison to its sign, so the tables do not depend on how large the result is. A
// refused text records a failure here and returns 99, a value no row expects, so the caller's
// EXPECT_EQ fails as well.
int order(std::string_view a, std::string_view b) {
  auto r = compare_app_versions(a, b);
  EXPECT_TRUE(r) << a << " vs " << b << ": " << (r ? "" : r.error().text());
  if (!r) return 99;
  return *r < 0 ? -1 : *r > 0 ? 1 : 0;
}

TEST(VersionOrder, Table) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"v1.2.3", "1.2.3", 0},
      {"VvV1.2.3", "1.2.3", 0},
      {"  1.2.3\t", "1.2.3", 0},
      {"1.02", "1.2", 0},
      {"2024.01.15", "2024.1.16", -1},
      {"2024-01-15", "2024-01-16", -1},  // a date reads as its digit runs, not as a pre-release
      {"2024-02-01", "2024-01-31", 1},
      {"7.0.1", "7.0.0", 1},
      {"7.0.0", "7.0.1", -1},
      {"1.2.3", "1.2.3", 0},
      {"release 1.2.4", "1.2.3", 1},
      {"1.2.3", "1.2.3-beta.1", 1},  // a pre-release orders below its release
      {"1.2.3-beta.1", "1.2.3", -1},
      {"1.2.3-rc1", "1.2.3", -1},
      {"v1.2.3-beta.1", "1.2.2", 1},  // still above the release before it
      {"1.2.4-alpha", "1.2.3", 1},
      {"1.2.3-alpha", "1.2.3-beta", -1},
      {"1.2.3-beta.2", "1.2.3-beta.11", -1},  // numeric identifiers as numbers
      {"1.2.3-beta", "1.2.3-beta.1", -1},     // fewer identifiers first
      {"1.2.3-beta.1", "1.2.3-beta.x", -1},   // numeric below alphanumeric
      {"1.2.3-beta.1", "1.2.3-beta.1", 0},
      {"1.2.3+build.7", "1.2.3", 0},  // build metadata does not order
      {"1.2.3-beta.1+exp.5114", "1.2.3-beta.1", 0},
      {"1.2.3+build.7", "1.2.3-beta", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.left, c.right), c.expected) << c.left << " vs " << c.right;
  }
}

TEST(VersionOrder, NonAsciiDigitsSeparateRuns) {
  // The full-width two is a separator: "1２3" reads as 1, 3.
  EXPECT_EQ(order("1２3", "1.3"), 0);
  EXPECT_FALSE(compare_app_versions("１２", "1")) << "full-width digits alone are no digits";
}

TEST(VersionOrder, Errors) {
  struct Case {
    const char* left;
    const char* right;
    const char* error;
  };
  // The refused text is quoted untrimmed: the three blanks of the second row stand between the two
  // blanks of the message itself. The overflow rows end in the C library's text for ERANGE.
  const Case cases[] = {
      {"", "1.0", "版本号比较失败：无法从版本号  提取数字段"},
      {"   ", "1.0", "版本号比较失败：无法从版本号     提取数字段"},
      {"beta", "1.0", "版本号比较失败：无法从版本号 beta 提取数字段"},
      {"1.0", " vX ", "版本号比较失败：无法从版本号  vX  提取数字段"},
      {"1.99999999999999999999", "1.0",
       "版本号比较失败：无法解析版本号 1.99999999999999999999 中的 99999999999999999999: Numerical result "
       "out of "
       "range"},
      {"abc", "xyz", "版本号比较失败：无法从版本号 abc 提取数字段"},  // the left text's error only
      {"1.0-rc.99999999999999999999", "1.0",
       "版本号比较失败：无法解析版本号 1.0-rc.99999999999999999999 中的 99999999999999999999: Numerical "
       "result "
       "out of range"},
  };
  for (const auto& c : cases) {
    auto r = compare_app_versions(c.left, c.right);
    ASSERT_FALSE(r) << c.left;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(VersionOrder, LargestNumberFits) {
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t. A parse that went through a signed or
  // floating type would lose it.
  auto v = parse_version_numbers("18446744073709551615.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->release, (std::vector<uint64_t>{18446744073709551615ull, 1}));
  EXPECT_TRUE(v->pre_release.empty());
}

}  // namespace
}  // namespace quillory::updater
