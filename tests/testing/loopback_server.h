#pragma once
// Real services on loopback for network tests: an HTTP/HTTPS server whose answers a test writes,
// a certificate made at test time, and proxies (tinyproxy, microsocks) run as child processes.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
  std::string path() const;                                        // target without query
};

// The connection a handler answers on.
class TestResponder {
 public:
  virtual ~TestResponder() = default;
  // Raw bytes; false once the peer is gone or the server stops.
  virtual bool write(std::string_view bytes) = 0;
  virtual bool stopping() const = 0;
  // A whole answer with Content-Length and "Connection: close".
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body);
  // Only the head; the handler writes the body itself (Content-Length given, or none: close ends it).
  bool respond_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::optional<uint64_t> content_length);
  // Sleeps in small steps; false when the server stops meanwhile.
  bool pause_ms(int ms) const;
};

using TestHandler = std::function<void(const TestRequest&, TestResponder&)>;

struct TestCertificate {
  std::filesystem::path cert;  // PEM, for 127.0.0.1 and localhost
  std::filesystem::path key;
};
// Made with the openssl command in `dir`.
TestCertificate make_test_certificate(const std::filesystem::path& dir);

class LoopbackServer {
 public:
  // `port` 0: any free port.
  explicit LoopbackServer(TestHandler handler, std::optional<TestCertificate> tls = std::nullopt,
                          uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;
  std::vector<TestRequest> requests() const;
  size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// A free loopback port (bound and released).
uint16_t free_loopback_port();
// True once something accepts connections on the port, within the bound.
bool wait_for_port(uint16_t port, int timeout_ms = 5000);

// A child process killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct TestProxy {
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;
  std::string url;  // "http://127.0.0.1:{port}" or "socks5h://127.0.0.1:{port}"
};
// tinyproxy with a configuration in `dir` (loopback only), plus `extra_config` lines; nullopt
// when it does not start.
std::optional<TestProxy> start_tinyproxy(const std::filesystem::path& dir,
                                         std::string_view extra_config = {});
// microsocks on loopback; `scheme` names the URL form ("socks5", "socks5h", ...).
std::optional<TestProxy> start_microsocks(std::string_view scheme = "socks5h");

}  // namespace quillory::testing
