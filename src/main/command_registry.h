#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// Every command of this build. Each subsystem contributes its rows through its own
// register_*_commands(CommandTable&) function, called from command_registry.cpp.
const CommandTable& application_command_table();

}  // namespace quillory
