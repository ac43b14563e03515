#pragma once
// Fixed tables of MIME types and file extensions. No system MIME database and no content
// sniffing.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::media {

// MIME type by extension; unknown extensions and none give "image/png".
std::string mime_for_path(std::string_view path);

// "jpg", "gif", "bmp", "svg", "webp" for their exact MIME types (any letter case), else "png".
std::string image_ext_for_mime(std::string_view mime);

// Extension for a MIME type or Content-Type value by ordered substring tests; none when no
// test hits.
std::optional<std::string> media_extension_for_mime(std::string_view mime);

// One of the 22 image, video and audio extensions (letter case ignored, no dot).
bool is_known_media_extension(std::string_view extension);

// The image or video extension of a download address's last path segment.
std::optional<std::string> media_extension_from_url(std::string_view url);

}  // namespace quillory::media
