#pragma once
// Reference images from source texts (data URLs, local paths, file and asset URLs, web
// addresses): bytes with a MIME type, small PNG / JPEG / WebP kept byte for byte, everything else
// re-encoded as JPEG by a fixed ladder of sizes and qualities; and the data-URL family for the
// pages, which re-encodes as PNG what it does not pass on. Blocking: reads, decodes, downloads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace vips {
class VImage;
}
namespace quillory::net {
class HttpClient;
}

namespace quillory::media {

inline constexpr size_t kReferenceImageCap = 6291456;  // 6 MiB
// No reference file or download is read whole beyond this; a larger one is refused first.
inline constexpr uint64_t kReferenceReadCap = 64ull * 1024 * 1024;

struct ReferenceImage {
  std::string bytes;
  std::string mime;
};

struct ReferenceFile {
  std::string bytes;
  std::string mime;
  std::string extension;  // lower case, no dot
};

// One GET of a web address for a reference image, by the caller's HTTP client. A transport
// failure is the error; a failure while reading the body is `body_error`.
struct FetchedReference {
  long status = 0;
  std::string reason;                       // the status line's reason phrase
  std::optional<std::string> content_type;  // the raw header value
  std::string body;
  std::optional<std::string> body_error;
};
using ReferenceFetcher = std::function<Result<FetchedReference>(const std::string& url)>;

// GET with "accept: image/*,*/*" on the caller's client (its proxy and time-out); the client
// must outlive the fetcher.
ReferenceFetcher reference_fetcher(const net::HttpClient& client);

Result<ReferenceImage> load_reference_image(const ReferenceFetcher& fetch, std::string_view source);
Result<ReferenceImage> parse_image_data_url(std::string_view text);
Result<ReferenceImage> normalize_reference_image(std::string bytes, std::string mime);
// RGBA composited onto white, baseline JPEG at `quality` (1..100).
Result<std::string> compress_reference_jpeg(const vips::VImage& image, int quality);
Result<std::string> image_source_to_data_url(std::string_view source);
Result<std::string> reencode_image_as_png_data_url(std::string_view bytes);
bool is_passthrough_image_mime(std::string_view mime);
// True when the leading bytes are those of a raster format the decoder reads.
bool has_image_signature(std::string_view bytes);
Result<ReferenceFile> read_reference_file(std::string_view source);

// The file name an inline workflow image is stored under: a stem from item.name, item.content or
// node.id (default "workflow-reference") and an extension from the data URL's image subtype.
std::string workflow_reference_file_name(const Json& node, const Json& item, std::string_view data_url);
std::string workflow_reference_file_name(const SortedJson& node, const SortedJson& item,
                                         std::string_view data_url);

}  // namespace quillory::media
