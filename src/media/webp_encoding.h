#pragma once
// WebP encoding for the pages: the web view here writes PNG for any image type it cannot encode,
// and WebP is not among those it can.
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::media {

// An image data URL (PNG, JPEG or WebP) as a WebP data URL at `quality` (0..1), its size and
// alpha kept. "图片无法解码" when the bytes are no image.
Result<std::string> encode_webp_data_url(std::string_view data_url, double quality);

}  // namespace quillory::media
