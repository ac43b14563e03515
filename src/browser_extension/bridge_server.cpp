/*
 * Runs the loopback HTTP server through which the browser extension talks to the desktop. A
 * request first passes the admission checks on its head; then its body is parsed, its extension id
 * compared with the Origin, and the message handed to the routes, whose answer is written out as
 * raw response bytes. Failures inside the HTTP server are turned into JSON errors or a closed
 * connection. Starting loads the pairing config into the shared state before the port opens, and a
 * background thread removes expired uploads until the bridge is stopped.
 */
#include "browser_extension/bridge_server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "browser_extension/bridge_routes.h"
#include "browser_extension/image_drags.h"
#include "browser_extension/pairing.h"
#include "http_server/http_server.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::browser_extension {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 503:
      return "Service Unavailable";
    // Other codes keep their number but get this phrase, so a newly used status needs its own
    // case.
    default:
      return "Internal Server Error";
  }
}

http::Response reply(int status, const std::optional<std::string>& origin, const SortedJson& body) {
  return http::Response(bridge_response_bytes(status, origin, body));
}

http::Response error_reply(int status, std::string code,
                           const std::optional<std::string>& origin = std::nullopt) {
  return reply(status, origin, bridge_error(status, std::move(code)).body);
}

// The extension id of a valid Origin ("chrome-extension://" and 32 letters a to p).
std::optional<std::string> origin_extension_id(std::optional<std::string_view> origin) {
  if (!origin || !origin->starts_with(kOriginPrefix)) return std::nullopt;
  std::string_view id = origin->substr(kOriginPrefix.size());
  // The rest must be the id alone: a trailing "/" makes 33 characters and is refused.
  if (!is_chrome_extension_id(id)) return std::nullopt;
  return std::string(id);
}

// The integer reader's words for a Content-Length value that is not a plain unsigned number.
std::string content_length_error(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  // Reached only with nothing but digits. The caller has already seen the value fail to read, so
  // overflow is the one cause left.
  return "number too large to fit in target type";
}

bool plain_length(std::string_view value) {
  // std::from_chars takes no leading "+", so a single one is removed first: "+5" passes, "++5"
  // doesn't.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return false;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must be used up; "12a" stops at the "a" and fails.
  return ec == std::errc() && end == value.data() + value.size();
}

http::Response failure_reply(const http::RequestFailure& failure) {
  using K = http::FailureKind;
  // The head's encoding is checked before its Content-Length.
  if ((failure.kind == K::BadContentLength || failure.kind == K::BodyTooLarge) &&
      !failure.request.head.empty()) {
    if (std::string bad = utf8_error(failure.request.head); !bad.empty()) return error_reply(400, bad);
  }
  switch (failure.kind) {
    case K::HeadTooLarge:
    case K::BodyTooLarge:
      return error_reply(400, "request_too_large");
    case K::ClosedBeforeHead:
    case K::ClosedInBody:
      return error_reply(400, "incomplete_request");
    case K::HeadTimeout:
    case K::BodyTimeout:
    case K::IdleTimeout:
      // The three timeouts share the system's text for EAGAIN, the error a socket read gives when
      // its time runs out.
      return error_reply(400, os_error_text(EAGAIN));
    case K::ReadFailed:
      return error_reply(400, failure.detail);
    case K::Busy:
      return error_reply(503, "bridge_busy");
    case K::SpoolFailed:  // the bridge keeps its bodies in memory
      break;
    case K::BadContentLength: {
      for (const auto& h : failure.request.headers) {
        if (to_lower_ascii(h.name) != "content-length") continue;
        // The first unreadable value decides the text, even when other Content-Length headers are
        // fine.
        if (!plain_length(h.value)) return error_reply(400, content_length_error(h.value));
      }
      // Every value reads as a number, but they differ: the body could be framed two ways.
      return error_reply(400, "conflicting_content_length");
    }
  }
  return http::Response::close_connection();
}

// The checks that need only the head, in their fixed order; none of them needs the body, so a
// refused request never takes one of the connection places.
std::optional<http::Response> admit(const http::Request& request, uint16_t port) {
  // A peer from outside the machine gets no answer at all, only a closed connection.
  if (!request.peer.loopback) return http::Response::close_connection();
  if (std::string bad = utf8_error(request.head); !bad.empty()) return error_reply(400, bad);
  auto host = request.header("host");
  // The match is exact, port included, so "localhost" with the right port is refused too.
  if (!host || *host != fmt::format("127.0.0.1:{}", port)) return error_reply(403, "loopback_host_required");
  auto origin = request.header("origin");
  auto id = origin_extension_id(origin);
  if (!id) return error_reply(403, "extension_origin_required");
  const std::string origin_text(*origin);
  // Preflights must be answered before the next check: a browser names the custom header in a
  // preflight but doesn't send its value, so the id comparison would always fail.
  if (request.method == "OPTIONS") return reply(204, origin_text, SortedJson());
  auto header_id = request.header(kExtensionIdHeader);
  if (!header_id || *header_id != *id) return error_reply(403, "extension_id_mismatch");
  auto type = request.header("content-type");
  // Only the start is compared, so "application/json; charset=utf-8" passes.
  if (request.method != "POST" || !type || !starts_with_ci(*type, "application/json"))
    return error_reply(405, "json_post_required", origin_text);
  return std::nullopt;
}

http::Response handle(const http::Request& request, BridgeContext& context) {
  // Both dereferences rely on `admit` having accepted this request, which proves that the Origin
  // is present and holds a valid id. Calling this without that check would be undefined behaviour.
  const std::string origin(*request.header("origin"));
  const std::string id = *origin_extension_id(origin);
  auto message = parse_bridge_message(request.body);
  if (!message) return error_reply(400, message.error().text(), origin);
  // The id in the body must equal the one in the Origin, so a message can't speak for another
  // extension.
  if (message->extension_id != id || !is_chrome_extension_id(message->extension_id))
    return error_reply(403, "extension_id_mismatch", origin);
  BridgeReply answer = handle_bridge_request(request.target, *message, context);
  return reply(answer.status, origin, answer.body);
}

// Drops what expired (a large upload left behind holds up to 16 MiB) without waiting for the next
// request, and hands the freed memory back.
class Sweeper {
 public:
  Sweeper(BrowserExtensionManagerState& state, int interval_ms)
      : thread_([this, &state, interval_ms] { run(state, interval_ms); }) {}
  ~Sweeper() {
    {
      // Set under the mutex so that the change can't fall between the thread's test of `stop_` and
      // its going to sleep, where the wake-up would be lost.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // Waits for a sweep in progress, which needs the runtime mutex. Destroying the sweeper while
    // holding that mutex would therefore deadlock.
    thread_.join();
  }

 private:
  void run(BrowserExtensionManagerState& state, int interval_ms) {
    std::unique_lock lock(mutex_);
    // The wait returns the value of `stop_`: false after a full interval, which runs a sweep, and
    // true on shutdown, which ends the loop.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stop_; })) {
      bool freed = false;
      {
        std::lock_guard runtime_lock(state.runtime.mutex);
        BridgeRuntime& runtime = state.runtime.value;
        // Uploads and the pending drag are counted before and after, since a lower count is the
        // sign that something was dropped.
        const size_t held = runtime.chunk_uploads.size() + (runtime.pending_drag ? 1 : 0);
        prune_bridge_state(runtime, unix_now_secs());
        freed = runtime.chunk_uploads.size() + (runtime.pending_drag ? 1 : 0) < held;
      }
      // Called after the runtime mutex is released, so requests don't wait for it, and only when a
      // sweep freed something.
      if (freed) ::malloc_trim(0);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Declared last because the thread starts during construction and uses the three members above
  // at once.
  std::thread thread_;
};

struct RunningBridge : BridgeServerHandle {
  // The server's handler keeps a plain pointer to this context, so it must outlive the server.
  // Members are destroyed in reverse order, which puts it last.
  std::unique_ptr<BridgeContext> context;
  std::unique_ptr<http::HttpServer> server;
  std::unique_ptr<Sweeper> sweeper;
  uint16_t port() const override { return server ? server->port() : 0; }
  ~RunningBridge() override {
    // The sweeper is joined first, then the server stopped, both while the context still exists.
    sweeper.reset();
    if (server) server->stop();
  }
};

size_t utf8_width(unsigned char first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  // Covers bytes that can't start a character: continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1,
  // which only begin overlong forms, and 0xF5 upwards, beyond U+10FFFF.
  return 0;
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

bool is_chrome_extension_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (c < 'a' || c > 'p') return false;
  return true;
}

std::string bridge_response_bytes(int status, const std::optional<std::string>& origin,
                                  const SortedJson& body) {
  // A 204 answer may carry no body. For the rest, `replace` turns invalid UTF-8 into a replacement
  // character, where the default handler would throw.
  const std::string payload =
      status == 204 ? std::string() : body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  std::string cors;
  if (origin) {
    // The origin is echoed back, so the answer differs by caller; `Vary: Origin` keeps a cache
    // from giving one origin's answer to another.
    cors = fmt::format(
        "Access-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, X-Glimra-Extension-Id\r\n"
        "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n",
        *origin);
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n{}Connection: close\r\n\r\n",
      status, reason_phrase(status), payload.size(), cors);
  out += payload;
  return out;
}

// Returns an empty text for valid input, otherwise a description of the first fault. "Incomplete"
// means that the input ends inside a character that was valid so far: the bytes 61 E2 82 are
// incomplete from index 1, while 61 FF is an invalid sequence of 1 byte there.
std::string utf8_error(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char first = at(i);
    const size_t width = utf8_width(first);
    if (width == 1) {
      ++i;
      continue;
    }
    auto invalid = [&](size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    const std::string incomplete = fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete;
    const unsigned char second = at(i + 1);
    if (width == 2) {
      if (!continuation(second)) return invalid(1);
      i += 2;
      continue;
    }
    bool second_ok = false;
    // Some first bytes narrow the second. After E0 and F0 the low values would be overlong forms,
    // after ED the high ones are surrogates, and after F4 they pass U+10FFFF.
    if (width == 3) {
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && continuation(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && first <= 0xEF && continuation(second));
    } else {
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && continuation(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return invalid(1);
    if (i + 2 >= n) return incomplete;
    // The reported length counts the bytes that fitted before the bad one: 2 here, 3 for a bad
    // fourth byte.
    if (!continuation(at(i + 2))) return invalid(2);
    if (width == 4) {
      if (i + 3 >= n) return incomplete;
      if (!continuation(at(i + 3))) return invalid(3);
    }
    i += width;
  }
  return {};
}

Status start_bridge(BrowserExtensionManagerState& state, shell::Shell* shell,
                    const std::filesystem::path& config_path, BridgeServerOptions options) {
  {
    std::lock_guard lock(state.server.mutex);
    // Starting a bridge that already runs succeeds and changes nothing; the new options are
    // ignored.
    if (state.server.value) return {};
  }
  // The config must be in the shared state before the server starts, because a request may arrive
  // as soon as the port is open and would find no pairing data.
  QY_TRY(loaded, load_or_create_pairing_config(config_path));
  {
    std::lock_guard lock(state.pairing_config.mutex);
    state.pairing_config.value = std::move(loaded.config);
  }
  {
    std::lock_guard lock(state.pairing_config_path.mutex);
    state.pairing_config_path.value = config_path;
  }
  {
    std::lock_guard lock(state.runtime.mutex);
    state.runtime.value.pairing_notice = loaded.notice;
  }

  std::vector<uint16_t> ports = options.ports;
  if (ports.empty())
    for (uint16_t p = kFirstBridgePort; p <= kLastBridgePort; ++p) ports.push_back(p);

  auto running = std::make_unique<RunningBridge>();
  running->context = std::make_unique<BridgeContext>(BridgeContext{state, shell});
  // Stays valid when `running` is moved into the state below, since the context has its own heap
  // allocation.
  BridgeContext* context = running->context.get();

  http::Options o;
  o.address = "127.0.0.1";
  o.ports = ports;
  o.name = "browser-extension-bridge";
  o.head_timeout_ms = options.head_timeout_ms;
  o.body_timeout_ms = options.body_timeout_ms;
  o.write_timeout_ms = options.write_timeout_ms;
  o.max_head_bytes = kMaxHeadBytes;
  o.max_body_bytes = kMaxBodyBytes;
  o.max_connections = options.max_connections;
  o.max_pending = options.max_pending;
  o.place_after_body = true;
  o.handler_threads = 4;
  // The port is known once bound; the admission check reads it from the request.
  o.admit = [](const http::Request& request) { return admit(request, request.local_port); };
  o.on_failure = failure_reply;
  auto server = http::HttpServer::start(
      std::move(o), [context](const http::Request& request) { return handle(request, *context); });
  if (!server) {
    const std::string text =
        fmt::format("无法在 127.0.0.1:{}-{} 启动浏览器扩展 bridge", ports.front(), ports.back());
    // The exact cause goes only to the log; the caller and the shared state get the text with the
    // port range.
    log_info("browser-extension", "{}", server.error());
    std::lock_guard lock(state.runtime.mutex);
    state.runtime.value.bridge_error = text;
    return fail(text);
  }
  running->server = std::move(*server);
  // Created only once the server runs, so a failed start leaves no thread behind.
  running->sweeper = std::make_unique<Sweeper>(state, options.sweep_interval_ms);
  {
    std::lock_guard lock(state.runtime.mutex);
    state.runtime.value.bridge_port = running->server->port();
    // Clears the error of an earlier failed start, which would otherwise still be shown beside a
    // working port.
    state.runtime.value.bridge_error.reset();
  }
  log_info("browser-extension", "bridge listening on 127.0.0.1:{}", running->server->port());
  std::lock_guard lock(state.server.mutex);
  state.server.value = std::move(running);
  return {};
}

Status start_bridge(BrowserExtensionManagerState& state, shell::Shell* shell) {
  {
    // Checked here as well, so a running bridge needs no config directory to be found.
    std::lock_guard lock(state.server.mutex);
    if (state.server.value) return {};
  }
  QY_TRY(dir, app_config_dir());
  return start_bridge(state, shell, dir / kPairingFileName);
}

void stop_bridge(BrowserExtensionManagerState& state) {
  std::unique_ptr<BridgeServerHandle> running;
  {
    std::lock_guard lock(state.server.mutex);
    // Moving the handle out empties the slot: a second stop finds nothing to do, and a later start
    // isn't taken for a repeat.
    running = std::move(state.server.value);
  }
  running.reset();  // stops and joins outside the lock
}

}  // namespace quillory::browser_extension
