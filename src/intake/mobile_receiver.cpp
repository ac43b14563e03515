/*
 * Runs the HTTP side of the phone receiver and turns each outcome into a short JSON reply. A
 * request passes admit() when its head is in, which answers preflights and refuses bad methods,
 * tokens and sizes; tap_for() may then attach a signature calculation to the incoming body, and
 * handle() gives the finished request to the item code. Requests that break off before that go to
 * failure(). The server's callbacks share one Impl, which therefore has to outlive the server's
 * threads. At application start the token comes first, then the port, then the event that tells
 * the pages.
 */
#include "intake/mobile_receiver.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "http_server/http_server.h"
#include "intake/mobile_inbox.h"
#include "intake/mobile_pairing.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::intake {

namespace {

constexpr std::string_view kTag = "mobile";
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kNoContent = "204 No Content";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kTooLarge = "413 Content Too Large";
constexpr std::string_view kServerError = "500 Internal Server Error";
constexpr std::string_view kUnavailable = "503 Service Unavailable";

std::string success_body(std::string_view message) {
  // fmt reads doubled braces as single ones, so "saved" gives {"ok":true,"message":"saved"}.
  return fmt::format(R"({{"ok":true,"message":"{}"}})", json_escape_reply_text(message));
}

std::string error_body(std::string_view error) {
  return fmt::format(R"({{"ok":false,"error":"{}"}})", json_escape_reply_text(error));
}

// The whole reply goes out as one block, as the core writes it.
http::Response reply(std::string_view status, std::string_view body) {
  return http::Response(mobile_reply(status, body));
}

http::Response error_reply(std::string_view status, std::string_view error) {
  return reply(status, error_body(error));
}

// Only a to z change, so the result does not depend on the locale.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The query of the request target: the text after its first "?".
FieldMap query_of(const http::Request& r) {
  // An empty target becomes "/", which has no query and so gives an empty map.
  const std::string target = sanitize_utf8(r.target.empty() ? "/" : r.target);
  size_t q = target.find('?');
  return q == std::string::npos ? FieldMap{} : parse_query_string(std::string_view(target).substr(q + 1));
}

HeaderMap headers_of(const http::Request& r) {
  HeaderMap map;
  for (const auto& h : r.headers) {
    // Names are lower-cased so that lookups such as "content-type" work however the peer wrote
    // them. A repeated header keeps its last value.
    std::string name = to_lower_ascii(trim(sanitize_utf8(h.name)));
    if (name.empty()) continue;
    map[std::move(name)] = std::string(trim(sanitize_utf8(h.value)));
  }
  return map;
}

// As the core reads it for this server: digits with an optional "+", anything else 0.
uint64_t content_length_of(const http::Request& r) {
  auto value = r.header("content-length");
  if (!value) return 0;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t n = 0;
  // For an unsigned type from_chars takes no sign and reports overflow through ec; comparing end
  // refuses trailing text. So "+42" gives 42, while "42x" and "-1" give 0.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

bool is_paired_method(const std::string& method) {
  return method == "GET" || method == "POST" || method == "PUT";
}

// A raw file's signature, worked out while its bytes arrive: no second pass over the file.
class SignatureTap : public http::BodyTap {
 public:
  // The size is needed before the first byte arrives, so tap_for() passes the announced
  // Content-Length and not a count of received bytes.
  SignatureTap(std::string kind, uint64_t size) : signature_(std::move(kind), size) {}
  void take(std::string_view bytes) override { signature_.take(bytes); }
  const MobileFileSignature& signature() const { return signature_; }

 private:
  MobileFileSignature signature_;
};

// For a body that will be stored whole as one file (the raw form): the tap with its kind.
std::shared_ptr<http::BodyTap> tap_for(const http::Request& r) {
  const std::string method = upper_ascii(r.method);
  // Null means no tap; handle() then passes the body on without a known signature.
  if (method != "POST" && method != "PUT") return nullptr;
  const HeaderMap headers = headers_of(r);
  auto type = headers.find("content-type");
  const std::string lower = type == headers.end() ? std::string() : to_lower_ascii(type->second);
  if (mobile_body_read_in_memory(lower) || lower.find("multipart/form-data") != std::string::npos)
    return nullptr;
  const FieldMap query = query_of(r);
  std::optional<std::string> name;
  // The query's "name" wins over "filename", and both win over the X-File-Name header:
  // "?name=a.jpg&filename=b.png" gives a.jpg.
  for (const char* key : {"name", "filename"}) {
    if (auto it = query.find(key); it != query.end() && !name) name = it->second;
  }
  if (auto it = headers.find("x-file-name"); !name && it != headers.end()) name = it->second;
  // A generated name's extension follows the type alone, so its kind does too.
  const std::string kind = mobile_kind_from_mime(lower, name ? *name : mobile_file_name(lower, 0));
  return std::make_shared<SignatureTap>(kind, content_length_of(r));
}

}  // namespace

std::string json_escape_reply_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough: the four escaped characters are ASCII, and no byte of a longer
  // UTF-8 sequence falls in that range. The single pass also keeps the added backslashes from
  // being escaped again.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string mobile_reply(std::string_view status, std::string_view body) {
  std::string_view type = "application/json; charset=utf-8";
  // The type is chosen by comparing the status text, so callers have to pass the constants above
  // exactly; any other text gets the default type.
  if (status == kBadRequest) type = "application/json";
  if (status == kNoContent) type = "text/plain";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET,POST,PUT,OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-File-Name, X-Requested-With\r\nConnection: "
      "close\r\n\r\n{}",
      status, type, body.size(), body);
}

// The server's callbacks hold a raw pointer to this object, so it must stay at one address and
// exist until the server has stopped.
struct MobileReceiver::Impl {
  MobileReceiverOptions options;
  MobileItemsContext items;
  std::unique_ptr<http::HttpServer> server;

  // On the server's I/O thread, once the head is in: nothing of the body has been read yet.
  std::optional<http::Response> admit(const http::Request& r) const {
    const std::string method = upper_ascii(r.method);
    // A CORS preflight is answered without a token check; the reply is only the fixed headers and
    // an empty body.
    if (method == "OPTIONS") return reply(kNoContent, "");
    if (!is_paired_method(method))
      return error_reply(kServerError, fmt::format("unsupported method: {}", sanitize_utf8(r.method)));
    const FieldMap query = query_of(r);
    auto token = query.find("token");
    if (token == query.end() || !mobile_token_matches(token->second))
      return error_reply(kForbidden, "invalid pairing token");
    // The size is judged after the token, so a peer without the token gets 403 whatever length it
    // announces.
    const uint64_t length = content_length_of(r);
    if (length > options.limits.max_body_bytes) return error_reply(kTooLarge, kBodyTooLarge);
    // Bodies that are read into memory have a lower cap of their own, chosen by content type. GET
    // is held to the general cap alone.
    if (method != "GET") {
      const HeaderMap headers = headers_of(r);
      auto type = headers.find("content-type");
      const std::string lower = type == headers.end() ? std::string() : to_lower_ascii(type->second);
      if (mobile_body_read_in_memory(lower) && length > options.limits.max_memory_body_bytes)
        return error_reply(kTooLarge, kBodyTooLarge);
    }
    // No reply here means that the request may go on to its body.
    return std::nullopt;
  }

  // On a handler thread, with the whole body.
  http::Response handle(const http::Request& r) const {
    const std::string method = upper_ascii(r.method);
    const FieldMap query = query_of(r);
    // Sent before the work starts, so the pages hear of the phone even when the request then
    // fails.
    if (options.shell) options.shell->emit(kMobileConnected, Json(nullptr));
    Result<std::string> outcome = fail("unsupported method");
    if (method == "GET") {
      outcome = handle_mobile_get(items, query);
    } else {
      // The body is in body_file when the server spooled it and in r.body otherwise; the upload
      // code sees one ByteSource for both.
      ByteSource body = r.body_file ? ByteSource::file(r.body_file->fd, r.body_file->size, r.body_file)
                                    : ByteSource::memory(r.body);
      // The cast gives null when tap_for() made no tap, and finish() may give nothing; in both
      // cases the upload goes on without a known signature.
      if (auto* tap = dynamic_cast<const SignatureTap*>(r.body_tap.get()))
        if (auto signature = tap->signature().finish())
          body.set_known_signature(tap->signature().kind(), *signature);
      outcome = handle_mobile_upload(items, headers_of(r), query, body);
    }
    if (outcome) return reply(kOk, success_body(*outcome));
    // The only refusal of the peer's input is a body over the limit.
    if (outcome.error().code() == ErrorCode::InvalidArguments) return error_reply(kTooLarge, outcome.error().text());
    return error_reply(kServerError, outcome.error().text());
  }

  // Static because it needs no receiver state. The peer's own broken or stalled requests give 400,
  // apart from the size limit with 413; too many connections give 503 and a failed spool 500.
  static http::Response failure(const http::RequestFailure& f) {
    using K = http::FailureKind;
    switch (f.kind) {
      case K::ClosedBeforeHead:
        return error_reply(kBadRequest, "empty request");
      case K::HeadTooLarge:
        return error_reply(kBadRequest, "request headers too large");
      case K::ReadFailed:
        // An error number of 0 names no system error, so EIO supplies the text.
        return error_reply(kBadRequest, os_error_text(f.error_number ? f.error_number : EIO));
      // The three timeouts share the text of EAGAIN, the error a socket read reports when its time
      // runs out.
      case K::HeadTimeout:
      case K::BodyTimeout:
      case K::IdleTimeout:
        return error_reply(kBadRequest, os_error_text(EAGAIN));
      // A body cut short is refused: a part of a file is not the file.
      case K::ClosedInBody:
        return error_reply(kBadRequest, "request body incomplete");
      case K::BadContentLength:
        return error_reply(kBadRequest, "bad Content-Length");
      case K::BodyTooLarge:
        return error_reply(kTooLarge, kBodyTooLarge);
      case K::Busy:
        return error_reply(kUnavailable, "too many connections");
      case K::SpoolFailed:
        return error_reply(kServerError, os_error_text(f.error_number ? f.error_number : EIO));
    }
    // Reached only by a kind the switch does not list: the connection closes without a reply.
    return http::Response::close_connection();
  }
};

MobileReceiver::MobileReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The body runs before impl_ is destroyed, so the requests still using Impl have finished by the
// time it goes.
MobileReceiver::~MobileReceiver() {
  stop();
}

uint16_t MobileReceiver::port() const {
  return impl_->server ? impl_->server->port() : 0;
}

void MobileReceiver::stop() {
  if (impl_->server) impl_->server->stop();
}

Result<std::unique_ptr<MobileReceiver>> MobileReceiver::start(MobileReceiverOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Taken after the move, so it names the stored options and not the emptied parameter.
  const MobileReceiverOptions& o = impl->options;
  impl->items = MobileItemsContext{o.data_dir, o.shell, o.signatures};

  http::Options http;
  http.address = o.address;
  http.ports = o.ports;
  http.name = "mobile-receiver";
  // The head may hold exactly max_head_bytes before its blank line.
  http.max_head_bytes = o.limits.max_head_bytes + 4;
  // The size is judged by admit(), after the token.
  http.max_body_bytes = UINT64_MAX;
  http.lenient_content_length = true;
  http.spool_dir = (o.data_dir / kMobileUploadsFolder).string();
  // 262144 bytes; a body above this goes to a file in spool_dir, where handle() finds it through
  // body_file.
  http.spool_above_bytes = 256 * 1024;
  http.head_timeout_ms = o.limits.request_timeout_ms;
  http.body_timeout_ms = 0;
  http.request_timeout_ms = 0;
  http.idle_timeout_ms = o.limits.idle_timeout_ms;
  http.write_timeout_ms = o.limits.send_timeout_ms;
  http.max_connections = o.limits.max_connections;
  http.max_pending = o.limits.max_pending;
  http.handler_threads = o.limits.handler_threads;
  // The callback gets its own copy of the address and so holds no reference into the options.
  const std::string address = o.address;
  http.on_bind_failure = [address](uint16_t port, const std::string& error) {
    log_info(kTag, "mobile server bind {}:{} failed: {}", address, port, error);
  };
  http.on_accept_error = [](const std::string& error) {
    log_info(kTag, "mobile server accept error: {}", error);
  };
  // Moving the unique_ptr later leaves the object where it is, so this pointer stays valid in the
  // callbacks.
  Impl* raw = impl.get();
  http.admit = [raw](const http::Request& r) { return raw->admit(r); };
  http.on_failure = &Impl::failure;
  http.tap_body = &tap_for;
  // Requests can arrive as soon as the server is up, so options and items are filled before this
  // call. Only impl->server is set afterwards, and none of the callbacks reads it.
  QY_TRY(server,
         http::HttpServer::start(std::move(http), [raw](const http::Request& r) { return raw->handle(r); }));
  impl->server = std::move(server);
  // make_unique could not reach the private constructor.
  return std::unique_ptr<MobileReceiver>(new MobileReceiver(std::move(impl)));
}

std::unique_ptr<MobileReceiver> run_mobile_pairing_server(const std::filesystem::path& data_dir,
                                                          shell::Shell& shell) {
  MobileReceiverOptions options;
  if (const char* address = std::getenv(kMobileBindAddressEnv); address && *address)
    options.address = address;
  options.data_dir = data_dir;
  options.shell = &shell;
  // Made before a port is bound, so a failed random source leaves no listener behind that would
  // have to refuse every phone.
  auto token = mobile_pairing_token();
  if (!token) {
    log_info(kTag, "mobile server failed: {}", token.error());
    return nullptr;
  }
  // The options are copied in, not moved, because the address is still needed for the log line
  // below.
  auto started = MobileReceiver::start(options);
  if (!started) {
    log_info(kTag, "mobile server failed: no available port");
    return nullptr;
  }
  std::unique_ptr<MobileReceiver> receiver = std::move(*started);
  // Stored before the event goes out, so a page that reacts with get_mobile_pair_url gets the
  // bound port and not the default 1420.
  mobile_server_port().store(receiver->port());
  auto ip = lan_ip_address();
  const std::string payload = ip ? mobile_pair_url(*ip, receiver->port(), *token) : std::string();
  shell.emit(kMobileServerReady, Json(payload));
  log_info(kTag, "mobile server listening on {}:{}", options.address, receiver->port());
  return receiver;
}

void MobileReceiverService::register_commands(CommandTable& table) const {
  register_mobile_pairing_commands(table);
  register_mobile_inbox_commands(table);
}

// Reports success on each path. Without a shell, or when no receiver could start, receiver_ stays
// null and stop() copes with that.
Status MobileReceiverService::start(AppContext& app) {
  if (!app.shell) return {};  // nothing to tell the pages with
  receiver_ = run_mobile_pairing_server(app.data_dir, *app.shell);
  return {};
}

void MobileReceiverService::stop() {
  if (receiver_) receiver_->stop();
  receiver_.reset();
  // Back to 0, so mobile_pair_port() gives the default again instead of a port that is closed.
  mobile_server_port().store(0);
}

}  // namespace quillory::intake
