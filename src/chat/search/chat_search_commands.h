#pragma once
// chat_web_search: the chat's web search tool.
#include "shell/dispatcher.h"

namespace quillory {

void register_chat_search_commands(CommandTable& table);

}  // namespace quillory
