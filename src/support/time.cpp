/*
 * Reads the system and steady clocks as integer counts and formats a nanosecond Unix time as RFC
 * 3339 text.
 */
#include "support/time.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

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

std::string rfc3339_utc(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t frac = unix_ns % 1'000'000'000;
  // Division truncates towards zero, so a negative time borrows a second to keep the fraction
  // positive: -1 becomes second -1 with 999999999, printed as 1969-12-31T23:59:59.999999999+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Zero padding comes before the cut: 5 ms is 005000000 and prints as ".005".
    std::string digits = fmt::format("{:09}", frac);
    if (frac % 1'000'000 == 0)
      digits.resize(3);
    else if (frac % 1000 == 0)
      digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

}  // namespace quillory
