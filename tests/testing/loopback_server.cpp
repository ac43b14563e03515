#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quillory::testing {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Gives the program's exit code, 127 when it could not be executed, or -1 when a signal ended it.
// Blocks until the child has ended.
int run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::string> TestRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == wanted) return v;
  }
  return std::nullopt;
}

std::string TestRequest::path() const {
  // Without a '?' find gives npos, and substr then returns the whole target.
  return target.substr(0, target.find('?'));
}

void TestResponder::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
  // The body is skipped when the head could not be sent.
  if (respond_head(status, headers, body.size())) write(body);
}

bool TestResponder::respond_head(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::optional<uint64_t> content_length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  // With no length given, the closing of the connection is what marks the end of the body, which
  // is why the head announces "Connection: close".
  if (content_length) head += fmt::format("Content-Length: {}\r\n", *content_length);
  head += "Connection: close\r\n\r\n";
  return write(head);
}

bool TestResponder::pause_ms(int ms) const {
  // Checks the stop flag every 10 ms, so a long pause cannot hold up the server's destructor. The
  // time is rounded up to whole steps: 25 ms takes three sleeps, about 30 ms.
  for (int waited = 0; waited < ms; waited += 10) {
    if (stopping()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping();
}

TestCertificate make_test_certificate(const fs::path& dir) {
  TestCertificate c{dir / "test-cert.pem", dir / "test-key.pem"};
  // "-nodes" leaves the key unencrypted, so the server can load it without a passphrase. The
  // subjectAltName entries are what clients match the host against.
  int rc = run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (rc != 0) throw std::runtime_error("openssl could not make a test certificate");
  return c;
}

// The mutex guards workers, open_fds and requests. The handler, ctx and listen_fd are set before
// the accept thread starts and are read without it.
struct LoopbackServer::Impl {
  TestHandler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  std::vector<TestRequest> requests;

  // Borrows the descriptor and the SSL object; serve() creates it on its stack and releases both
  // after the handler returns.
  class Conn : public TestResponder {
   public:
    Conn(Impl& impl, int fd, SSL* ssl) : impl_(impl), fd_(fd), ssl_(ssl) {}
    bool write(std::string_view bytes) override {
      // A send may take only part of the bytes, so the loop drops what went out and goes on with
      // the rest. The stop flag is looked at before each piece.
      while (!bytes.empty()) {
        if (impl_.stop) return false;
        int n = ssl_
                    ? SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)))
                    : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) {
          if (!ssl_ && n < 0 && errno == EINTR) continue;
          return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    bool stopping() const override { return impl_.stop; }
    // Zero or a negative result means the peer closed or the read failed; serve() treats both as
    // the end of input.
    int read(char* buf, int size) {
      if (ssl_) return SSL_read(ssl_, buf, size);
      for (;;) {
        ssize_t n = ::recv(fd_, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
      }
    }

   private:
    Impl& impl_;
    int fd_;
    SSL* ssl_;
  };

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate ends here: nothing is recorded and the handler does
      // not run.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        finish(fd);
        return;
      }
    }
    Conn conn(*this, fd, ssl);
    std::string data;
    char buf[16384];
    size_t head_end = std::string::npos;
    // Searches all the data gathered so far, so a blank line split between two reads is still
    // found. If the peer closes first, the connection ends without a recorded request, as with the
    // bare connects of wait_for_port().
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = conn.read(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, n);
    }
    if (head_end != std::string::npos) {
      TestRequest req;
      std::string head = data.substr(0, head_end);
      // Bytes read past the blank line already belong to the body.
      std::string rest = data.substr(head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3
      // and 10, so six characters from index 4 give "/a?b=1".
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      req.method = first.substr(0, s1);
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // The head was cut before its final CRLF, so the last header line has no line end of its
        // own.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
      }
      size_t length = 0;
      // Without a Content-Length the length stays 0 and the recorded body is empty.
      if (auto cl = req.header("content-length")) length = std::stoul(*cl);
      while (rest.size() < length) {
        int n = conn.read(buf, sizeof buf);
        // A peer that closes early leaves a shorter body; the request is still recorded and
        // handled.
        if (n <= 0) break;
        rest.append(buf, n);
      }
      req.body = rest.substr(0, length);
      {
        // Recorded before the handler runs, so a test that has its answer also finds the request
        // in requests(). The lock ends with this block, leaving other connections free while a
        // handler is slow.
        std::lock_guard lock(mutex);
        requests.push_back(req);
      }
      handler(req, conn);
    }
    if (ssl) {
      // Sends the TLS close notice while the socket is still open, so the client can tell a proper
      // end from a cut connection.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    // Removing the descriptor and closing it happen under one lock. Otherwise the destructor could
    // shut down a number that the system had already given to another file.
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void accept_loop() {
    while (!stop) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      // Sends small writes at once instead of letting TCP gather them, so pieces a handler writes
      // between pauses go out separately.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      if (stop) {
        ::close(fd);
        return;
      }
      // Listed before its worker starts, so finish() has an entry to remove and the destructor can
      // wake the worker.
      open_fds.push_back(fd);
      // Finished threads stay in the list until the destructor joins them.
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

LoopbackServer::LoopbackServer(TestHandler handler, std::optional<TestCertificate> tls, uint16_t port)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server could not load its certificate");
    }
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    throw std::runtime_error("test server could not listen");
  }
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port during bind, so the real number has to be read back for
  // url() and port().
  getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the fields set above. The socket already listens, so
  // clients may connect as soon as the constructor returns.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag is set before the shutdown that wakes accept4, so the accept loop sees it and
  // returns. Once that thread is joined, no new worker can appear.
  impl_->stop = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes workers blocked on their sockets; closing is left to finish().
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because each worker needs it in finish(). A handler that neither
  // returns nor checks stopping() keeps this waiting.
  for (auto& t : workers) t.join();
  // Freed after the joins, as workers create their SSL objects from it.
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<TestRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

uint16_t free_loopback_port() {
  // Binding with port 0 makes the system choose. Once closed, the port may be taken by another
  // process, so the proxy starters try up to three times.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(uint16_t port, int timeout_ms) {
  // Each try uses a new socket. The bound counts only the sleeps: 5000 ms allows 250 tries.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  pid_ = fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    // The parent is not told of a failed exec; the starters notice it because the port never
    // opens.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about one second (100 times 10 ms) to end after SIGTERM, then kills. Both ways reap the
  // child, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

std::optional<TestProxy> start_tinyproxy(const fs::path& dir, std::string_view extra_config) {
  const char* candidates[] = {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"};
  std::string program;
  for (const char* c : candidates) {
    // The last match wins, so /usr/sbin is preferred when both exist.
    if (fs::exists(c)) program = c;
  }
  if (program.empty()) return std::nullopt;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Belongs to one attempt: if the port never opens, leaving the loop body destroys it and stops
    // that child before the next port is tried.
    TestProxy proxy;
    proxy.port = free_loopback_port();
    fs::path conf = dir / fmt::format("tinyproxy-{}.conf", proxy.port);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child reads it.
    std::ofstream(conf) << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Critical\n"
        "DisableViaHeader Yes\n{}",
        proxy.port, extra_config);
    proxy.process =
        std::make_unique<ChildProcess>(program, std::vector<std::string>{"-d", "-c", conf.string()});
    if (wait_for_port(proxy.port)) {
      proxy.url = fmt::format("http://127.0.0.1:{}", proxy.port);
      return proxy;
    }
  }
  return std::nullopt;
}

std::optional<TestProxy> start_microsocks(std::string_view scheme) {
  if (!fs::exists("/usr/bin/microsocks")) return std::nullopt;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TestProxy proxy;
    proxy.port = free_loopback_port();
    proxy.process = std::make_unique<ChildProcess>(
        "/usr/bin/microsocks", std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(proxy.port)});
    if (wait_for_port(proxy.port)) {
      // The scheme only shapes the URL; microsocks is started the same way for all of them.
      proxy.url = fmt::format("{}://127.0.0.1:{}", scheme, proxy.port);
      return proxy;
    }
  }
  return std::nullopt;
}

}  // namespace quillory::testing
