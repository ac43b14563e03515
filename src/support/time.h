#pragma once
// The clocks. Wall-clock values are Unix time and stamp records and file names; `steady_ms`
// never goes back and is the one to measure waits and intervals with.
#include <cstdint>
#include <string>

namespace quillory {

// Unix time in milliseconds; 0 for a clock set before 1970.
int64_t now_ms();

// Unix time in whole seconds (before 1970: negative).
int64_t now_s();

// Unix time in nanoseconds (before 1970: negative, which the callers refuse).
int64_t now_ns();

// Milliseconds on the monotonic clock, from an unspecified start.
int64_t steady_ms();

// RFC 3339 in UTC: "2024-05-01T08:09:10+00:00", with ".123", ".123456" or ".123456789" only when
// the fraction is not zero.
std::string rfc3339_utc(int64_t unix_ns);

}  // namespace quillory
