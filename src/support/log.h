#pragma once
// Single-line diagnostics on standard error, led by a bracketed tag: "[tag] message".
#include <string_view>

#include <fmt/format.h>

namespace quillory {

void log_line(std::string_view tag, std::string_view message);

template <class... Args>
void log_info(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  log_line(tag, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quillory
