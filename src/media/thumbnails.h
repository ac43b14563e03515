#pragma once
// Cached JPEG thumbnails of local images, one file per source fingerprint and size bucket,
// with transparency shown over a light grey checkerboard.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace quillory::media {

struct ThumbnailFileResult {
  std::string path;   // the thumbnail file
  uint32_t size = 0;  // the bucket, not the requested size
  uint32_t width = 0;
  uint32_t height = 0;
  std::string fingerprint;   // of the source
  uint64_t file_size = 0;    // of the source, bytes
  uint64_t modified_at = 0;  // of the source, Unix milliseconds
  bool cache_hit = false;
};

// {path, size, width, height, fingerprint, fileSize, modifiedAt, cacheHit} in this order.
Json thumbnail_result_json(const ThumbnailFileResult& result);

// 256, 512, 1024 or 2048; an absent size asks for 512.
uint32_t thumbnail_bucket(std::optional<uint32_t> requested);

// The thumbnail size of a width x height image in a bucket: the longer side at most `bucket`,
// never enlarged, never below 1 x 1.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height, uint32_t bucket);

// Puts 8-bit RGBA pixels over 16 x 16 squares of grey 230 / 207 (light square top-left):
// (c * a + bg * (255 - a) + 127) / 255 per channel. `rgb` holds width * height * 3 bytes.
void composite_on_checkerboard(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* rgb);

// The thumbnail of the image at `path` (a plain path, file:// URL or asset URL) in the bucket
// of `size`, made when missing or unreadable. Thumbnails live in the web image cache folder,
// under thumbs/<bucket>/. Blocking: decodes and writes files.
Result<ThumbnailFileResult> ensure_image_thumbnail_file(const std::filesystem::path& data_dir,
                                                        std::string_view path, std::optional<uint32_t> size);

// A part of a large image for a zoomed-in preview, so the page never decodes the whole file: the
// rectangle from (left, top) to (right, bottom), given as fractions of the image's width and
// height and clamped to 0..1, scaled to fit within max_width x max_height (never enlarged), as
// JPEG bytes; `image_width` and `image_height` give the whole image's size. Blocking: decodes the
// file as far as the rectangle's last row, at 1/2, 1/4 or 1/8 size when that still gives enough
// pixels.
struct ImageRegion {
  std::string jpeg;
  uint32_t width = 0;  // of the JPEG
  uint32_t height = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
};
struct RegionRequest {
  double left = 0;
  double top = 0;
  double right = 1;
  double bottom = 1;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
};
Result<ImageRegion> render_image_region(std::string_view path, const RegionRequest& request);

}  // namespace quillory::media
