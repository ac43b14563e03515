#include "http_server/connection.h"

#include <fcntl.h>
#include <sys/mman.h>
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
constexpr uint64_t kSpliceTurn = 8ull << 20;    // the same for a body being received
constexpr int kSplicePipeSize = 1 << 20;        // the most an unprivileged pipe may hold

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

// The tap reads the stored region [from, to) from the file's pages: mapped, so the bytes are
// not copied again; read when the file cannot be mapped.
void tap_file_region(BodyTap& tap, int fd, uint64_t from, uint64_t to) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = from - from % page;
  const size_t length = static_cast<size_t>(to - start);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(start));
  if (map != MAP_FAILED) {
    ::madvise(map, length, MADV_SEQUENTIAL);
    tap.take(
        std::string_view(static_cast<const char*>(map) + (from - start), static_cast<size_t>(to - from)));
    ::munmap(map, length);
    return;
  }
  std::string block(static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 20)), '\0');
  for (uint64_t at = from; at < to;) {
    ssize_t n = ::pread(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), to - at)),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the tap sees fewer bytes than the body and says so when asked
    tap.take(std::string_view(block.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
}

// Moves `n` bytes from the pipe to `offset` of the file; 0, or the errno of the failure.
int drain_pipe(int pipe, int fd, uint64_t offset, size_t n, bool& copy_out) {
  std::array<char, 65536> block;
  while (n > 0) {
    ssize_t w = 0;
    if (!copy_out) {
      loff_t at = static_cast<loff_t>(offset);
      w = ::splice(pipe, nullptr, fd, &at, n, SPLICE_F_MOVE);
      if (w < 0 && errno == EINVAL) {
        copy_out = true;  // a file system that takes no splice
        continue;
      }
    } else {
      w = ::read(pipe, block.data(), std::min(block.size(), n));
      if (w > 0)
        if (const int err = pwrite_all(fd, block.data(), static_cast<size_t>(w), offset)) return err;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

Connection::SplicedBody::~SplicedBody() {
  for (const Pipe& pipe : pipes) {
    if (pipe.read >= 0) ::close(pipe.read);
    if (pipe.write >= 0) ::close(pipe.write);
  }
}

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
  spliced.reset();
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
  auto body = std::make_shared<SplicedBody>();
  bool piped = true;
  for (SplicedBody::Pipe& pipe : body->pipes) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
      piped = false;
      break;
    }
    pipe.read = ends[0];
    pipe.write = ends[1];
    ::fcntl(ends[1], F_SETPIPE_SZ, kSplicePipeSize);  // a smaller pipe only means more calls
    const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    const size_t pipe_size = size > 0 ? static_cast<size_t>(size) : 65536;
    body->pipe_size = body->pipe_size == 0 ? pipe_size : std::min(body->pipe_size, pipe_size);
  }
  if (piped) {
    body->size = body_size;
    body->file = std::move(file);
    // What came with the head (less than one read) is written as it is.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), body_size));
    if (const int err = pwrite_all(body->file->fd, buffer.data(), take, 0); err != 0) {
      fail(FailureKind::SpoolFailed, std::strerror(err), err);
      return false;
    }
    buffer.erase(0, take);
    body->received = body->handed = body->stored = take;
    spliced = std::move(body);
    tap_stored(0, take);
    return true;
  }
  // No pipe to be had: the body is gathered in pieces that the pool writes.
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

// Socket -> pipe on the I/O thread: the pipe takes the socket's buffers as they are. A full pipe
// (or one the socket has nothing more for) goes to the pool, and the socket fills the next; a
// turn ends after kSpliceTurn bytes so that other connections are served meanwhile.
void Connection::splice_body() {
  const std::shared_ptr<SplicedBody> body = spliced;
  if (body->waiting_socket || body->turn_posted) return;  // that comes back here
  const int sock = socket.native_handle();
  uint64_t turn = 0;
  while (body->received < body->size) {
    SplicedBody::Pipe& pipe = body->pipes[body->filling];
    if (pipe.draining) {
      body->waiting_pipe = true;
      arm_read_deadline(false);  // waiting for our own writes is no silence of the peer
      return;
    }
    if (turn >= kSpliceTurn) {
      body->turn_posted = true;
      asio::post(server.io, [self = shared_from_this(), body] {
        body->turn_posted = false;
        if (self->phase == Phase::Body && self->spliced == body) self->splice_body();
      });
      return;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(body->pipe_size - pipe.filled, body->size - body->received));
    ssize_t n = ::splice(sock, nullptr, pipe.write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return fail(FailureKind::ClosedInBody);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pipe.filled > 0) hand_off_pipe();
      body->waiting_socket = true;
      socket.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this(), body](const asio::error_code& ec) {
                          body->waiting_socket = false;
                          if (self->phase != Phase::Body || self->spliced != body) return;
                          if (ec) return self->fail(FailureKind::ReadFailed, ec.message(), ec.value());
                          self->splice_body();
                        });
      return;
    }
    if (n < 0) {
      const int err = errno;
      return fail(FailureKind::ReadFailed, std::strerror(err), err);
    }
    pipe.filled += static_cast<size_t>(n);
    body->received += static_cast<uint64_t>(n);
    turn += static_cast<uint64_t>(n);
    if (options().idle_timeout_ms > 0) arm_read_deadline();
    if (pipe.filled == body->pipe_size || body->received == body->size) hand_off_pipe();
  }
  check_body();
}

// The pipe being filled goes to the pool, which moves its bytes to their place in the file, in
// order on the body's strand.
void Connection::hand_off_pipe() {
  const std::shared_ptr<SplicedBody> body = spliced;
  const size_t index = body->filling;
  SplicedBody::Pipe& pipe = body->pipes[index];
  const size_t n = std::exchange(pipe.filled, 0);
  const uint64_t at = std::exchange(body->handed, body->handed + n);
  pipe.draining = true;
  body->filling = (index + 1) % kSplicePipes;
  if (!body_strand) body_strand.emplace(asio::make_strand(server.pool.get_executor()));
  asio::post(*body_strand, [self = shared_from_this(), body, index, at, n] {
    const int err = drain_pipe(body->pipes[index].read, body->file->fd, at, n, body->copy_out);
    asio::post(self->server.io, [self, body, index, n, err] { self->pipe_drained(body, index, n, err); });
  });
}

// A pipe is in the file: the tap reads it, and the socket may fill the pipe again.
void Connection::pipe_drained(const std::shared_ptr<SplicedBody>& body, size_t index, size_t n, int error) {
  if (phase != Phase::Body || spliced != body) return;  // given up meanwhile
  body->pipes[index].draining = false;
  if (error != 0) return fail(FailureKind::SpoolFailed, std::strerror(error), error);
  const uint64_t from = body->stored;
  body->stored += n;
  tap_stored(from, body->stored);
  if (body->waiting_pipe && index == body->filling) {
    body->waiting_pipe = false;
    arm_read_deadline();
  }
  check_body();
}

// The tap reads the stored bytes [from, to) beside the socket, on a strand of its own so that it
// sees them in order while the next pipes are stored.
void Connection::tap_stored(uint64_t from, uint64_t to) {
  const std::shared_ptr<SplicedBody> body = spliced;
  if (!request.body_tap || from == to) return;
  ++body->taps_in_flight;
  if (!tap_strand) tap_strand.emplace(asio::make_strand(server.pool.get_executor()));
  asio::post(*tap_strand, [self = shared_from_this(), tap = request.body_tap, body, from, to] {
    tap_file_region(*tap, body->file->fd, from, to);
    asio::post(self->server.io, [self, body] {
      --body->taps_in_flight;
      if (self->phase == Phase::Body && self->spliced == body) self->check_body();
    });
  });
}

void Connection::check_body() {
  if (spliced) {
    if (spliced->received < spliced->size) return splice_body();
    // pipe_drained and the tap's jobs come back here
    if (spliced->stored < spliced->size || spliced->taps_in_flight > 0) return;
    spliced->file->size = spliced->size;
    request.body_file = std::move(spliced->file);
    spliced.reset();
  } else if (spool.active()) {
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
  spliced.reset();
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
  spliced.reset();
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
