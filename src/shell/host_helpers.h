#pragma once
// Helpers every subsystem's commands share.
#include <string>
#include <string_view>

namespace quillory {

inline constexpr const char* kPlatformName = "linux";

// {"code":"UNSUPPORTED_PLATFORM","feature":<feature>,"platform":"linux"}, compact, in that
// order: the error text of commands for features this build does not offer.
std::string unsupported_platform_error(std::string_view feature);

}  // namespace quillory
