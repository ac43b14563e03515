// The body spool alone: small pieces, reads and writes in the order a test picks.
#include "http_server/body_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace quillory::http {
namespace {

using Piece = BodySpool::Piece;

// Drives a spool as the connection does: reads fill room(), full pieces queue for a writer that
// the test runs when it likes; the "file" is a string written at each piece's offset.
struct Driver {
  explicit Driver(std::atomic<size_t>& shared, size_t piece_size) : spool(shared, piece_size) {}
  BodySpool spool;
  std::deque<Piece> queued;
  std::string file;
  std::string rest;

  void take(std::optional<Piece> piece) {
    ASSERT_TRUE(spool.consistent());
    if (piece) queued.push_back(std::move(*piece));
  }
  // A read of up to `n` bytes from `source`; how many went in.
  size_t read(std::string_view& source, size_t n) {
    auto room = spool.room();
    n = std::min({n, room.size(), source.size()});
    std::copy_n(source.data(), n, room.data());
    source.remove_prefix(n);
    take(spool.received(n, rest));
    return n;
  }
  bool write_oldest(int error = 0) {
    if (queued.empty()) return false;
    Piece p = std::move(queued.front());
    queued.pop_front();
    if (file.size() < p.offset + p.size) file.resize(p.offset + p.size);
    file.replace(p.offset, p.size, p.data, p.size);
    bool resumed = spool.written(p.index, error);
    EXPECT_TRUE(spool.consistent());
    return resumed;
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Bodies of every size around the piece size, read in uneven steps, with the writer taking each
// piece at once: the file is the body, the bytes beyond it are left for the next request, and
// the body is done only once the last write came back.
TEST(BodySpool, BodiesOfEverySizeArriveWholeInPiecesTable) {
  constexpr size_t kPiece = 8;
  std::atomic<size_t> shared{0};
  const size_t sizes[] = {1, 7, 8, 9, 16, 17, 63, 64, 65};
  const size_t steps[] = {1, 3, 8};
  for (size_t size : sizes)
    for (size_t step : steps)
      for (size_t with_head : {size_t{0}, size_t{5}, std::min(size + 3, kPiece)}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " step " << step << " with head " << with_head);
        Driver d(shared, kPiece);
        const std::string body = pattern(size);
        const std::string all = body + "NEXT";
        std::string first = all.substr(0, with_head);
        std::string_view source = std::string_view(all).substr(with_head);
        d.take(d.spool.begin(std::make_shared<SpooledBody>(), size, first));
        const size_t in_head = std::min(with_head, size);
        EXPECT_EQ(first, all.substr(in_head, with_head - in_head));  // beyond the body: left
        d.rest = first;
        for (int reads = 0; !d.spool.all_received(); ++reads) {
          ASSERT_LT(reads, 100);
          while (!d.queued.empty()) d.write_oldest();
          ASSERT_TRUE(d.spool.can_read());
          ASSERT_GT(d.read(source, step), 0u);
          for (const auto& p : d.queued) EXPECT_EQ(p.size, std::min(kPiece, size - p.offset));
        }
        EXPECT_FALSE(d.spool.can_read());
        // The last piece is still being written.
        ASSERT_EQ(d.queued.size(), 1u);
        EXPECT_FALSE(d.spool.done());
        d.write_oldest();
        ASSERT_TRUE(d.spool.done());
        auto file = d.spool.finish();
        EXPECT_EQ(file->size, size);
        EXPECT_EQ(d.file, body);
        EXPECT_EQ(d.rest + std::string(source), all.substr(size));
        EXPECT_FALSE(d.spool.active());
        EXPECT_EQ(d.spool.ring(), 2u);  // a writer that keeps up needs no more pieces
      }
  EXPECT_EQ(shared.load(), 0u);
}

// A writer that lags: the ring grows while the server's allowance gives, the reads then wait
// for the oldest piece, resume when it is written, and the pieces are given back at the end.
TEST(BodySpool, ALaggingWriterGrowsTheRingWithinTheAllowanceThenReadsWait) {
  constexpr size_t kPiece = 4;
  struct Case {
    size_t already_taken;  // by other uploads
    size_t ring;
  };
  const Case cases[] = {{0, kSpoolPieces}, {kSpoolSharedPieces - 1, 3}, {kSpoolSharedPieces, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.already_taken);
    std::atomic<size_t> shared{c.already_taken};
    const std::string body = pattern(kPiece * 20);
    {
      Driver d(shared, kPiece);
      std::string none;
      std::string_view source = body;
      d.take(d.spool.begin(std::make_shared<SpooledBody>(), body.size(), none));
      while (d.spool.can_read()) d.read(source, kPiece);
      // Every piece of the ring is being written, so nothing is read until one comes back.
      EXPECT_EQ(d.spool.ring(), c.ring);
      EXPECT_TRUE(d.spool.waiting());
      EXPECT_EQ(d.spool.writes_in_flight(), static_cast<int>(c.ring));
      EXPECT_EQ(shared.load(), c.already_taken + (c.ring - 2));
      EXPECT_TRUE(d.write_oldest());  // the wait ends
      EXPECT_TRUE(d.spool.can_read());
      for (int turns = 0; !d.spool.all_received(); ++turns) {
        ASSERT_LT(turns, 100);
        while (d.spool.can_read()) d.read(source, kPiece);
        d.write_oldest();
      }
      while (!d.queued.empty()) d.write_oldest();
      ASSERT_TRUE(d.spool.done());
      d.spool.finish();
      EXPECT_EQ(d.file, body);
    }
    EXPECT_EQ(shared.load(), c.already_taken);
  }
}

// A failed write is kept (the first one), and a body given up still hears its writes return.
TEST(BodySpool, AFailedWriteIsKeptAndAnAbandonedBodyTakesItsWritesBack) {
  std::atomic<size_t> shared{0};
  Driver d(shared, 4);
  std::string none;
  std::string_view source = "abcdefghijkl";
  d.take(d.spool.begin(std::make_shared<SpooledBody>(), 12, none));
  d.read(source, 4);
  d.read(source, 4);
  d.write_oldest(28);  // ENOSPC
  d.write_oldest(5);
  EXPECT_EQ(d.spool.write_error(), 28);
  d.read(source, 4);
  d.spool.abandon();
  EXPECT_FALSE(d.spool.active());
  EXPECT_FALSE(d.spool.can_read());
  EXPECT_FALSE(d.write_oldest());
  EXPECT_TRUE(d.spool.consistent());
  EXPECT_EQ(d.spool.writes_in_flight(), 0);
  // The spool (and its pieces) serve the connection's next body.
  d.file.clear();
  std::string next = "xyz";
  d.take(d.spool.begin(std::make_shared<SpooledBody>(), 3, next));
  EXPECT_EQ(d.spool.write_error(), 0);
  d.write_oldest();
  ASSERT_TRUE(d.spool.done());
  EXPECT_EQ(d.spool.finish()->size, 3u);
  EXPECT_EQ(d.file, "xyz");
}

// Misuse stops the process rather than writing over a piece that is being written.
TEST(BodySpoolDeathTest, BytesBeyondTheRoomOrAWriteNeverHandedOutStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<size_t> shared{0};
  auto overfill = [&] {
    BodySpool spool(shared, 4);
    std::string none, rest;
    (void)spool.begin(std::make_shared<SpooledBody>(), 100, none);
    (void)spool.received(5, rest);
  };
  EXPECT_DEATH(overfill(), "body spool got 5 bytes with room for 4");
  auto unknown_write = [&] {
    BodySpool spool(shared, 4);
    std::string none;
    (void)spool.begin(std::make_shared<SpooledBody>(), 100, none);
    (void)spool.written(1, 0);
  };
  EXPECT_DEATH(unknown_write(), "did not hand out");
  std::atomic<size_t> none_left{kSpoolSharedPieces};
  auto read_while_waiting = [&] {
    BodySpool spool(none_left, 2);
    std::string none, rest;
    std::string two = "ab";
    (void)spool.begin(std::make_shared<SpooledBody>(), 100, two);  // piece 0 full, being written
    (void)spool.received(2, rest);  // piece 1 full: the next (0) is still being written
    (void)spool.received(1, rest);
  };
  EXPECT_DEATH(read_while_waiting(), "room for 0");
}

}  // namespace
}  // namespace quillory::http
