/*
 * Does the bookkeeping for filling one piece of a body while earlier ones are written. The caller
 * starts with begin, reads into room and reports through received, passes each returned Piece to a
 * writer, reports back through written, and calls finish once done holds. Each hand-off moves
 * filling to the next piece and may grow the ring from a counter shared between spools. Nothing
 * here locks the spool's own fields, so calls on one spool must not overlap.
 */
#include "http_server/body_spool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quillory::http {

BodySpool::BodySpool(std::atomic<size_t>& shared_pieces, size_t piece_size)
    : shared_pieces_(shared_pieces), piece_size_(std::max<size_t>(1, piece_size)) {}

BodySpool::~BodySpool() {
  // The ring keeps its size between bodies, so the shared pieces go back only here.
  if (shared_taken_ > 0) shared_pieces_.fetch_sub(shared_taken_);
}

bool BodySpool::consistent() const {
  if (ring_ < 2 || ring_ > kSpoolPieces || shared_taken_ != ring_ - 2 || filling_ >= ring_) return false;
  if (staged_ > piece_size_) return false;
  int jobs = 0;
  for (size_t i = 0; i < kSpoolPieces; ++i) {
    if (piece_jobs_[i] < 0 || (piece_jobs_[i] > 0 && i >= ring_)) return false;
    jobs += piece_jobs_[i];
  }
  if (jobs != jobs_in_flight_) return false;
  // Writes may still be in flight on an idle spool, after abandon, so they are not required to be
  // zero.
  if (!active()) return staged_ == 0 && !piece_waiting_;
  for (size_t i = 0; i < ring_; ++i)
    if (!pieces_[i]) return false;
  if (spooled_ + staged_ > size_) return false;
  // The piece being filled is never one being written.
  if (staged_ > 0 && piece_jobs_[filling_] > 0) return false;
  return piece_waiting_ == (piece_jobs_[filling_] > 0);
}

void BodySpool::check() const {
  if (consistent()) return;
  std::fprintf(stderr,
               "[http] body spool out of order: ring %zu, filling %zu, staged %zu, spooled %llu of %llu, "
               "writes %d\n",
               ring_, filling_, staged_, static_cast<unsigned long long>(spooled_),
               static_cast<unsigned long long>(size_), jobs_in_flight_);
  std::abort();
}

std::optional<BodySpool::Piece> BodySpool::begin(std::shared_ptr<SpooledBody> file, uint64_t size,
                                                 std::string& received) {
  // Filling restarts at piece 0, so a write left from an earlier body could have its bytes
  // overwritten.
  if (jobs_in_flight_ != 0 || !file) {
    std::fprintf(stderr, "[http] body spool begun with %d writes in flight\n", jobs_in_flight_);
    std::abort();
  }
  file_ = std::move(file);
  size_ = size;
  spooled_ = 0;
  staged_ = 0;
  filling_ = 0;
  piece_waiting_ = false;
  write_error_ = 0;
  for (size_t i = 0; i < ring_; ++i)
    if (!pieces_[i]) pieces_[i] = std::make_unique_for_overwrite<char[]>(piece_size_);
  // What came with the head starts the first piece.
  size_t take = static_cast<size_t>(std::min<uint64_t>({received.size(), size_, piece_size_}));
  std::memcpy(pieces_[filling_].get(), received.data(), take);
  received.erase(0, take);
  staged_ = take;
  std::optional<Piece> full;
  // A body of size 0 is complete at once and yields an empty piece, so it too ends through written
  // and finish.
  if (staged_ == piece_size_ || staged_ == size_) full = hand_off();
  check();
  return full;
}

// The write counts are left alone: the writer still uses those buffers, and written must find its
// piece counted.
void BodySpool::abandon() {
  file_.reset();
  spooled_ = 0;
  staged_ = 0;
  piece_waiting_ = false;
  check();
}

std::span<char> BodySpool::room() {
  if (!active()) return {};
  return {pieces_[filling_].get() + staged_, piece_size_ - staged_};
}

std::optional<BodySpool::Piece> BodySpool::received(size_t n, std::string& rest) {
  if (!active() || piece_waiting_ || n > piece_size_ - staged_) {
    std::fprintf(stderr, "[http] body spool got %zu bytes with room for %zu\n", n,
                 active() && !piece_waiting_ ? piece_size_ - staged_ : 0);
    std::abort();
  }
  const char* data = pieces_[filling_].get() + staged_;
  // With size 10, 8 bytes spooled and none staged, a read of 4 keeps 2 and moves 2 to rest.
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, size_ - spooled_ - staged_));
  rest.append(data + take, n - take);
  staged_ += take;
  std::optional<Piece> full;
  if (staged_ == piece_size_ || spooled_ + staged_ == size_) full = hand_off();
  check();
  return full;
}

bool BodySpool::written(size_t index, int error) {
  if (index >= ring_ || piece_jobs_[index] <= 0) {
    std::fprintf(stderr, "[http] body spool heard of a write on piece %zu it did not hand out\n", index);
    std::abort();
  }
  // Later errors do not replace the first one.
  if (error != 0 && write_error_ == 0) write_error_ = error;
  --piece_jobs_[index];
  --jobs_in_flight_;
  bool resumed = false;
  // Only the end of the write on the piece due to be filled resumes reading; other pieces
  // finishing do not.
  if (active() && piece_waiting_ && piece_jobs_[filling_] == 0) {
    piece_waiting_ = false;
    resumed = true;
  }
  check();
  return resumed;
}

std::shared_ptr<SpooledBody> BodySpool::finish() {
  if (!done()) {
    std::fprintf(stderr, "[http] body spool finished early\n");
    std::abort();
  }
  file_->size = spooled_;
  // Moved out first, because abandon drops the spool's own reference.
  std::shared_ptr<SpooledBody> out = std::move(file_);
  file_.reset();
  abandon();
  return out;
}

// The filled piece goes to the writer, and filling moves on.
BodySpool::Piece BodySpool::hand_off() {
  // Initializers run left to right, and spooled_ is still the old total, so it is this piece's
  // offset: with pieces of 4 bytes the second starts at 4.
  Piece piece{filling_, pieces_[filling_].get(), std::exchange(staged_, 0), spooled_, file_};
  spooled_ += piece.size;
  ++piece_jobs_[filling_];
  ++jobs_in_flight_;
  advance();
  return piece;
}

// The next piece of the ring to fill: a fresh one while the allowance lasts and the ring is not
// whole, else the oldest, once its writes are done (reading waits until then).
void BodySpool::advance() {
  size_t next = (filling_ + 1) % ring_;
  // The ring grows only when filling is at its last index, so the new piece keeps the order. With
  // ring 2, filling 1 and piece 0 still being written, piece 2 is added and filled next.
  if (piece_jobs_[next] > 0 && ring_ < kSpoolPieces && ring_ == filling_ + 1) {
    // Adding before testing keeps two spools from both taking the last piece: the one that saw 31
    // keeps it, the one that saw 32 gives it back.
    size_t taken = shared_pieces_.fetch_add(1);
    if (taken < kSpoolSharedPieces) {
      if (!pieces_[ring_]) pieces_[ring_] = std::make_unique_for_overwrite<char[]>(piece_size_);
      ++shared_taken_;
      next = ring_++;
    } else {
      shared_pieces_.fetch_sub(1);
    }
  }
  filling_ = next;
  piece_waiting_ = piece_jobs_[filling_] > 0;
}

}  // namespace quillory::http
