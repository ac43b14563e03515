#pragma once
// The window commands of the pages: the mobrel's open, close and locks, sizing and moving,
// the resize animation, the edge trigger, the snip overlay and captures, desktop notes and the
// shortcut settings.
#include "shell/dispatcher.h"

namespace quillory {

void register_window_commands(CommandTable& table);
// The snip overlay, screen-area capture, desktop notes and shortcut settings (part of the above).
void register_desktop_commands(CommandTable& table);

}  // namespace quillory
