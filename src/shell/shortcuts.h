#pragma once
// Accelerator texts as the pages write them ("CommandOrControl+Shift+S", "Alt+Space") and the
// X11 key-grab form of the same key ("<Control><Shift>s").
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::shell {

// "invalid shortcut: {}" for texts that name no single key with optional modifiers.
Result<std::string> accelerator_to_keybinder(std::string_view accelerator);

}  // namespace quillory::shell
