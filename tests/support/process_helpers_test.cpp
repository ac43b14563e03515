// write_all, the executable's own path and the clocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/paths.h"
#include "support/time.h"

namespace quillory {
namespace {

TEST(WriteAll, WritesEveryByteOrGivesTheErrno) {
  char name[] = "/tmp/qy-write-all-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  // At 3 MiB the text is far larger than one page. Each 4093rd byte takes the low byte of its
  // index, so offset 4093 holds 0xFD and offset 8186 holds 0xFA. A block lost, repeated or moved
  // would therefore show in the comparison below.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  EXPECT_EQ(write_all_errno(fd, big), 0);
  EXPECT_TRUE(write_all(fd, "tail"));
  ::close(fd);
  auto back = read_file(name);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, big + "tail");

  // A read-only descriptor makes the system refuse the write with EBADF, without needing a full
  // disk.
  int ro = ::open(name, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(write_all_errno(ro, "x"), EBADF);
  EXPECT_EQ(write_all_errno(ro, ""), 0);  // nothing to write is no failure
  auto st = write_all(ro, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), os_error_text(EBADF));
  ::close(ro);
  ::unlink(name);
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "support_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

TEST(Clocks, WallClockUnitsAgreeAndSteadyNeverGoesBack) {
  const int64_t s = now_s();
  const int64_t ms = now_ms();
  const int64_t ns = now_ns();
  EXPECT_GT(ms, int64_t{1'600'000'000'000});
  EXPECT_LE(s, ms / 1000);
  EXPECT_LE(ms, ns / 1'000'000);
  // The seconds were read first, so a second boundary crossed before the nanoseconds were read
  // makes this difference 1.
  EXPECT_LE(ns / 1'000'000'000 - s, 1);
  int64_t last = steady_ms();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = steady_ms();
    // Equal readings are allowed, since many calls fit into one millisecond.
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace quillory
