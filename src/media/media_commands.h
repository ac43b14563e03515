#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// `ensure_image_thumbnail_file` and `get_video_thumb`.
void register_media_thumbnail_commands(CommandTable& table);

}  // namespace quillory
