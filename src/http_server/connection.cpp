#include "http_server/connection.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>

#include "support/log.h"

namespace quillory::http {

namespace {

using asio::ip::tcp;

constexpr uint64_t kSendfileStep = 1 << 20;
constexpr uint64_t kSendfileTurn = 4ull << 20;  // then other connections get their turn

// An unnamed file in `dir` (created when missing); when the file system has no unnamed files,
// a named one removed at once. The errno of the failure otherwise.
std::expected<int, int> open_spool_file(const std::string& dir) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOENT && attempt == 0) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(ec.value());
      continue;
    }
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::unexpected(err);
    std::string name = (std::filesystem::path(dir) / ".spool-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    ::unlink(name.c_str());
    return fd;
  }
  return std::unexpected(ENOENT);
}

// 0 on success, else the errno of the failed write.
int pwrite_all(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

// ---- deadlines and reads ---------------------------------------------------------------------

template <class F>
void Connection::arm_at(Clock::time_point when, F on_expiry) {
  uint64_t seq = ++deadline_seq;
  timer.expires_at(when);
  timer.async_wait([self = shared_from_this(), seq, on_expiry](const asio::error_code& ec) {
    if (ec || seq != self->deadline_seq || self->phase == Phase::Closed) return;
    on_expiry(*self);
  });
}

template <class F>
void Connection::arm(int ms, F on_expiry) {
  if (ms <= 0) return disarm();
  arm_at(Clock::now() + std::chrono::milliseconds(ms), on_expiry);
}

void Connection::set_phase_deadline(int phase_ms, FailureKind kind) {
  phase_deadline.reset();
  phase_timeout = kind;
  if (phase_ms > 0) phase_deadline = Clock::now() + std::chrono::milliseconds(phase_ms);
  if (options().request_timeout_ms > 0) {
    auto whole = request_start + std::chrono::milliseconds(options().request_timeout_ms);
    if (!phase_deadline || whole < *phase_deadline) phase_deadline = whole;
  }
  arm_read_deadline();
}

void Connection::arm_read_deadline(bool idle_too) {
  std::optional<Clock::time_point> when = phase_deadline;
  FailureKind kind = phase_timeout;
  if (idle_too && options().idle_timeout_ms > 0) {
    auto idle = Clock::now() + std::chrono::milliseconds(options().idle_timeout_ms);
    if (!when || idle < *when) {
      when = idle;
      kind = FailureKind::IdleTimeout;
    }
  }
  if (!when) return disarm();
  arm_at(*when, [kind](Connection& c) { c.fail(kind); });
}

void Connection::disarm() {
  ++deadline_seq;
  timer.cancel();
}

void Connection::read_more() {
  if (reading) return;
  reading = true;
  read_into_spool = phase == Phase::Body && spool.active();
  auto target = read_into_spool ? asio::buffer(spool.room().data(), spool.room().size()) : asio::buffer(scratch);
  socket.async_read_some(target, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
    self->reading = false;
    self->on_read(ec, n);
  });
}

void Connection::on_read(const asio::error_code& ec, size_t n) {
  if (phase == Phase::Closed || ec == asio::error::operation_aborted) return;
  if (ec) {
    const bool eof = ec == asio::error::eof;
    if (phase == Phase::Head)
      return eof ? fail(FailureKind::ClosedBeforeHead) : fail(FailureKind::ReadFailed, ec.message(), ec.value());
    if (phase == Phase::Body)
      return eof ? fail(FailureKind::ClosedInBody) : fail(FailureKind::ReadFailed, ec.message(), ec.value());
    if (phase == Phase::Lingering) return close();
    return;  // while answering, the write finds out for itself
  }
  if (phase == Phase::Lingering) return read_more();  // discarded
  if (phase != Phase::Head && phase != Phase::Body) return;
  if (options().idle_timeout_ms > 0) arm_read_deadline();
  if (phase == Phase::Body && spool.active()) {
    // Gathered into the piece, written by the pool once it is full; bytes beyond the body begin
    // the next request.
    if (!read_into_spool)
      return fail(FailureKind::SpoolFailed, std::strerror(EIO), EIO);  // never: body reads fill a piece
    if (auto piece = spool.received(n, buffer)) hand_off(std::move(*piece));
    return check_body();
  }
  buffer.append(scratch.data(), n);
  if (phase == Phase::Head) return read_head();
  if (phase == Phase::Body) return check_body();
}

// ---- head ------------------------------------------------------------------------------------

void Connection::begin_head() {
  phase = Phase::Head;
  request = Request{};
  request.peer = peer;
  request.local_port = server.port;
  head_size = 0;
  body_size = 0;
  scanned = 0;
  transfer_coded = false;
  spool.abandon();
  request_start = Clock::now();
  set_phase_deadline(options().head_timeout_ms, FailureKind::HeadTimeout);
  read_head();
}

void Connection::read_head() {
  HeadRules rules{options().max_head_bytes, options().max_body_bytes, options().lenient_content_length};
  HeadOutcome outcome = read_request_head(buffer, rules, scanned);
  if (outcome.state == HeadOutcome::State::Incomplete) {
    scanned = outcome.searched;
    return read_more();
  }
  ParsedHead& head = outcome.head;
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  request.version = std::move(head.version);
  request.headers = std::move(head.headers);
  request.head = std::move(head.raw);
  head_size = request.head.size();
  body_size = head.body_size;
  transfer_coded = head.transfer_coded;
  if (outcome.state == HeadOutcome::State::Refused) return fail(outcome.refusal);
  admit_request();
}

// ---- admit -----------------------------------------------------------------------------------

void Connection::admit_request() {
  if (options().admit) {
    std::optional<Response> refusal;
    try {
      refusal = options().admit(request);
    } catch (const std::exception& e) {
      log_info(options().name, "admission check failed: {}", e.what());
      refusal = Response::close_connection();
    }
    if (refusal) {
      disarm();
      return start_write(std::move(*refusal), false);
    }
  }
  if ((!options().place_after_body || spools()) && !take_place()) return;

  if (options().tap_body && body_size > 0) {
    try {
      request.body_tap = options().tap_body(request);
    } catch (const std::exception& e) {
      log_info(options().name, "body tap failed: {}", e.what());
    }
  }
  begin_body();
}

// ---- body ------------------------------------------------------------------------------------

bool Connection::take_place() {
  if (admitted) return true;
  if (server.admitted >= options().max_connections) {
    fail(FailureKind::Busy);
    return false;
  }
  admitted = true;
  --server.pending;
  ++server.admitted;
  return true;
}

bool Connection::spools() const {
  return !options().spool_dir.empty() && body_size > options().spool_above_bytes;
}

void Connection::begin_body() {
  phase = Phase::Body;
  set_phase_deadline(options().body_timeout_ms, FailureKind::BodyTimeout);
  if (spools() && !start_spool()) return;
  check_body();
}

bool Connection::start_spool() {
  auto fd = open_spool_file(options().spool_dir);
  if (!fd) {
    fail(FailureKind::SpoolFailed, std::strerror(fd.error()), fd.error());
    return false;
  }
  auto file = std::make_shared<SpooledBody>();
  file->fd = *fd;
  buffer.erase(0, head_size);  // the head is kept in request.head
  head_size = 0;
  // What came with the head (less than one read) starts the first piece.
  if (auto piece = spool.begin(std::move(file), body_size, buffer)) hand_off(std::move(*piece));
  return true;
}

// The filled piece to the pool: shown to the tap, then written at its place in the file. One
// job per piece, in order on the body's strand: the tap sees the pieces in order, and each piece
// costs one hand-over between threads.
void Connection::hand_off(BodySpool::Piece piece) {
  if (!body_strand) body_strand.emplace(asio::make_strand(server.pool.get_executor()));
  asio::post(*body_strand, [self = shared_from_this(), tap = request.body_tap, piece = std::move(piece)] {
    if (tap) tap->take(std::string_view(piece.data, piece.size));
    const int err = pwrite_all(piece.file->fd, piece.data, piece.size, piece.offset);
    asio::post(self->server.io, [self, index = piece.index, err] { self->piece_written(index, err); });
  });
  if (spool.waiting()) arm_read_deadline(false);  // waiting for our own writes is no silence of the peer
}

void Connection::piece_written(size_t index, int error) {
  const bool resumed = spool.written(index, error);
  if (phase != Phase::Body || !spool.active()) return;
  if (spool.write_error() != 0)
    return fail(FailureKind::SpoolFailed, std::strerror(spool.write_error()), spool.write_error());
  if (resumed) arm_read_deadline();
  check_body();
}

void Connection::check_body() {
  if (spool.active()) {
    if (!spool.all_received()) {
      if (spool.can_read()) read_more();
      return;
    }
    if (!spool.done()) return;  // piece_written comes back here
    request.body_file = spool.finish();
  } else {
    if (buffer.size() - head_size < body_size) return read_more();
    request.body.assign(buffer, head_size, body_size);
    buffer.erase(0, head_size + body_size);  // what remains starts the next request
    if (request.body_tap && !request.body.empty()) request.body_tap->take(request.body);
  }
  if (!take_place()) return;
  disarm();
  run_handler();
}

// ---- handler ---------------------------------------------------------------------------------

void Connection::run_handler() {
  phase = Phase::Handling;
  asio::post(server.pool, [self = shared_from_this()] {
    auto response = std::make_shared<Response>();
    try {
      *response = self->server.handler(self->request);
    } catch (const std::exception& e) {
      log_info(self->options().name, "request handler failed: {}", e.what());
    }
    asio::post(self->server.io, [self, response] { self->start_write(std::move(*response), true); });
  });
}

// ---- write -----------------------------------------------------------------------------------

void Connection::start_write(Response answer, bool from_handler) {
  if (phase == Phase::Closed) return;
  if (server.stopping) return close();
  response = std::move(answer);
  if (response.head.empty() && response.body.empty() && !response.file) return close();
  phase = Phase::Writing;
  keep_after = from_handler && response.keep_alive && request.wants_keep_alive() && !transfer_coded &&
               !options().one_request;
  written = 0;
  write_text();
}

void Connection::write_text() {
  const std::string& head = response.head;
  const std::string& body = response.body;
  if (written >= head.size() + body.size()) return write_file();
  std::array<asio::const_buffer, 2> parts;
  if (written < head.size()) {
    parts[0] = asio::buffer(head.data() + written, head.size() - written);
    parts[1] = asio::buffer(body);
  } else {
    parts[0] = asio::buffer(body.data() + (written - head.size()), body.size() - (written - head.size()));
  }
  arm(options().write_timeout_ms, [](Connection& c) { c.close(); });
  socket.async_write_some(parts, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
    if (self->phase == Phase::Closed) return;
    if (ec) return self->close();
    self->written += n;
    self->write_text();
  });
}

void Connection::write_file() {
  auto& file = response.file;
  uint64_t this_turn = 0;
  while (file && file->length > 0) {
    if (this_turn >= kSendfileTurn) {
      asio::post(server.io, [self = shared_from_this()] {
        if (self->phase == Phase::Writing) self->write_file();
      });
      return;
    }
    off_t offset = static_cast<off_t>(file->offset);
    ssize_t n = ::sendfile(socket.native_handle(), file->fd, &offset, std::min(file->length, kSendfileStep));
    if (n > 0) {
      file->offset += static_cast<uint64_t>(n);
      file->length -= static_cast<uint64_t>(n);
      this_turn += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(options().write_timeout_ms, [](Connection& c) { c.close(); });
      socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
        if (self->phase != Phase::Writing) return;
        if (ec) return self->close();
        self->write_file();
      });
      return;
    }
    return close();  // the peer went away, or the file shrank under us
  }
  finish_response();
}

void Connection::finish_response() {
  disarm();
  response = Response{};
  if (admitted) {
    admitted = false;
    --server.admitted;
    ++server.pending;
  }
  if (keep_after && !server.stopping) return begin_head();
  linger();
}

// ---- the end ---------------------------------------------------------------------------------

void Connection::fail(FailureKind kind, std::string detail, int error_number) {
  disarm();
  spool.abandon();
  RequestFailure failure{kind, std::move(detail), error_number, request};
  Response answer;
  try {
    answer = options().on_failure ? options().on_failure(failure) : default_failure_response(failure);
  } catch (const std::exception& e) {
    log_info(options().name, "failure answer failed: {}", e.what());
  }
  start_write(std::move(answer), false);
}

// Half-closes and reads what the peer still sends until it closes too (or the linger time
// ends): closing with unread input would reset the connection and could lose the answer.
void Connection::linger() {
  phase = Phase::Lingering;
  asio::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  arm(options().linger_ms, [](Connection& c) { c.close(); });
  buffer.clear();
  read_more();
}

void Connection::close() {
  if (phase == Phase::Closed) return;
  auto keep = shared_from_this();
  phase = Phase::Closed;
  disarm();
  asio::error_code ec;
  socket.close(ec);
  if (admitted)
    --server.admitted;
  else
    --server.pending;
  admitted = false;
  response = Response{};
  server.connections.erase(position);
  server.on_connection_closed();
}

}  // namespace quillory::http
