#pragma once
// Helpers every subsystem's commands share.
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

inline constexpr const char* kPlatformName = "linux";

// {"code":"UNSUPPORTED_PLATFORM","feature":<feature>,"platform":"linux"}, compact, in that
// order: the error of the unsupported kind of commands for features this build does not offer.
Error unsupported_platform_error(std::string_view feature);

}  // namespace quillory
