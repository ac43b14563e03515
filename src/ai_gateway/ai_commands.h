#pragma once
#include "shell/dispatcher.h"

namespace quillory {

// `post_ai_json`, `post_ai_text`, `get_ai_json`, `get_ai_text`, `get_ai_image_content`,
// `get_openai_compatible_models`, `get_siliconflow_vision_models`, `test_canvas_api_connection`,
// `query_canvas_api_balance`.
void register_ai_gateway_commands(CommandTable& table);

}  // namespace quillory
