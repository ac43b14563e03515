#pragma once
// The window commands of the pages: the mobrel's open, close and locks, sizing and moving,
// the resize animation and the edge trigger.
#include "commands/dispatcher.h"

namespace quillory {

void register_window_commands(CommandTable& table);

}  // namespace quillory
