#pragma once
// One accepted connection, on the I/O thread. Its phases, in order:
//   head     bytes gathered until read_request_head() gives a head or a refusal
//   admit    the `admit` hook, then the cap on admitted requests, then the body's tap
//   body     in memory; or spliced from the socket through a pipe into a file (one copy, into
//            the file's pages), the tap reading what was stored on the pool; or, without a pipe,
//            in a BodySpool whose full pieces the pool writes to a file
//   handler  on the pool; its answer comes back to the I/O thread
//   write    head and body, then a file region by sendfile; then the next head or lingering
// Each phase has its own deadline; a failure in any of them answers through `fail`.
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "http_server/body_spool.h"
#include "http_server/http_server.h"
#include "http_server/request_head.h"
#include "http_server/server_core.h"

namespace quillory::http {

struct Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { Head, Body, Handling, Writing, Lingering, Closed };
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReadSize = 8192;

  Connection(ServerCore& s, asio::ip::tcp::socket sock)
      : server(s), socket(std::move(sock)), timer(s.io), spool(s.shared_pieces) {}

  ServerCore& server;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::list<std::shared_ptr<Connection>>::iterator position;
  Peer peer;
  Phase phase = Phase::Head;
  bool admitted = false;

  const Options& options() const { return server.options; }
  // An unadmitted body (place_after_body) in memory may be dropped for a newcomer, as a head.
  bool evictable() const {
    return phase == Phase::Head || phase == Phase::Lingering ||
           (phase == Phase::Body && !admitted && !spool.active() && !spliced);
  }
  // Takes a place among max_connections; false (answered Busy) when every place is taken.
  bool take_place();
  bool spools() const;  // the body goes to a file

  // head
  void begin_head();
  void read_head();
  // admit
  void admit_request();
  // body
  void begin_body();
  bool start_spool();
  void hand_off(BodySpool::Piece piece);
  void piece_written(size_t index, int error);
  void check_body();
  void splice_body();
  void hand_off_pipe();
  struct SplicedBody;
  void pipe_drained(const std::shared_ptr<SplicedBody>& body, size_t index, size_t n, int error);
  void tap_stored(uint64_t from, uint64_t to);
  // handler
  void run_handler();
  // write
  void start_write(Response answer, bool from_handler);
  void write_text();
  void write_file();
  void finish_response();
  // the end
  void fail(FailureKind kind, std::string detail = {}, int error_number = 0);
  void linger();
  void close();

 private:
  // One read at a time; a read still waiting when the connection moves on (a deadline passed)
  // delivers into whatever phase it is in then.
  void read_more();
  void on_read(const asio::error_code& ec, size_t n);

  template <class F>
  void arm_at(Clock::time_point when, F on_expiry);
  template <class F>
  void arm(int ms, F on_expiry);
  // The phase's total deadline, cut by the request's own, and nearer the idle one.
  void set_phase_deadline(int phase_ms, FailureKind kind);
  void arm_read_deadline(bool idle_too = true);
  void disarm();

  uint64_t deadline_seq = 0;
  std::string buffer;  // received and not yet consumed
  size_t scanned = 0;  // bytes of `buffer` already searched for the blank line
  Request request;
  size_t head_size = 0;  // of the head at the front of `buffer`, while it is there
  uint64_t body_size = 0;
  bool transfer_coded = false;
  bool reading = false;
  bool read_into_spool = false;  // which buffer the read under way fills
  std::array<char, kReadSize> scratch;

  // The deadline of the head or body being read (none: only the idle one, if any).
  Clock::time_point request_start;
  std::optional<Clock::time_point> phase_deadline;
  FailureKind phase_timeout = FailureKind::HeadTimeout;

 public:
  // A spooled body on its way into its file: the socket fills a ring of pipes on the I/O thread
  // (no copy: the pipe takes the socket's own buffers), the pool moves each full pipe into the
  // file (the one copy) and the tap then reads those bytes from the file.
  static constexpr size_t kSplicePipes = 4;
  struct SplicedBody {
    struct Pipe {
      int read = -1, write = -1;
      size_t filled = 0;
      bool draining = false;  // its bytes are on their way into the file
    };
    std::array<Pipe, kSplicePipes> pipes;
    size_t pipe_size = 0;
    size_t filling = 0;  // the pipe the socket fills
    std::shared_ptr<SpooledBody> file;
    uint64_t size = 0;      // of the body
    uint64_t received = 0;  // taken from the socket
    uint64_t handed = 0;    // given to the pool to store
    uint64_t stored = 0;    // in the file
    int taps_in_flight = 0;
    bool waiting_socket = false;  // a wait for the socket is under way
    bool turn_posted = false;     // the next turn is posted
    bool waiting_pipe = false;    // the next pipe is still being drained
    bool copy_out = false;        // the file takes no splice: pipes are read and written (pool only)
    SplicedBody() = default;
    SplicedBody(const SplicedBody&) = delete;
    SplicedBody& operator=(const SplicedBody&) = delete;
    ~SplicedBody();
  };

 private:
  std::shared_ptr<SplicedBody> spliced;

  BodySpool spool;
  std::optional<asio::strand<asio::io_context::executor_type>> body_strand;
  std::optional<asio::strand<asio::io_context::executor_type>> tap_strand;

  Response response;
  size_t written = 0;  // of head and body
  bool keep_after = false;
};

}  // namespace quillory::http
