#include "updater/manifest_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"

namespace quillory::updater {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int remaining_ms(Clock::time_point deadline, milliseconds cap) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// Waits for `events` on the connection within the time left; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, milliseconds io_timeout) {
  while (true) {
    int ms = remaining_ms(deadline, io_timeout);
    if (ms <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Reads the request head and ignores it: up to the blank line, the peer's close, an error, a line
// that is not UTF-8, the byte bound or the time bound.
void read_request_head(int fd, Clock::time_point deadline, const ManifestServeLimits& limits) {
  char buf[8192];
  std::string line;
  size_t total = 0;
  while (total < limits.max_head_bytes) {
    if (!wait_ready(fd, POLLIN, deadline, limits.io_timeout)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      if (buf[i] != '\n') continue;
      if (!valid_utf8(line) || line == "\n" || line == "\r\n") return;
      line.clear();
    }
  }
}

void write_all(int fd, std::string_view bytes, Clock::time_point deadline, milliseconds io_timeout) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, deadline, io_timeout)) return;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Closing with request bytes still unread would reset the connection and could cost the client
// the answer; the peer gets a moment to read it and close first.
void close_after_reply(int fd, Clock::time_point deadline) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  const auto until = std::min(deadline, Clock::now() + milliseconds(500));
  size_t drained = 0;
  while (drained < 1024 * 1024 && wait_ready(fd, POLLIN, until, milliseconds(500))) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

void set_socket_timeout(int fd, int option, milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<ManifestListener> ManifestListener::bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return ManifestListener(fd, ntohs(addr.sin_port));
}

ManifestListener::ManifestListener(ManifestListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

ManifestListener& ManifestListener::operator=(ManifestListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

ManifestListener::~ManifestListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string manifest_response(std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      body.size());
  out.append(body);
  return out;
}

void serve_local_update_manifest(ManifestListener listener, std::string body, ManifestServeLimits limits) {
  const auto deadline = Clock::now() + limits.deadline;
  int connection = -1;
  while (connection < 0) {
    connection = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    if (Clock::now() >= deadline) return;
    pollfd p{listener.fd(), POLLIN, 0};
    ::poll(&p, 1, std::max(1, remaining_ms(deadline, limits.accept_pause)));
  }
  {
    // Accepted sockets do not inherit the listener's non-blocking mode; these bound any call that
    // slips past the readiness waits.
    int flags = ::fcntl(connection, F_GETFL);
    if (flags >= 0) ::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK);
    set_socket_timeout(connection, SO_RCVTIMEO, limits.io_timeout);
    set_socket_timeout(connection, SO_SNDTIMEO, limits.io_timeout);
  }
  read_request_head(connection, deadline, limits);
  write_all(connection, manifest_response(body), deadline, limits.io_timeout);
  close_after_reply(connection, deadline);
  // The listener closes here; a second client finds the port closed.
}

Result<LocalManifestServer> LocalManifestServer::start(std::string body, ManifestServeLimits limits) {
  QY_TRY(listener, ManifestListener::bind_loopback());
  const uint16_t port = listener.port();
  try {
    std::thread t(serve_local_update_manifest, std::move(listener), std::move(body), limits);
    return LocalManifestServer(std::move(t), port);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

LocalManifestServer& LocalManifestServer::operator=(LocalManifestServer&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    port_ = other.port_;
  }
  return *this;
}

LocalManifestServer::~LocalManifestServer() {
  if (thread_.joinable()) thread_.detach();
}

std::string LocalManifestServer::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void LocalManifestServer::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillory::updater
