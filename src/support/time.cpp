#include "support/time.h"

#include <algorithm>
#include <chrono>

namespace quillory {

using namespace std::chrono;

int64_t now_ms() {
  return std::max<int64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), 0);
}

int64_t now_s() {
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_ns() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steady_ms() {
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quillory
