#pragma once
// The wallet's cloud model catalogue with its credit prices, read strictly: a listed key given
// twice, a JSON number where a credit text belongs, or nesting of 128 levels refuses the answer.
#include <string_view>

#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::cloud {

inline constexpr const char* kCatalogueFormatError = "cloud_invalid_response: 生图模型列表格式无效";

// The answer body as the reply record (tidied top-level `models`), or kCatalogueFormatError.
Result<Json> read_cloud_image_models(std::string_view body);

CommandReply get_cloud_image_models(AppContext& app);

}  // namespace quillory::cloud
