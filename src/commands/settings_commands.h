#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// Platform capabilities, the AI debug log, the AI analysis settings, the web image cache
// folder, the network proxy and the local vision model status.
void register_settings_commands(CommandTable& table);

}  // namespace quillory
