#pragma once
// Errors are values: every fallible operation returns Result<T>.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace quillory {

// What went wrong, for the callers that must act on it (retry when busy, ignore a cancellation,
// treat "exists" as done). Pages see it beside the text as `code`.
enum class ErrorCode : uint8_t {
  Failed,            // no more specific kind
  InvalidArguments,  // the caller's input was refused
  NotFound,
  AlreadyExists,
  Busy,         // someone else holds it; trying again later may succeed
  Io,           // Error::os_errno() has the errno value
  Sqlite,       // Error::sqlite_code() has the extended result code
  Network,      // a request to another machine failed
  Unsupported,  // not on this platform or with this input
  Cancelled,
  Wire,  // a code another party sent (the cloud, the browser extension): Error::wire_code()
};

// The stable name of a code in replies ("failed", "invalid_arguments", ...).
std::string_view error_code_name(ErrorCode code);

// An error: the exact user text and its kind. It is no string, so code that must act on what
// went wrong asks the kind; the text is for people (`text()`, formatting, streaming).
class Error {
 public:
  static Error failed(std::string text) { return Error(ErrorCode::Failed, std::move(text)); }
  static Error invalid_arguments(std::string text) { return Error(ErrorCode::InvalidArguments, std::move(text)); }
  static Error not_found(std::string text) { return Error(ErrorCode::NotFound, std::move(text)); }
  static Error already_exists(std::string text) { return Error(ErrorCode::AlreadyExists, std::move(text)); }
  static Error busy(std::string text) { return Error(ErrorCode::Busy, std::move(text)); }
  // The text is "{description} (os error {errno})" as the system's I/O errors read.
  static Error io(int err);
  static Error io(int err, std::string text);
  // A SQLite failure with its extended result code; a busy or locked one is of the busy kind
  // and keeps the code too.
  static Error sqlite(int extended_code, std::string text);
  // Built by the net layer from its own error (net/network_error.h: `network_failure`).
  static Error network(std::string text, bool timeout = false);
  static Error unsupported(std::string text) { return Error(ErrorCode::Unsupported, std::move(text)); }
  static Error cancelled(std::string text) { return Error(ErrorCode::Cancelled, std::move(text)); }
  // A code another party answered with, kept as it was sent ("insufficient_credits").
  static Error wire(std::string code, std::string text);

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  // What the pages see as `code`: the wire code for Wire, else the kind's name ("" for Failed).
  std::string code_name() const;
  int sqlite_code() const { return detail_; }
  int os_errno() const { return code_ == ErrorCode::Io ? detail_ : 0; }
  bool timed_out() const { return code_ == ErrorCode::Network && detail_ != 0; }
  const std::string& wire_code() const { return wire_code_; }

  // The same kind with another text (a context in front, a translation), so wrapping an error
  // never loses what went wrong.
  Error with_text(std::string text) const& {
    Error out = *this;
    out.text_ = std::move(text);
    return out;
  }
  Error with_text(std::string text) && {
    text_ = std::move(text);
    return std::move(*this);
  }

  // The same kind with `before` in front of the text ("导出失败：" + text).
  Error with_prefix(std::string_view before) const& { return with_text(std::string(before) + text_); }
  Error with_prefix(std::string_view before) && {
    text_.insert(0, before);
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorCode code, std::string text, int detail = 0) : text_(std::move(text)), code_(code), detail_(detail) {}

  std::string text_;
  ErrorCode code_ = ErrorCode::Failed;
  int detail_ = 0;  // the SQLite extended code, the errno, or 1 for a timed-out request
  std::string wire_code_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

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

// A failure of the plain kind, with its text.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::failed(std::move(message)));
}
inline std::unexpected<Error> fail(const char* message) { return fail(std::string(message)); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace quillory

// Errors format as their text.
template <>
struct fmt::formatter<quillory::Error> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const quillory::Error& error, Context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(error.text()), ctx);
  }
};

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
