#pragma once
// chat_create_file (the documents of the chat's create-file tool), chat_copy_generated_file and
// prepare_chat_vision_image.
#include "shell/dispatcher.h"

namespace quillory {

void register_chat_file_commands(CommandTable& table);

}  // namespace quillory
