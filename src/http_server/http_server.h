#pragma once
// The HTTP/1.1 server core behind every loopback or LAN server of the application. One I/O
// thread does all socket work, with deadlines per connection, so a peer that never finishes its
// request costs a socket and a buffer, never a thread; handlers run on a small pool of their own.
// Responses go out byte for byte as the caller wrote them: the core adds no header of its own.
//
// A request's way: accepted (bounded by `max_pending`, the oldest unfinished head is dropped for
// a newcomer) -> head within `head_timeout_ms` and `max_head_bytes` -> Content-Length checked ->
// `admit` (on the I/O thread, before the request counts against `max_connections`) -> body within
// `body_timeout_ms` (in memory, or above `spool_above_bytes` in an unnamed file) -> handler (on the
// pool) -> response written, each wait for the peer bounded by `write_timeout_ms` -> closed, or
// kept for the next request when both sides want it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quillory::http {

struct Peer {
  std::string address;  // "127.0.0.1", "::1", "192.168.1.20"
  uint16_t port = 0;
  bool loopback = false;  // 127.0.0.0/8 or ::1
};

struct Header {
  std::string name;   // trimmed, as sent
  std::string value;  // trimmed
};

// A body kept out of memory: an unnamed temporary file, read with pread(). Closed with the last
// reference.
struct SpooledBody {
  int fd = -1;
  uint64_t size = 0;
  SpooledBody() = default;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();
};

// Sees every byte of an admitted request's body once, in order, as it arrives (on the I/O thread,
// before the handler runs): work on the body done on the way in, such as a hash.
class BodyTap {
 public:
  virtual ~BodyTap() = default;
  virtual void take(std::string_view bytes) = 0;
};

struct Request {
  // The words of the request line, as sent; "" for a word that is missing.
  std::string method, target, version;
  // Every head line holding a ':', in order (split at the first one); other lines are skipped.
  std::vector<Header> headers;
  std::string head;  // the raw head, through the blank line
  std::string body;  // exactly Content-Length bytes; transfer codings are not decoded
  std::shared_ptr<const SpooledBody> body_file;  // instead of `body` when it was spooled
  std::shared_ptr<BodyTap> body_tap;             // what Options::tap_body gave for this request
  Peer peer;
  uint16_t local_port = 0;

  // The value of the last header of that name, ASCII case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
  bool wants_keep_alive() const;
};

// Bytes of an open file sent after the head and `body`. The core owns `fd` and closes it.
struct FileBody {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class Response {
 public:
  Response() = default;
  explicit Response(std::string head, std::string body = {});
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  // Nothing is written: the connection just closes.
  static Response close_connection() { return Response(); }

  std::string head;  // written as is: status line, header lines, blank line
  std::string body;
  std::optional<FileBody> file;
  // Keep the connection for another request; honoured only when the request wants it too, had
  // no Transfer-Encoding and the server is not ending. The head must then not say "close".
  bool keep_alive = false;
};

// "{status_line}\r\n" then "{name}: {value}\r\n" for each header in order, then "\r\n".
std::string make_head(std::string_view status_line,
                      const std::vector<std::pair<std::string, std::string>>& headers);

enum class FailureKind {
  HeadTimeout,       // no complete head within head_timeout_ms
  HeadTooLarge,      // no blank line within max_head_bytes
  ClosedBeforeHead,  // the peer closed before the blank line
  BadContentLength,  // not digits (an optional leading "+"), too big, or two different values
  BodyTooLarge,      // Content-Length above max_body_bytes (nothing of the body is read)
  BodyTimeout,       // the body did not arrive within body_timeout_ms
  ClosedInBody,      // the peer closed before the whole body arrived
  ReadFailed,        // a receive error; `detail` has the system's text
  Busy,              // admitted while max_connections requests are being served
  IdleTimeout,       // no byte of the head or body for idle_timeout_ms
  SpoolFailed,       // the body's temporary file could not be made or written; see `detail`
};

struct RequestFailure {
  FailureKind kind;
  std::string detail;      // the system's text for ReadFailed and SpoolFailed, else ""
  int error_number = 0;    // errno behind ReadFailed and SpoolFailed, else 0
  const Request& request;  // peer and local port always; the head's fields once it was read
};

// 431 for a head too large, 400 for a bad Content-Length, 413 for a body too large, 503 when
// busy (short plain-text bodies, "Connection: close"); time-outs and closed peers get nothing.
Response default_failure_response(const RequestFailure& failure);

// Runs on the handler pool; it may block (files, databases), but stop() waits for it.
using Handler = std::function<Response(const Request&)>;
// The two hooks run on the I/O thread: quick checks only, nothing that waits.
// nullopt admits the request; a response answers it at once and closes the connection.
using AdmitHook = std::function<std::optional<Response>(const Request&)>;
using FailureHook = std::function<Response(const RequestFailure&)>;
// Called once a request is admitted; none (or a null tap) leaves its body untapped.
using TapHook = std::function<std::shared_ptr<BodyTap>(const Request&)>;

// The pause after a failed accept.
inline constexpr int kAcceptRetryMs = 100;

struct Options {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal; "0.0.0.0" for every interface
  std::vector<uint16_t> ports = {0};  // tried in order, the first that binds wins; 0: any free
  std::string name = "http";          // names the threads (cut to 15 bytes) and log lines

  int head_timeout_ms = 5000;    // total, from the accept (or the last response) to the blank line
  int body_timeout_ms = 10000;   // total, from the blank line to the body's last byte
  int write_timeout_ms = 20000;  // the longest wait for the peer to take more bytes
  int idle_timeout_ms = 0;       // the longest wait for the next byte of a head or body; 0: none
  int request_timeout_ms = 0;    // total, from the start of the head to the body's last byte; 0: none
  int linger_ms = 1000;          // after the last byte: reading what the peer still sends, so a
                                 // close with unread input does not reset the answer away
  size_t max_head_bytes = 16 * 1024;
  uint64_t max_body_bytes = 1024 * 1024;
  // Content-Length is the last such header; one that is not digits or beyond 64 bits counts as 0
  // (for peers that send one request and close; nothing is framed after it).
  bool lenient_content_length = false;
  // Bodies longer than this go to an unnamed temporary file in `spool_dir` (Request::body_file)
  // rather than memory; "" keeps every body in memory.
  std::string spool_dir;
  uint64_t spool_above_bytes = 1024 * 1024;
  int max_connections = 32;  // admitted requests in the handler or being answered
  int max_pending = 128;     // connections not admitted (reading a head, refused, lingering)
  // A request takes its place among max_connections only once its body is in (spooled bodies
  // excepted); until then it counts with the unfinished heads, the oldest of which makes room
  // for a newcomer. For servers whose credential travels in the body: a body that has not shown
  // it yet holds no place a paired peer needs.
  bool place_after_body = false;
  int handler_threads = 2;

  bool one_request = false;   // accept one connection, answer it, then end (see wait_ms())
  int accept_timeout_ms = 0;  // end when no connection came within this time; 0: never

  AdmitHook admit;         // none: every request is admitted
  FailureHook on_failure;  // none: default_failure_response
  TapHook tap_body;
  // Called for each failed accept, with the system's error text (on the I/O thread); the next
  // accept follows after kAcceptRetryMs.
  std::function<void(const std::string& error)> on_accept_error;
  // Called for each port that does not bind, before the next is tried (on the starting thread).
  std::function<void(uint16_t port, const std::string& error)> on_bind_failure;
};

struct ServerCore;  // the running server, private to the implementation

class HttpServer {
 public:
  // Binds and starts serving; fails with "cannot listen on {address} (ports {list}): {error}"
  // when no port binds.
  static Result<std::unique_ptr<HttpServer>> start(Options options, Handler handler);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  const std::string& address() const;

  // Closes the listener and every connection, lets running handlers finish, and joins the
  // threads. Idempotent. From inside a handler it only begins the stop; the joining then
  // happens in the destructor.
  void stop();

  // True once the server has ended: stopped, or in one_request mode its connection is done, or
  // accept_timeout_ms passed without a connection. wait_ms(-1) waits without a bound.
  bool ended() const;
  bool wait_ms(int timeout_ms) const;

 private:
  explicit HttpServer(std::shared_ptr<ServerCore> core);
  std::shared_ptr<ServerCore> impl_;
};

}  // namespace quillory::http
