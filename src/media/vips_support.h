#pragma once
// What every libvips user shares: one start-up, error texts, JPEG encoding, 8-bit sRGB.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vips/vips8>

namespace quillory::media {

// Starts libvips once per process, with its operation cache off (files are replaced under the
// same name; cached loads would give stale pixels).
void ensure_vips();
// Whether that start-up has finished in this process.
bool vips_started();

// The library's message for a failed operation, its error buffer cleared.
std::string vips_error_text(const vips::VError& e);

// Baseline JPEG at `quality` (1 to 100) without metadata. Throws vips::VError like the
// operations it follows.
std::string encode_jpeg(const vips::VImage& rgb, int quality);

// The width and height an image file shows (its orientation applied), read from its header
// alone; none when libvips cannot read the file.
std::optional<std::pair<uint32_t, uint32_t>> image_file_dimensions(const std::filesystem::path& path);

// 8-bit sRGB, three bands or four with alpha, from whatever the decoder gave.
vips::VImage to_srgb8(vips::VImage img);

}  // namespace quillory::media
