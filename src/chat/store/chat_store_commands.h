#pragma once
// The chat store's commands: conversations, messages, attachments, tool calls, summaries and the
// one-time legacy import. Each call opens its own connection to library.db, in the library
// database lane.
#include "shell/dispatcher.h"

namespace quillory {

void register_chat_store_commands(CommandTable& table);

}  // namespace quillory
