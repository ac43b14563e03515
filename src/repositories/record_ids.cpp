#include "repositories/record_ids.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "support/time.h"

namespace quillory {
namespace {

inline uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// SipHash-1-3, keys (0, 0).
uint64_t siphash13(const unsigned char* data, size_t len) {
  SipState s;  // keys are zero, so the initial state is the bare constants
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.block(load_le(data + i, 8));
  uint64_t last = load_le(data + full, len - full) | (static_cast<uint64_t>(len & 0xff) << 56);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::string stable_hash_hex(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xff));
  uint64_t h = siphash13(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return fmt::format("{:016x}", h);
}

std::string make_record_id(std::string_view prefix, std::string_view seed) {
  static std::mutex mutex;
  static int64_t last_ms = -1;
  static uint64_t counter = 0;

  int64_t now = 0;
  uint64_t seq = 0;
  {
    // The clock is read under the lock, so the plain form goes to at most one id per
    // millisecond; a repeated (or stepped-back) millisecond takes a counter that never resets.
    std::lock_guard lock(mutex);
    now = now_ms();
    if (now > last_ms) {
      last_ms = now;
    } else {
      seq = ++counter;
    }
  }
  std::string input = fmt::format("{}:{}:{}", prefix, now, seed);
  // The first id of a millisecond keeps the plain form; later ones add their sequence after a
  // NUL, which no seed carries, so no two inputs of one millisecond can meet.
  if (seq > 0) input += fmt::format("{}{}", '\0', seq);
  return fmt::format("{}-{}-{}", prefix, now, stable_hash_hex(input));
}

}  // namespace quillory
