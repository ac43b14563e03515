#pragma once
// The browser_extension_* commands: status, pairing, accepting a web drag, installation.
#include "shell/dispatcher.h"

namespace quillory {
void register_browser_extension_commands(CommandTable& table);
}  // namespace quillory
