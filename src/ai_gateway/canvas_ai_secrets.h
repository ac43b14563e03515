#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// `get_canvas_ai_secrets` {names} -> {name: value} and `set_canvas_ai_secret` {name, value}: the
// canvas AI keys and custom header values, kept in the credential store (an empty value removes
// the entry). Names are short tokens of the pages' own choosing.
void register_canvas_ai_secret_commands(CommandTable& table);

}  // namespace quillory
