#pragma once
// A body on its way to a file, gathered in pieces. The pieces form a ring: the socket fills one
// while the pool writes the ones filled before, so receiving and writing run side by side. The
// spool hands out each full piece and hears when it was written; it never touches the socket,
// the file or a thread itself.
//
// Invariants, checked after every step (a breach stops the process: it would mean bytes written
// over a piece still being written, or past the body): 2 <= ring <= kSpoolPieces pieces, those
// beyond the first two taken from the server's allowance; the piece being filled has no write
// on it, and holds at most one piece of bytes; bytes kept never pass the body's size; the count
// of writes in flight is the sum over the pieces.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http_server/http_server.h"

namespace quillory::http {

// Bodies on their way to a file are gathered into pieces this large before each write.
inline constexpr size_t kSpoolStage = 1 << 20;
// Pieces one body may hold at once: the first two are always to be had; the others come from an
// allowance shared by the whole server, so a busy pool (a loaded machine) does not stall the
// socket after one piece, while many uploads together stay within a bounded amount of memory.
inline constexpr size_t kSpoolPieces = 8;
inline constexpr size_t kSpoolSharedPieces = 32;

class BodySpool {
 public:
  // A full piece for the writer: `size` bytes at `data`, to go at `offset` of `file`.
  struct Piece {
    size_t index = 0;
    const char* data = nullptr;
    size_t size = 0;
    uint64_t offset = 0;
    std::shared_ptr<SpooledBody> file;
  };

  // `shared_pieces` counts the pieces taken from the server's allowance (kSpoolSharedPieces).
  // The pieces stay as long as the spool: a read or a write may still use them after a body ends.
  explicit BodySpool(std::atomic<size_t>& shared_pieces, size_t piece_size = kSpoolStage);
  ~BodySpool();  // gives back the pieces taken from the allowance
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  // Starts a body of `size` bytes into `file`, taking its first bytes from the front of `received`
  // (what came with the head). No write of an earlier body may still be in flight.
  std::optional<Piece> begin(std::shared_ptr<SpooledBody> file, uint64_t size, std::string& received);
  bool active() const { return file_ != nullptr; }
  // The body is given up (a failure, a new head); writes in flight still come back.
  void abandon();

  // Where the next read goes: the free part of the piece being filled.
  std::span<char> room();
  // `n` bytes were read into room(): those of the body are kept, any beyond it go to `rest`
  // (they begin the next request). A piece that is now full comes back for the writer.
  std::optional<Piece> received(size_t n, std::string& rest);
  // The writer is done with piece `index` (`error`: its errno, or 0). True when this ended a
  // wait: reading may go on.
  bool written(size_t index, int error);

  // The next piece to fill is still being written: reading waits until it is not.
  bool waiting() const { return piece_waiting_; }
  // Every byte of the body was received (some may still be on their way to the file).
  bool all_received() const { return spooled_ + staged_ >= size_; }
  // More of the body can be read now.
  bool can_read() const { return active() && !all_received() && !piece_waiting_ && staged_ < piece_size_; }
  // Every byte is in the file.
  bool done() const { return active() && all_received() && staged_ == 0 && jobs_in_flight_ == 0; }
  // The first failed write's errno since begin(), 0 when none.
  int write_error() const { return write_error_; }
  // The finished file, its size set; the spool is then idle.
  std::shared_ptr<SpooledBody> finish();

  size_t ring() const { return ring_; }
  int writes_in_flight() const { return jobs_in_flight_; }
  // The invariants above; checked after every step.
  bool consistent() const;

 private:
  Piece hand_off();
  void advance();
  void check() const;

  std::atomic<size_t>& shared_pieces_;
  const size_t piece_size_;
  std::shared_ptr<SpooledBody> file_;
  uint64_t size_ = 0;
  uint64_t spooled_ = 0;  // handed to the writer
  std::array<std::unique_ptr<char[]>, kSpoolPieces> pieces_;
  std::array<int, kSpoolPieces> piece_jobs_{};  // writes still on each piece
  size_t ring_ = 2;                             // pieces in use: 2, more when the allowance gives
  size_t shared_taken_ = 0;                     // of those, from the server's allowance
  size_t filling_ = 0;                          // the piece the socket fills
  size_t staged_ = 0;                           // bytes in it
  int jobs_in_flight_ = 0;                      // writes on all pieces
  bool piece_waiting_ = false;                  // the next piece to fill is still being written
  int write_error_ = 0;
};

}  // namespace quillory::http
