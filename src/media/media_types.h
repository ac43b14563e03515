#pragma once
// The media code's MIME types and file extensions, on the one table of support/mime_types.h.
#include <optional>
#include <string>
#include <string_view>

#include "support/mime_types.h"  // media_extension_for_mime
#include "support/result.h"

namespace quillory::media {

// MIME type by extension; unknown extensions and none give "image/png".
std::string mime_for_path(std::string_view path);

// "jpg", "gif", "bmp", "svg", "webp" for their exact MIME types (any letter case), else "png".
std::string image_ext_for_mime(std::string_view mime);

// One of the 22 image, video and audio extensions (letter case ignored, no dot).
bool is_known_media_extension(std::string_view extension);

// The image or video extension of a download address's last path segment.
std::optional<std::string> media_extension_from_url(std::string_view url);

}  // namespace quillory::media
