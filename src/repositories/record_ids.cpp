#include "repositories/record_ids.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "support/siphash.h"
#include "support/time.h"

namespace quillory {

std::string stable_hash_hex(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xff));
  uint64_t h = siphash13_zero_key(bytes);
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
