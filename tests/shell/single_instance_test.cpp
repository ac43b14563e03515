/*
 * Exercises the claim on a Unix socket that lets one process be the primary and makes later
 * launches activate it. A claim on a live socket waits for the primary to answer through
 * accept_activation, so the two sides must run on different threads here. The other tests cover a
 * socket file with no listener, a release followed by a new claim, and the default path. Sockets
 * the tests create live in a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "shell/single_instance.h"
#include "testing/test_support.h"

namespace quillory::shell {
namespace {

TEST(SingleInstance, SecondClaimActivatesTheFirst) {
  testing::TempDir dir;
  auto path = dir / "app.sock";
  auto first = SingleInstance::claim(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  EXPECT_FALSE((*first)->accept_activation()) << "nothing pending yet";

  // The second launch waits for the acknowledgement, so the primary answers on another thread.
  auto second = std::async(std::launch::async, [&]() -> Result<SingleInstance::Role> {
    auto claimed = SingleInstance::claim(path);
    // The error travels out through the future, because ASSERT macros cannot be used in a lambda
    // that returns a value.
    if (!claimed) return fail(claimed.error());
    EXPECT_EQ((*claimed)->fd(), -1);
    return (*claimed)->role();
  });
  bool activated = false;
  // accept_activation returns at once when nothing is pending, so it is polled: 200 tries of 10
  // ms, about 2 s.
  for (int i = 0; i < 200 && !activated; ++i) {
    activated = (*first)->accept_activation();
    if (!activated) usleep(10 * 1000);
  }
  EXPECT_TRUE(activated);
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, SingleInstance::Role::Secondary);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  testing::TempDir dir;
  auto path = dir / "app.sock";
  {
    // A socket file nobody listens on, as a crashed run leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file and close does not remove it. Without listen, a connection to it is
    // refused, which tells it from a live primary.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto r = SingleInstance::claim(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, ReleaseRemovesTheSocket) {
  testing::TempDir dir;
  auto path = dir / "app.sock";
  auto r = SingleInstance::claim(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::filesystem::exists(path));
  (*r)->release();
  EXPECT_FALSE(std::filesystem::exists(path));
  // The first handle still exists here, so release alone must have freed the path.
  auto again = SingleInstance::claim(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, SocketPathFollowsRuntimeDir) {
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(single_instance_socket_path(), "/run/user/4242/app.quillory.desktop.library.sock");
}

}  // namespace
}  // namespace quillory::shell
