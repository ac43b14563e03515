#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "updater/manifest_server.h"

namespace quillory::updater {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything until the server closes, within a bound.
std::string read_all(int fd, std::chrono::milliseconds bound = 20s) {
  std::string out;
  const auto until = Clock::now() + bound;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Serve {
  uint16_t port = 0;
  std::future<void> done;
  Clock::time_point started;
};

Serve start(std::string body, ManifestServeLimits limits) {
  auto listener = ManifestListener::bind_loopback();
  EXPECT_TRUE(listener) << listener.error();
  Serve s;
  s.port = listener->port();
  s.started = Clock::now();
  s.done = std::async(std::launch::async, [l = std::move(*listener), b = std::move(body), limits]() mutable {
    serve_local_update_manifest(std::move(l), std::move(b), limits);
  });
  return s;
}

ManifestServeLimits limits(std::chrono::milliseconds deadline, std::chrono::milliseconds io = 5s) {
  ManifestServeLimits l;
  l.deadline = deadline;
  l.io_timeout = io;
  return l;
}

const std::string kBody = R"({"version":"7.1.0","notes":"修复","platforms":{}})";

TEST(ManifestServer, AnswersAnyRequestByteForByteAndOnlyOnce) {
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /any/path?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "BREW /pot HTTP/1.0\n\n",
  };
  for (const char* request : requests) {
    auto s = start(kBody, {});
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    send_all(fd, request);
    std::string got = read_all(fd);
    ::close(fd);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody)
        << request;
    ASSERT_EQ(s.done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(connect_to(s.port), -1) << "a second client finds the port closed";
  }
}

TEST(ManifestServer, ContentLengthCountsBytes) {
  const std::string body = R"({"n":"更新"})";
  EXPECT_EQ(manifest_response(body).find("Content-Length: 14\r\n") != std::string::npos, true);
  EXPECT_TRUE(manifest_response(body).ends_with("\r\n\r\n" + body));
}

TEST(ManifestServer, SilentClientCannotHoldTheServe) {
  // The client connects and says nothing; the read times out, the answer goes out anyway and the
  // serve ends long before its deadline.
  auto s = start(kBody, limits(60s, 300ms));
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  if (s.done.wait_for(20s) != std::future_status::ready) {
    ::close(fd);  // lets the serve end, so the failure does not hang the suite
    FAIL() << "the serve hangs on a silent client";
  }
  EXPECT_TRUE(read_all(fd, 5s).ends_with(kBody)) << "answered anyway";
  ::close(fd);
}

TEST(ManifestServer, SilentClientWithTheDefaultTimeouts) {
  auto s = start(kBody, {});
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  auto status = s.done.wait_for(25s);
  const auto took = Clock::now() - s.started;
  ::close(fd);
  ASSERT_EQ(status, std::future_status::ready) << "the serve hangs on a silent client";
  EXPECT_GE(took, 4500ms) << "the receive time-out is five seconds";
}

TEST(ManifestServer, TricklingClientIsCutAtTheDeadline) {
  // One byte every 100 ms never ends the head and never trips the read time-out: only the
  // deadline of the whole serve ends it.
  auto s = start(kBody, limits(1500ms, 1s));
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      send_all(fd, "x");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto status = s.done.wait_for(20s);
  stop = true;
  trickle.join();
  ::close(fd);
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_GE(Clock::now() - s.started, 1500ms);
}

TEST(ManifestServer, NoClientEndsAtTheDeadline) {
  auto s = start(kBody, limits(300ms));
  ASSERT_EQ(s.done.wait_for(20s), std::future_status::ready);
  EXPECT_GE(Clock::now() - s.started, 300ms);
  EXPECT_EQ(connect_to(s.port), -1);
}

TEST(ManifestServer, ClientThatClosesAtOnce) {
  auto s = start(kBody, {});
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(s.done.wait_for(20s), std::future_status::ready);
  EXPECT_LT(Clock::now() - s.started, 4s) << "a closed stream ends the read at once";
  EXPECT_EQ(connect_to(s.port), -1);
}

TEST(ManifestServer, LineThatIsNotUtf8EndsTheRead) {
  auto s = start(kBody, {});
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET / HTTP/1.1\r\nX: \xff\xfe\r\n");  // no blank line follows
  EXPECT_TRUE(read_all(fd).ends_with(kBody));
  ::close(fd);
  ASSERT_EQ(s.done.wait_for(20s), std::future_status::ready);
}

TEST(ManifestServer, ThreadOfItsOwn) {
  auto server = LocalManifestServer::start(kBody, limits(10s));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
  int fd = connect_to(server->port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /latest.json HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_all(fd).ends_with(kBody));
  ::close(fd);
  server->wait();
  EXPECT_EQ(connect_to(server->port()), -1);
}

}  // namespace
}  // namespace quillory::updater
