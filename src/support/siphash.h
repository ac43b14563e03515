#pragma once
// SipHash (Aumasson and Bernstein), fed piece by piece: 64-bit output, the compression and
// finalisation round counts as parameters (1 and 3 for the phone items' signatures).
#include <cstdint>
#include <string_view>

namespace quillory {

class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int compression_rounds = 1, int finalization_rounds = 3);

  void write(std::string_view bytes);
  void write_u8(uint8_t byte);
  void write_u64_le(uint64_t value);
  // The hash of everything written so far; the hasher can go on taking bytes afterwards.
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;   // up to 7 bytes not yet compressed, little-endian
  unsigned ntail_ = 0;  // how many
  uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
};

// SipHash-1-3 with a key of sixteen zero bytes.
uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace quillory
