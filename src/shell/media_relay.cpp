#include "shell/media_relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "shell/app_config.h"
#include "shell/asset_protocol.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::shell {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr int kMaxConnections = 32;
constexpr int kIoTimeoutSeconds = 20;

std::optional<std::string> random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct HttpRequest {
  std::string method, target;
  std::optional<std::string> range, host, origin;
};

// Reads the request head; nullopt when it is malformed, too long or too slow.
std::optional<HttpRequest> read_head(int fd) {
  std::string buffer;
  size_t end = std::string::npos;
  char chunk[4096];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string_view head(buffer.data(), end);
  HttpRequest r;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  r.method = std::string(line.substr(0, a));
  r.target = std::string(line.substr(a + 1, b - a - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view field = head.substr(0, line_end);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = to_lower_ascii(trim(field.substr(0, colon)));
    std::string value(trim(field.substr(colon + 1)));
    if (name == "range")
      r.range = value;
    else if (name == "host")
      r.host = value;
    else if (name == "origin")
      r.origin = value;
  }
  return r;
}

std::string head_text(const AssetResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status, r.reason, r.content_type);
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

Result<std::unique_ptr<MediaRelay>> MediaRelay::start() {
  auto token = random_token();
  if (!token) return fail("no random bytes for the media relay token");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return std::unique_ptr<MediaRelay>(new MediaRelay(fd, ntohs(addr.sin_port), std::move(*token)));
}

MediaRelay::MediaRelay(int listener, uint16_t port, std::string token)
    : listener_(listener), port_(port), token_(std::move(token)) {
  origin_ = fmt::format("http://127.0.0.1:{}/{}", port_, token_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

MediaRelay::~MediaRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  // Connections finish on their own within their time-outs; wait for them, bounded.
  for (int k = 0; k < 200 && connections_ > 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void MediaRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    int ready = ::poll(&p, 1, 500);
    if (stopping_) return;
    if (ready <= 0) continue;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (connections_ >= kMaxConnections) {
      ::close(conn);
      continue;
    }
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ++connections_;
    std::thread([this, conn] {
      serve(conn);
      ::close(conn);
      --connections_;
    }).detach();
  }
}

void MediaRelay::serve(int connection) {
  auto request = read_head(connection);
  if (!request) return;
  auto refuse = [&](int status, const char* reason, const std::string& text) {
    AssetResponse r;
    r.status = status;
    r.reason = reason;
    r.content_type = "text/plain; charset=utf-8";
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    r.headers.emplace_back("Content-Length", std::to_string(text.size()));
    send_all(connection, head_text(r) + text);
  };
  // Another site's page reaching the port by a rebound name or its own origin gets nothing.
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  const std::string prefix = "/" + token_ + "/";
  if (request->host != host || (request->origin && *request->origin != kAppOrigin) ||
      !request->target.starts_with(prefix))
    return refuse(403, "Forbidden", "not an address of this application");

  AssetRequest asset;
  asset.method = request->method;
  asset.uri = std::string(kAssetOrigin) + request->target.substr(prefix.size() - 1);
  asset.range = request->range;
  asset.from_app_page = true;  // the token stands for the application's page
  AssetAnswer answer = prepare_asset_answer(asset, UINT64_MAX);
  const AssetResponse& r = answer.head;
  if (!send_all(connection, head_text(r))) return;
  if (answer.fd < 0) {
    send_all(connection, r.body);
    return;
  }
  off_t offset = static_cast<off_t>(answer.offset);
  uint64_t left = r.content_length;
  while (left > 0 && !stopping_) {
    ssize_t n = ::sendfile(connection, answer.fd, &offset, std::min<uint64_t>(left, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the player went away, or the file shrank
    left -= static_cast<uint64_t>(n);
  }
}

}  // namespace quillory::shell
