#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// Every command of this build: the rows each service of application_services() (application.h)
// adds, listed in command_registry.cpp. Built once; handlers keep no per-instance state.
const CommandTable& application_command_table();

}  // namespace quillory
