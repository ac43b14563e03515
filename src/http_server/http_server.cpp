/*
 * Runs an HTTP server on one I/O thread, which accepts sockets and drives their connections, and a
 * pool of threads that runs the handlers. HttpServer::start binds the first port that works,
 * starts the threads and posts the first accept; each accepted socket becomes a Connection in the
 * core's list. The list and its pending and admitted counters have no lock, because they are
 * changed on the I/O thread. Stopping has two steps: begin_stop raises a flag and posts the
 * closing of connections, then join ends the pool before the I/O thread. The helpers for requests
 * and responses decide header lookup, keep-alive, file ownership and the default failure answers.
 */
#include "http_server/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <future>

#include "http_server/connection.h"
#include "http_server/request_head.h"
#include "http_server/server_core.h"
#include "support/files.h"
#include "support/log.h"

namespace quillory::http {

namespace {

using asio::ip::tcp;

// The length counts bytes of the text: "bad Content-Length" gives Content-Length 18. The answer
// announces close because a failure answer is never followed by another request on its connection.
Response plain(std::string_view status_line, std::string_view text) {
  return Response(make_head(status_line, {{"Content-Type", "text/plain; charset=utf-8"},
                                          {"Content-Length", std::to_string(text.size())},
                                          {"Connection", "close"}}),
                  std::string(text));
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

// Linux takes at most 15 characters and the closing null; a longer name would be refused whole, so
// it is cut.
void name_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Set once by each server thread at its start. The destructor and stop() compare it with their own
// core, since a thread that joined itself would never return.
thread_local const ServerCore* t_current_server = nullptr;

}  // namespace

SpooledBody::~SpooledBody() {
  if (fd >= 0) ::close(fd);
}

// Searched from the back, so the last of several headers with the same name wins. The view points
// into this request's headers and is valid only while they stay unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (equals_ci(it->name, name)) return std::string_view(it->value);
  return std::nullopt;
}

// HTTP/1.1 stays open unless told "close", HTTP/1.0 closes unless told "keep-alive", and any other
// version closes. This is only the client's side: start_write also asks the response and the
// options.
bool Request::wants_keep_alive() const {
  auto connection = header("connection");
  if (version == "HTTP/1.1") return !(connection && has_token(*connection, "close"));
  if (version == "HTTP/1.0") return connection && has_token(*connection, "keep-alive");
  return false;
}

Response::Response(std::string h, std::string b) : head(std::move(h)), body(std::move(b)) {}

// A Response owns its file descriptor. Moving an optional leaves the source engaged, so exchange
// empties it; otherwise both destructors would close the same descriptor.
Response::Response(Response&& other) noexcept
    : head(std::move(other.head)),
      body(std::move(other.body)),
      file(std::exchange(other.file, std::nullopt)),
      keep_alive(other.keep_alive) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten. finish_response relies on
    // this when it assigns an empty Response to let go of a file already sent.
    if (file && file->fd >= 0) ::close(file->fd);
    head = std::move(other.head);
    body = std::move(other.body);
    file = std::exchange(other.file, std::nullopt);
    keep_alive = other.keep_alive;
  }
  return *this;
}

Response::~Response() {
  if (file && file->fd >= 0) ::close(file->fd);
}

// Names and values are written unchanged, so they must hold no line breaks. The blank line is
// added even when there are no headers.
std::string make_head(std::string_view status_line,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Used when no on_failure hook is set. Only failures that a client can act on get a text;
// timeouts, broken reads and spool errors fall to the default.
Response default_failure_response(const RequestFailure& failure) {
  switch (failure.kind) {
    case FailureKind::HeadTooLarge:
      return plain("HTTP/1.1 431 Request Header Fields Too Large", "request head too large");
    case FailureKind::BadContentLength:
      return plain("HTTP/1.1 400 Bad Request", "bad Content-Length");
    case FailureKind::BodyTooLarge:
      return plain("HTTP/1.1 413 Content Too Large", "request body too large");
    case FailureKind::Busy:
      return plain("HTTP/1.1 503 Service Unavailable", "too many requests at once");
    default:
      return Response::close_connection();
  }
}

// ---------------------------------------------------------------------------------------------

void ServerCore::accept_next() {
  if (stopping || !acceptor.is_open()) return;
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (options.on_accept_error) options.on_accept_error(os_error_text(ec.value()));
      // A pause before the next try: out of descriptors, an accept fails at once again and again.
      accept_retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
      accept_retry.async_wait([this](const asio::error_code& wait) {
        if (!wait) accept_next();
      });
      return;
    }
    on_accept(std::move(socket));
    // With one_request the listener closes after the first accept. If on_accept already dropped
    // the socket, no connection is left to report its end, so the end is marked here; otherwise
    // on_connection_closed does it.
    if (options.one_request) {
      asio::error_code ignored;
      acceptor.close(ignored);
      accept_deadline.cancel();
      if (connections.empty()) mark_ended();
      return;
    }
    accept_next();
  });
}

void ServerCore::on_accept(tcp::socket socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // asio does not ask for it
  asio::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone before we looked
  socket.non_blocking(true, ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  accepted_any = true;

  // A full house of unfinished heads makes room by dropping the oldest.
  if (pending >= options.max_pending) {
    auto oldest = std::find_if(connections.begin(), connections.end(),
                               [](const std::shared_ptr<Connection>& c) { return c->evictable(); });
    if (oldest == connections.end()) return;  // all busy answering: this one goes
    // A copy of the pointer, because close() erases the list entry that the iterator refers to. It
    // also lowers pending: with a limit of 2, the count goes from 2 to 1 and back to 2 for the
    // newcomer.
    auto victim = *oldest;
    victim->close();
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connection->peer = Peer{remote.address().to_string(), remote.port(), is_loopback(remote.address())};
  connections.push_back(connection);
  // The position and the pending count must be set before the connection starts, since close()
  // erases by the one and lowers the other.
  connection->position = std::prev(connections.end());
  ++pending;
  connection->begin_head();
}

void ServerCore::on_connection_closed() {
  if (options.one_request && accepted_any && !acceptor.is_open() && connections.empty()) mark_ended();
}

void ServerCore::close_all() {
  asio::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  accept_deadline.cancel();
  // Each close() erases its connection from the list, so the loop walks a copy.
  auto all = connections;
  for (auto& connection : all) connection->close();
  mark_ended();
}

void ServerCore::begin_stop() {
  // May be called from any thread and repeatedly; only the first call posts the closing.
  if (stopping.exchange(true)) return;
  asio::post(io, [this] { close_all(); });
}

void ServerCore::join() {
  // Held for the whole join, so a second caller returns only after the first has finished. Must
  // not run on one of the server's own threads.
  std::lock_guard lock(join_mutex);
  if (joined) return;
  joined = true;
  // Running handlers finish; their answers meet a stopping server and are dropped.
  pool_guard.reset();
  // Jobs still queued are not started. The pool ends before the I/O thread so that nothing is
  // posted from it once the loop has stopped.
  pool.stop();
  for (auto& t : pool_threads)
    if (t.joinable()) t.join();
  if (io_thread.joinable()) {
    std::promise<void> closed;
    asio::post(io, [this, &closed] {
      close_all();
      closed.set_value();
    });
    // The wait also keeps the promise alive, which the posted job holds by reference.
    closed.get_future().wait();
    io.stop();
    io_thread.join();
  }
  // Cancelled operations still queued meet closed connections and end.
  io.restart();
  // A stopped context runs nothing until restarted; this one poll lets the leftover callbacks run
  // and release the connections they hold.
  io.poll();
  mark_ended();
}

void ServerCore::mark_ended() {
  std::lock_guard lock(end_mutex);
  ended = true;
  end_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<HttpServer>> HttpServer::start(Options options, Handler handler) {
  if (!handler) return fail("no request handler");
  auto impl = std::make_shared<ServerCore>(std::move(options), std::move(handler));
  Options& o = impl->options;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(o.address, ec);
  if (ec) return fail(fmt::format("invalid listening address {}", o.address));
  std::string last_error = "no port to try";
  for (uint16_t port : o.ports) {
    tcp::acceptor acceptor(impl->io);
    const tcp::endpoint endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
    // A program started later, or this one restarted in place, must not hold our port.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Quick restarts on a fixed port: connections of the last run may linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (!ec) {
      // Read back from the socket, because port 0 lets the system choose the number.
      impl->port = bound.port();
      impl->acceptor = std::move(acceptor);
      break;
    }
    last_error = ec.message();
    if (o.on_bind_failure) o.on_bind_failure(port, last_error);
  }
  if (!impl->acceptor.is_open())
    return fail(
        fmt::format("cannot listen on {} (ports {}): {}", o.address, fmt::join(o.ports, ", "), last_error));

  try {
    ServerCore* raw = impl.get();
    impl->io_thread = std::thread([raw] {
      name_thread(raw->options.name);
      t_current_server = raw;
      raw->io.run();
    });
    const int threads = std::max(1, o.handler_threads);
    for (int i = 0; i < threads; ++i)
      impl->pool_threads.emplace_back([raw] {
        // Cut to 13 so that the suffix survives the limit of 15: "quillory-server" becomes
        // "quillory-serv-h".
        name_thread(raw->options.name.substr(0, 13) + "-h");
        t_current_server = raw;
        raw->pool.run();
      });
  } catch (const std::exception& e) {
    // Some threads may already be running; they must be joined before the core goes away.
    impl->join();
    return fail(fmt::format("cannot start the {} server threads: {}", o.name, e.what()));
  }
  asio::post(impl->io, [raw = impl.get()] {
    if (raw->options.accept_timeout_ms > 0) {
      raw->accept_deadline.expires_after(std::chrono::milliseconds(raw->options.accept_timeout_ms));
      raw->accept_deadline.async_wait([raw](const asio::error_code& ec) {
        // The deadline concerns the first connection only; once one was accepted it does nothing.
        if (ec || raw->accepted_any || raw->stopping) return;
        asio::error_code ignored;
        raw->acceptor.close(ignored);
        raw->mark_ended();
      });
    }
    raw->accept_next();
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::shared_ptr<ServerCore> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->begin_stop();
  // The detached thread holds a share of the core, which therefore outlives this object until the
  // join is done.
  if (t_current_server == impl_.get()) {
    // Ending itself from one of its own threads: another thread does the joining.
    std::thread([impl = impl_] { impl->join(); }).detach();
    return;
  }
  impl_->join();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

const std::string& HttpServer::address() const {
  return impl_->options.address;
}

void HttpServer::stop() {
  impl_->begin_stop();
  // On a server thread this only begins the stop; the joining is left to a later call or the
  // destructor.
  if (t_current_server != impl_.get()) impl_->join();
}

bool HttpServer::ended() const {
  std::lock_guard lock(impl_->end_mutex);
  return impl_->ended;
}

// Negative waits without limit, zero only looks. True means that serving has ended, not that the
// threads are joined.
bool HttpServer::wait_ms(int timeout_ms) const {
  std::unique_lock lock(impl_->end_mutex);
  if (timeout_ms < 0) {
    impl_->end_cv.wait(lock, [this] { return impl_->ended; });
    return true;
  }
  return impl_->end_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return impl_->ended; });
}

}  // namespace quillory::http
