#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// The file, drop, clipboard, local media, template, web-cache, local file caching and media
// engine commands.
void register_media_file_commands(CommandTable& table);

}  // namespace quillory
