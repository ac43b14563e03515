#pragma once
// Errors are values: every fallible operation returns Result<T>.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillory {

// What went wrong, for the few callers that must act on it (retry when busy, ignore a
// cancellation, treat "exists" as done). Pages see it beside the text as `code`.
enum class ErrorCode : uint8_t {
  Failed,            // no more specific kind
  InvalidArguments,  // the caller's input was refused
  NotFound,
  AlreadyExists,
  Busy,              // someone else holds it; trying again later may succeed
  Io,
  Sqlite,            // Error::sqlite_code() has the extended result code
  Network,
  Unsupported,
  Cancelled,
};

// The stable name of a code in replies ("failed", "invalid_arguments", ...).
std::string_view error_code_name(ErrorCode code);

// An error is its exact user text plus a code. It stays a string so that the many callers that
// compare, join or format the text keep doing so; only the code is new.
class Error : public std::string {
 public:
  Error() = default;
  Error(std::string text, ErrorCode code = ErrorCode::Failed, int sqlite_code = 0)
      : std::string(std::move(text)), code_(code), sqlite_code_(sqlite_code) {}
  Error(const char* text) : std::string(text) {}

  ErrorCode code() const { return code_; }
  int sqlite_code() const { return sqlite_code_; }
  const std::string& text() const { return *this; }

 private:
  ErrorCode code_ = ErrorCode::Failed;
  int sqlite_code_ = 0;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Compared as the expected they are (the base's templates would recurse on the derived type).
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(const char* message) { return fail(std::string(message)); }

}  // namespace quillory

// Propagates the error of a Result-returning expression, else yields its value.
#define QY_TRY(var, expr)                                       \
  auto var##_result__ = (expr);                                 \
  if (!var##_result__) return ::quillory::fail(std::move(var##_result__).error()); \
  auto var = std::move(*var##_result__)

#define QY_CHECK(expr)                                          \
  do {                                                          \
    auto qy_status__ = (expr);                                  \
    if (!qy_status__) return ::quillory::fail(std::move(qy_status__).error()); \
  } while (0)
