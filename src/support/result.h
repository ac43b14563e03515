#pragma once
// Errors are values: every fallible operation returns Result<T>.
#include <expected>
#include <string>
#include <utility>

namespace quillory {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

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
