#include "support/siphash.h"

#include <bit>
#include <cstring>

namespace quillory {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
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

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  length_ += n;
  // Fill the tail first.
  while (ntail_ != 0 && n > 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --n;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // The whole words in local state: through the members every word would be a store and a
  // reload (the bytes may alias them), which made hashing a large upload its slowest step.
  if (n >= 8) {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    if (c_rounds_ == 1) {
      for (; n >= 8; n -= 8, p += 8) {
        const uint64_t m = load_le64(p);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
      }
    } else {
      for (; n >= 8; n -= 8, p += 8) {
        const uint64_t m = load_le64(p);
        v3 ^= m;
        for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
        v0 ^= m;
      }
    }
    v0_ = v0;
    v1_ = v1;
    v2_ = v2;
    v3_ = v3;
  }
  for (; n > 0; --n) tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
}

void SipHasher::write_u8(uint8_t byte) {
  const char c = static_cast<char>(byte);
  write(std::string_view(&c, 1));
}

void SipHasher::write_u64_le(uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write(std::string_view(bytes, 8));
}

uint64_t SipHasher::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13_zero_key(std::string_view bytes) {
  SipHasher h(0, 0);
  h.write(bytes);
  return h.finish();
}

}  // namespace quillory
