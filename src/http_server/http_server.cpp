#include "http_server/http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::http {

namespace {

using asio::ip::tcp;

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One of the comma-separated tokens of a header value.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equals_ci(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Digits with an optional leading "+"; nullopt when malformed or beyond 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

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

void name_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

constexpr size_t kReadSize = 8192;
// Bodies on their way to a file are gathered into pieces this large before each write.
constexpr size_t kSpoolStage = 1 << 20;
// Pieces one body may hold at once: the first two are always to be had; the others come from an
// allowance shared by the whole server, so a busy pool (a loaded machine) does not stall the
// socket after one piece, while many uploads together stay within a bounded amount of memory.
constexpr size_t kSpoolPieces = 8;
constexpr size_t kSpoolSharedPieces = 32;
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

SpooledBody::~SpooledBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (equals_ci(it->name, name)) return std::string_view(it->value);
  return std::nullopt;
}

bool Request::wants_keep_alive() const {
  auto connection = header("connection");
  if (version == "HTTP/1.1") return !(connection && has_token(*connection, "close"));
  if (version == "HTTP/1.0") return connection && has_token(*connection, "keep-alive");
  return false;
}

Response::Response(std::string h, std::string b) : head(std::move(h)), body(std::move(b)) {}

Response::Response(Response&& other) noexcept
    : head(std::move(other.head)),
      body(std::move(other.body)),
      file(std::exchange(other.file, std::nullopt)),
      keep_alive(other.keep_alive) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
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

struct Connection;

struct ServerCore {
  ServerCore(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  Options options;
  Handler handler;
  uint16_t port = 0;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> io_guard{io.get_executor()};
  asio::io_context pool;  // handler calls
  asio::executor_work_guard<asio::io_context::executor_type> pool_guard{pool.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer accept_deadline{io};
  std::thread io_thread;
  std::vector<std::thread> pool_threads;

  // I/O thread only.
  std::list<std::shared_ptr<Connection>> connections;  // in accept order
  int pending = 0;                                     // connections not admitted
  int admitted = 0;                                    // requests counted against max_connections
  bool accepted_any = false;
  // Spool pieces beyond each body's first two, taken from kSpoolSharedPieces (any thread frees).
  std::atomic<size_t> shared_pieces{0};

  std::atomic<bool> stopping{false};
  std::mutex join_mutex;
  bool joined = false;
  mutable std::mutex end_mutex;
  mutable std::condition_variable end_cv;
  bool ended = false;

  void accept_next();
  void on_accept(tcp::socket socket);
  void on_connection_closed();
  void close_all();
  void begin_stop();
  void join();
  void mark_ended();
};

namespace {
thread_local const ServerCore* t_current_server = nullptr;
}

struct Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { Head, Body, Handling, Writing, Lingering, Closed };
  using Clock = std::chrono::steady_clock;

  Connection(ServerCore& s, tcp::socket sock) : server(s), socket(std::move(sock)), timer(s.io) {}

  ServerCore& server;
  tcp::socket socket;
  asio::steady_timer timer;
  std::list<std::shared_ptr<Connection>>::iterator position;
  Peer peer;
  Phase phase = Phase::Head;
  bool admitted = false;
  uint64_t deadline_seq = 0;

  std::string buffer;  // received and not yet consumed
  size_t scanned = 0;  // bytes of `buffer` already searched for the blank line
  Request request;
  size_t head_size = 0;
  uint64_t body_size = 0;
  bool transfer_coded = false;
  bool reading = false;
  bool read_into_spool = false;  // which buffer the read under way fills
  std::array<char, kReadSize> scratch;

  // The deadline of the head or body being read (none: only the idle one, if any).
  Clock::time_point request_start;
  std::optional<Clock::time_point> phase_deadline;
  FailureKind phase_timeout = FailureKind::HeadTimeout;

  // A body on its way to a file. Pieces form a ring: the socket fills one while the pool taps and
  // writes the ones filled before, so receiving and writing run side by side. The pieces stay
  // while a read or a write may still use them, so they live as long as the connection.
  std::shared_ptr<SpooledBody> spool;
  uint64_t spooled = 0;  // handed to the writer
  std::array<std::unique_ptr<char[]>, kSpoolPieces> pieces;
  std::array<int, kSpoolPieces> piece_jobs{};  // pool jobs still on each piece
  size_t ring = 2;                             // pieces in use: 2, more when the allowance gives
  size_t shared_taken = 0;                     // of those, from the server's allowance
  size_t filling = 0;                          // the piece the socket fills
  size_t staged = 0;                           // bytes in it
  int jobs_in_flight = 0;                      // pool jobs on all pieces
  bool piece_waiting = false;                  // the next piece to fill is still being written
  int write_error = 0;
  std::optional<asio::strand<asio::io_context::executor_type>> body_strand;

  ~Connection() {
    if (shared_taken > 0) server.shared_pieces.fetch_sub(shared_taken);
  }

  Response response;
  size_t written = 0;  // of head and body
  bool keep_after = false;

  const Options& options() const { return server.options; }
  bool evictable() const { return phase == Phase::Head || phase == Phase::Lingering; }

  template <class F>
  void arm_at(Clock::time_point when, F on_expiry) {
    uint64_t seq = ++deadline_seq;
    timer.expires_at(when);
    timer.async_wait([self = shared_from_this(), seq, on_expiry](const asio::error_code& ec) {
      if (ec || seq != self->deadline_seq || self->phase == Phase::Closed) return;
      on_expiry(*self);
    });
  }
  template <class F>
  void arm(int ms, F on_expiry) {
    if (ms <= 0) return disarm();
    arm_at(Clock::now() + std::chrono::milliseconds(ms), on_expiry);
  }

  // The phase's total deadline, cut by the request's own, and nearer the idle one.
  void set_phase_deadline(int phase_ms, FailureKind kind) {
    phase_deadline.reset();
    phase_timeout = kind;
    if (phase_ms > 0) phase_deadline = Clock::now() + std::chrono::milliseconds(phase_ms);
    if (options().request_timeout_ms > 0) {
      auto whole = request_start + std::chrono::milliseconds(options().request_timeout_ms);
      if (!phase_deadline || whole < *phase_deadline) phase_deadline = whole;
    }
    arm_read_deadline();
  }
  void arm_read_deadline(bool idle_too = true) {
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
  void disarm() {
    ++deadline_seq;
    timer.cancel();
  }

  void begin_head() {
    phase = Phase::Head;
    request = Request{};
    request.peer = peer;
    request.local_port = server.port;
    head_size = 0;
    body_size = 0;
    scanned = 0;
    transfer_coded = false;
    spool.reset();
    spooled = 0;
    staged = 0;
    request_start = Clock::now();
    set_phase_deadline(options().head_timeout_ms, FailureKind::HeadTimeout);
    scan_head();
  }

  // One read at a time; a read still waiting when the connection moves on (a deadline passed)
  // delivers into whatever phase it is in then.
  void read_more() {
    if (reading) return;
    reading = true;
    read_into_spool = phase == Phase::Body && spool;
    auto target = read_into_spool ? asio::buffer(pieces[filling].get() + staged, kSpoolStage - staged)
                                  : asio::buffer(scratch);
    socket.async_read_some(target, [self = shared_from_this()](const asio::error_code& ec, size_t n) {
      self->reading = false;
      self->on_read(ec, n);
    });
  }

  void on_read(const asio::error_code& ec, size_t n) {
    if (phase == Phase::Closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      const bool eof = ec == asio::error::eof;
      if (phase == Phase::Head)
        return eof ? fail(FailureKind::ClosedBeforeHead)
                   : fail(FailureKind::ReadFailed, ec.message(), ec.value());
      if (phase == Phase::Body)
        return eof ? fail(FailureKind::ClosedInBody)
                   : fail(FailureKind::ReadFailed, ec.message(), ec.value());
      if (phase == Phase::Lingering) return close();
      return;  // while answering, the write finds out for itself
    }
    if (phase == Phase::Lingering) return read_more();  // discarded
    if (phase != Phase::Head && phase != Phase::Body) return;
    if (options().idle_timeout_ms > 0) arm_read_deadline();
    const char* data = read_into_spool ? pieces[filling].get() + staged : scratch.data();
    if (phase == Phase::Body && spool) {
      // Gathered into the piece, written by the pool once it is full; bytes beyond the body begin
      // the next request.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, body_size - spooled - staged));
      if (!read_into_spool)
        return fail(FailureKind::SpoolFailed, std::strerror(EIO), EIO);  // never: body reads fill a piece
      buffer.append(data + take, n - take);
      staged += take;
      if (staged == kSpoolStage || spooled + staged == body_size) piece_full();
      return check_body();
    }
    buffer.append(data, n);
    if (phase == Phase::Head) return scan_head();
    if (phase == Phase::Body) return check_body();
  }

  void scan_head() {
    size_t from = scanned > 3 ? scanned - 3 : 0;
    size_t end = buffer.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      scanned = buffer.size();
      if (buffer.size() >= options().max_head_bytes) return fail(FailureKind::HeadTooLarge);
      return read_more();
    }
    if (end + 4 > options().max_head_bytes) return fail(FailureKind::HeadTooLarge);
    head_size = end + 4;
    parse_head();
  }

  void parse_head() {
    request.head.assign(buffer, 0, head_size);
    std::string_view lines(request.head.data(), head_size - 4);
    size_t line_end = lines.find("\r\n");
    std::string_view line = lines.substr(0, line_end);
    std::string* words[] = {&request.method, &request.target, &request.version};
    size_t word = 0;
    for (size_t i = 0; i < line.size() && word < 3;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) words[word++]->assign(line.substr(start, i - start));
    }
    while (line_end != std::string_view::npos) {
      lines.remove_prefix(line_end + 2);
      line_end = lines.find("\r\n");
      std::string_view field = lines.substr(0, line_end);
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.push_back(
          {std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1)))});
    }

    // Two different lengths could frame the body two ways: refused, as a bad length.
    std::optional<uint64_t> length;
    if (options().lenient_content_length) {
      if (auto value = request.header("content-length")) length = parse_content_length(*value).value_or(0);
    } else {
      for (const auto& h : request.headers) {
        if (!equals_ci(h.name, "content-length")) continue;
        auto n = parse_content_length(h.value);
        if (!n || (length && *length != *n)) return fail(FailureKind::BadContentLength);
        length = n;
      }
    }
    transfer_coded = request.header("transfer-encoding").has_value();
    body_size = length.value_or(0);
    if (body_size > options().max_body_bytes) return fail(FailureKind::BodyTooLarge);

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
    if (server.admitted >= options().max_connections) return fail(FailureKind::Busy);
    admitted = true;
    --server.pending;
    ++server.admitted;

    if (options().tap_body && body_size > 0) {
      try {
        request.body_tap = options().tap_body(request);
      } catch (const std::exception& e) {
        log_info(options().name, "body tap failed: {}", e.what());
      }
    }
    phase = Phase::Body;
    set_phase_deadline(options().body_timeout_ms, FailureKind::BodyTimeout);
    if (!options().spool_dir.empty() && body_size > options().spool_above_bytes && !start_spool()) return;
    check_body();
  }

  bool start_spool() {
    auto fd = open_spool_file(options().spool_dir);
    if (!fd) {
      fail(FailureKind::SpoolFailed, std::strerror(fd.error()), fd.error());
      return false;
    }
    spool = std::make_shared<SpooledBody>();
    spool->fd = *fd;
    spooled = 0;
    staged = 0;
    filling = 0;
    piece_waiting = false;
    write_error = 0;
    for (size_t i = 0; i < 2; ++i)
      if (!pieces[i]) pieces[i] = std::make_unique_for_overwrite<char[]>(kSpoolStage);
    buffer.erase(0, head_size);  // the head is kept in request.head
    head_size = 0;
    // What came with the head (less than one read) starts the first piece.
    size_t take = static_cast<size_t>(std::min<uint64_t>({buffer.size(), body_size, kSpoolStage}));
    std::memcpy(pieces[filling].get(), buffer.data(), take);
    buffer.erase(0, take);
    staged = take;
    if (staged == kSpoolStage || staged == body_size) piece_full();
    return true;
  }

  void piece_full() {
    hand_off();
    advance();
  }

  // The next piece of the ring to fill: a fresh one while the allowance lasts and the ring is not
  // whole, else the oldest, once its jobs are done (reading waits until then).
  void advance() {
    size_t next = (filling + 1) % ring;
    if (piece_jobs[next] > 0 && ring < kSpoolPieces && ring == filling + 1) {
      size_t taken = server.shared_pieces.fetch_add(1);
      if (taken < kSpoolSharedPieces) {
        if (!pieces[ring]) pieces[ring] = std::make_unique_for_overwrite<char[]>(kSpoolStage);
        ++shared_taken;
        next = ring++;
      } else {
        server.shared_pieces.fetch_sub(1);
      }
    }
    filling = next;
    if (piece_jobs[filling] > 0) {
      piece_waiting = true;
      arm_read_deadline(false);  // waiting for our own writes is no silence of the peer
    }
  }

  // The filled piece to the pool: shown to the tap, then written at its place in the file. One
  // job per piece, in order on the body's strand: the tap sees the pieces in order, and each piece
  // costs one hand-over between threads.
  void hand_off() {
    const size_t index = filling;
    const size_t size = std::exchange(staged, 0);
    const char* data = pieces[index].get();
    const uint64_t offset = spooled;
    spooled += size;
    ++piece_jobs[index];
    ++jobs_in_flight;
    if (!body_strand) body_strand.emplace(asio::make_strand(server.pool.get_executor()));
    asio::post(*body_strand,
               [self = shared_from_this(), file = spool, tap = request.body_tap, index, data, size, offset] {
                 if (tap) tap->take(std::string_view(data, size));
                 const int err = pwrite_all(file->fd, data, size, offset);
                 asio::post(self->server.io, [self, index, err] { self->piece_written(index, err); });
               });
  }

  void piece_written(size_t index, int err) {
    if (err != 0 && write_error == 0) write_error = err;
    --piece_jobs[index];
    --jobs_in_flight;
    if (phase != Phase::Body || !spool) return;
    if (write_error != 0) return fail(FailureKind::SpoolFailed, std::strerror(write_error), write_error);
    if (piece_waiting && piece_jobs[filling] == 0) {
      piece_waiting = false;
      arm_read_deadline();
    }
    check_body();
  }

  void check_body() {
    if (spool) {
      if (spooled + staged < body_size) {
        if (!piece_waiting && staged < kSpoolStage) read_more();
        return;
      }
      if (staged > 0 || jobs_in_flight > 0) return;  // piece_written comes back here
      spool->size = spooled;
      request.body_file = std::move(spool);
      spool.reset();
    } else {
      if (buffer.size() - head_size < body_size) return read_more();
      request.body.assign(buffer, head_size, body_size);
      buffer.erase(0, head_size + body_size);  // what remains starts the next request
      if (request.body_tap && !request.body.empty()) request.body_tap->take(request.body);
    }
    disarm();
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

  void fail(FailureKind kind, std::string detail = {}, int error_number = 0) {
    disarm();
    spool.reset();
    RequestFailure failure{kind, std::move(detail), error_number, request};
    Response answer;
    try {
      answer = options().on_failure ? options().on_failure(failure) : default_failure_response(failure);
    } catch (const std::exception& e) {
      log_info(options().name, "failure answer failed: {}", e.what());
    }
    start_write(std::move(answer), false);
  }

  void start_write(Response answer, bool from_handler) {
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

  void write_text() {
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

  void write_file() {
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
      ssize_t n =
          ::sendfile(socket.native_handle(), file->fd, &offset, std::min(file->length, kSendfileStep));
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

  void finish_response() {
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

  // Half-closes and reads what the peer still sends until it closes too (or the linger time
  // ends): closing with unread input would reset the connection and could lose the answer.
  void linger() {
    phase = Phase::Lingering;
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(options().linger_ms, [](Connection& c) { c.close(); });
    buffer.clear();
    read_more();
  }

  void close() {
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
};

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
    auto victim = *oldest;
    victim->close();
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connection->peer = Peer{remote.address().to_string(), remote.port(), is_loopback(remote.address())};
  connections.push_back(connection);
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
  auto all = connections;
  for (auto& connection : all) connection->close();
  mark_ended();
}

void ServerCore::begin_stop() {
  if (stopping.exchange(true)) return;
  asio::post(io, [this] { close_all(); });
}

void ServerCore::join() {
  std::lock_guard lock(join_mutex);
  if (joined) return;
  joined = true;
  // Running handlers finish; their answers meet a stopping server and are dropped.
  pool_guard.reset();
  pool.stop();
  for (auto& t : pool_threads)
    if (t.joinable()) t.join();
  if (io_thread.joinable()) {
    std::promise<void> closed;
    asio::post(io, [this, &closed] {
      close_all();
      closed.set_value();
    });
    closed.get_future().wait();
    io.stop();
    io_thread.join();
  }
  // Cancelled operations still queued meet closed connections and end.
  io.restart();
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
        name_thread(raw->options.name.substr(0, 13) + "-h");
        t_current_server = raw;
        raw->pool.run();
      });
  } catch (const std::exception& e) {
    impl->join();
    return fail(fmt::format("cannot start the {} server threads: {}", o.name, e.what()));
  }
  asio::post(impl->io, [raw = impl.get()] {
    if (raw->options.accept_timeout_ms > 0) {
      raw->accept_deadline.expires_after(std::chrono::milliseconds(raw->options.accept_timeout_ms));
      raw->accept_deadline.async_wait([raw](const asio::error_code& ec) {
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
  if (t_current_server != impl_.get()) impl_->join();
}

bool HttpServer::ended() const {
  std::lock_guard lock(impl_->end_mutex);
  return impl_->ended;
}

bool HttpServer::wait_ms(int timeout_ms) const {
  std::unique_lock lock(impl_->end_mutex);
  if (timeout_ms < 0) {
    impl_->end_cv.wait(lock, [this] { return impl_->ended; });
    return true;
  }
  return impl_->end_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return impl_->ended; });
}

}  // namespace quillory::http
