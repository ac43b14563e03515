/*
 * Drives a local one-shot HTTP server over real loopback sockets and checks what a client receives
 * and when the serve ends. start() launches the server and waits for it on another thread, while
 * the test plays the client on the returned port. A ready future in Serve means the serve is over,
 * and a refused connection after that shows that the listener is gone.
 */
#include "updater/manifest_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quillory::updater {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1, which the tests read as a
// closed port.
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

// A send may take fewer bytes than offered, hence the loop. It gives up quietly when the peer is
// gone; MSG_NOSIGNAL makes that an error return instead of a signal that would kill the test run.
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

ManifestServeLimits limits(std::chrono::milliseconds deadline, std::chrono::milliseconds io = 5s) {
  ManifestServeLimits l;
  l.deadline = deadline;
  l.io_timeout = io;
  return l;
}

// A serve and the wait for its end, on a thread of the test.
struct Serve {
  // Must stay declared before done: members are destroyed in reverse order, and the future from
  // std::async blocks until wait() returns, so the server outlives the thread that uses its raw
  // pointer.
  std::unique_ptr<LocalManifestServer> server;
  uint16_t port = 0;
  std::future<void> done;
  Clock::time_point started;
};

Serve start(std::string body, ManifestServeLimits l) {
  Serve s;
  s.started = Clock::now();
  auto server = LocalManifestServer::start(std::move(body), l);
  EXPECT_TRUE(server) << server.error().text();
  s.server = std::move(*server);
  s.port = s.server->port();
  s.done = std::async(std::launch::async, [raw = s.server.get()] { raw->wait(); });
  return s;
}

const std::string kBody = R"({"version":"7.1.0","notes":"修复","platforms":{}})";

TEST(ManifestServer, AnswersAnyRequestByteForByteAndOnlyOnce) {
  struct Case {
    const char* request;
    ManifestServeLimits limits;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {}},
      {"POST /any/path?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {}},
      {"PUT /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", {}},  // a body too large is not read
      {"GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", {}},
      // Blank lines of bare line feeds, or a line that is not UTF-8, do not end a head here: the
      // answer comes when the head time runs out.
      {"BREW /pot HTTP/1.0\n\n", limits(30s, 300ms)},
      {"GET / HTTP/1.1\r\nX: \xff\xfe\r\n", limits(30s, 300ms)},
  };
  for (const auto& c : cases) {
    auto s = start(kBody, c.limits);
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    std::string got = read_all(fd);
    ::close(fd);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody)
        << c.request;
    // The client may see the end of the stream before the serve is over, so the port is probed
    // after this wait.
    ASSERT_EQ(s.done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(s.server->ended());
    EXPECT_EQ(connect_to(s.port), -1) << "a second client finds the port closed";
  }
}

TEST(ManifestServer, ContentLengthCountsBytes) {
  // Six bytes stand before the two characters, three UTF-8 bytes make each of them and two follow:
  // 6 + 6 + 2 = 14, where counting characters would give 10.
  const std::string body = R"({"n":"更新"})";
  EXPECT_NE(manifest_response(body).find("Content-Length: 14\r\n"), std::string::npos);
  EXPECT_TRUE(manifest_response(body).ends_with("\r\n\r\n" + body));
}

TEST(ManifestServer, SilentClientCannotHoldTheServe) {
  // The client connects and says nothing: receiving times out, the answer goes out anyway and
  // the serve ends long before its deadline.
  for (auto io : {300ms, 5000ms}) {
    auto s = start(kBody, limits(60s, io));
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    auto status = s.done.wait_for(30s);
    const auto took = Clock::now() - s.started;
    if (status != std::future_status::ready) {
      ::close(fd);
      FAIL() << "the serve hangs on a silent client";
    }
    EXPECT_GE(took, io) << "it waited for the request first";
    // The serve is over by now, but its answer still sits in the client's receive buffer.
    EXPECT_TRUE(read_all(fd, 5s).ends_with(kBody)) << "answered anyway";
    ::close(fd);
  }
}

TEST(ManifestServer, TricklingClientIsCut) {
  // One byte every 100 ms never ends the head; the time for the whole head ends it.
  auto s = start(kBody, limits(60s, 1s));
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // 300 bytes at 100 ms last about 30 s, longer than the 20 s wait below, so a finished serve is
    // not due to the client running dry.
    for (int i = 0; i < 300 && !stop; ++i) {
      send_all(fd, "x");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto status = s.done.wait_for(20s);
  // Stop and join come before the close and the ASSERT: the thread must not write to a closed
  // descriptor, and leaving the test with a joinable thread would call std::terminate.
  stop = true;
  trickle.join();
  ::close(fd);
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_GE(Clock::now() - s.started, 1s);
}

TEST(ManifestServer, TheDeadlineBoundsTheWholeServe) {
  // The deadline comes before the receive time-out: the serve stops at the deadline.
  auto s = start(kBody, limits(500ms, 20s));
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  auto status = s.done.wait_for(15s);
  const auto took = Clock::now() - s.started;
  ::close(fd);
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_GE(took, 500ms);
  // Below the 20 s receive time-out, so that time-out cannot be what ended the serve.
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(s.server->ended());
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

TEST(ManifestServer, DroppingItStopsTheServe) {
  uint16_t port = 0;
  {
    // Nobody calls wait() here: leaving the block destroys the server, and that alone has to close
    // the port.
    auto server = LocalManifestServer::start(kBody);
    ASSERT_TRUE(server) << server.error().text();
    port = (*server)->port();
    EXPECT_EQ((*server)->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  }
  EXPECT_EQ(connect_to(port), -1);
}

TEST(ManifestServer, WaitedForInOneCall) {
  auto served =
      std::async(std::launch::async, [] { return serve_local_update_manifest(kBody, limits(300ms)); });
  // No client comes, so the call returns at the 300 ms deadline, and that counts as success.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace quillory::updater
