// The loopback media relay: asset answers over HTTP, only for addresses carrying its token.
#include "shell/media_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace quillory::shell {
namespace {

// One request on a fresh connection; the whole answer as text.
std::string round_trip(uint16_t port, const std::string& request) {
  // The answer is read until the relay closes the connection, so no Content-Length has to be
  // parsed. Callers get an empty string when the connect fails, and their check of the status line
  // then fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The timeout covers each recv, not the whole answer. A relay silent for ten seconds makes recv
  // return -1, the loop ends, and the caller judges what arrived so far instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(MediaRelay, ServesRangesOnlyForItsOwnAddresses) {
  testing::TempDir dir;
  std::string content;
  // The repeating alphabet shows a body cut at the wrong place: byte 100 is 'w' (100 % 26 = 22),
  // so a range starting one byte off would begin with 'v' or 'x'.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  auto file = dir.path() / "clip.mp4";
  testing::write_text(file, content);

  auto relay = MediaRelay::start();
  ASSERT_TRUE(relay) << relay.error().text();
  const std::string origin = (*relay)->origin();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:"));
  const uint16_t port = static_cast<uint16_t>(std::stoi(origin.substr(17, origin.find('/', 17) - 17)));
  // The token from the origin, then the file's full path as a single segment: with its slashes as
  // %2F, /tmp/clip.mp4 goes out as %2Ftmp%2Fclip.mp4.
  const std::string path = origin.substr(origin.find('/', 17)) + "/" + [&] {
    std::string encoded;
    for (char c : file.string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return encoded;
  }();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Longer than the asset protocol's cut of a range: the whole span arrives.
  std::string ranged = round_trip(port, "GET " + path + " HTTP/1.1\r\n" + host + "Range: bytes=100-\r\n\r\n");
  ASSERT_TRUE(ranged.starts_with("HTTP/1.1 206 Partial Content\r\n")) << ranged.substr(0, 200);
  // The end of a Content-Range is inclusive: 100-19999 of 20000 is 19900 bytes.
  EXPECT_NE(ranged.find("Content-Range: bytes 100-19999/20000\r\n"), std::string::npos);
  EXPECT_NE(ranged.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n") + 4), content.substr(100));

  // Without a Range header the status is 200 and the body is the whole file. The application's own
  // Origin must pass here, while a foreign one is refused below.
  std::string whole =
      round_trip(port, "GET " + path + " HTTP/1.1\r\n" + host + "Origin: quillory://localhost\r\n\r\n");
  ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), content);

  struct Refused {
    const char* what;
    std::string request;
  };
  // Replaces only the token: the search from index 1 skips the leading slash and finds the one
  // after the token, so the file part stays valid. Each refused row likewise has one thing wrong,
  // so a 403 can be tied to it.
  const std::string other_token = "/" + std::string(64, '0') + path.substr(path.find('/', 1));
  const Refused refused[] = {
      {"another token", "GET " + other_token + " HTTP/1.1\r\n" + host + "\r\n"},
      {"a rebound host name",
       "GET " + path + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n"},
      {"another site's page", "GET " + path + " HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n"},
  };
  for (const auto& r : refused) {
    std::string answer = round_trip(port, r.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r.what << ": " << answer.substr(0, 100);
  }
  // Token and host are right here, so the request gets past those checks and the absent file is
  // answered with 404, not 403.
  std::string missing = round_trip(port, "GET " + path + "-gone HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing.substr(0, 100);
}

// A connection that sends its head a byte at a time and never finishes it.
class Trickler {
 public:
  explicit Trickler(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Kept for the test to assert on, since gtest's ASSERT macros cannot be used in a constructor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Trickler() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Repeated G's never form a line end, so the head stays unfinished. MSG_NOSIGNAL keeps a send to
  // a closed connection from killing the test with SIGPIPE; the result is ignored because closed()
  // finds that out.
  void trickle() { (void)::send(fd_, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT); }
  // True once the relay has closed it.
  bool closed() {
    // Bytes received count as still open and are thrown away, so an answer sent before the close
    // only delays the result to a later call. Errors such as ECONNRESET count as closed; "nothing
    // to read yet" does not.
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  // Closed by the destructor, so a Trickler must not be copied: two objects would close the same
  // descriptor.
  int fd_ = -1;
  bool connected_ = false;
};

TEST(MediaRelay, IdleConnectionsNeitherBlockValidRequestsNorStayOpen) {
  testing::TempDir dir;
  auto file = dir.path() / "clip.mp4";
  testing::write_text(file, "0123456789");
  auto relay = MediaRelay::start();
  ASSERT_TRUE(relay) << relay.error().text();
  const uint16_t port = (*relay)->port();
  std::string path = (*relay)->origin().substr((*relay)->origin().find('/', 17)) + "/";
  for (char c : file.string()) path += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string valid = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  // More idle peers than the relay serves at once.
  std::vector<std::unique_ptr<Trickler>> idle;
  for (int i = 0; i < MediaRelay::kMaxConnections + 8; ++i) {
    idle.push_back(std::make_unique<Trickler>(port));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->trickle();
  }
  for (int i = 0; i < 5; ++i) {
    std::string answer = round_trip(port, valid);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << answer.substr(0, 100);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n0123456789"));
  }
  // They were served while every idle peer was still waiting.
  for (auto& t : idle) EXPECT_FALSE(t->closed());

  // A byte now and then keeps no peer alive past the head deadline (bounded wait).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t open = idle.size();
  // Starts with a nonzero count so that at least one pass runs, and ends early once a pass finds
  // every peer closed.
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    open = 0;
    for (auto& t : idle) {
      if (t->closed()) continue;
      // Keeps sending about every 250 ms, so a timeout that restarts with each byte would never
      // close these peers.
      t->trickle();
      ++open;
    }
  }
  EXPECT_EQ(open, 0u);
  EXPECT_TRUE(round_trip(port, valid).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace quillory::shell
