#pragma once
// The one table of file extensions and MIME types. It has two columns because its callers label
// files differently: `web` is what the asset protocol serves pages and local files under; `media`
// is what the media code labels reference and local media files with (a fixed, smaller set, to
// which everything else is a PNG). No system MIME database, no content sniffing here.
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// By lower-case extension without the dot; "" when the column has no entry.
std::string_view web_mime_for_extension(std::string_view ext);
std::string_view media_mime_for_extension(std::string_view ext);

// The extension for a MIME type or Content-Type value by ordered substring tests (any letter
// case): image types other than the named ones are "png", other video "mp4", other audio "bin";
// none when no test hits.
std::optional<std::string> media_extension_for_mime(std::string_view mime);

}  // namespace quillory
