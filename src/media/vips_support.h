#pragma once
// What every libvips user of this folder shares: one start-up, error texts, 8-bit sRGB.
#include <string>
#include <vips/vips8>

namespace quillory::media {

// Starts libvips once per process, with its operation cache off (files are replaced under the
// same name; cached loads would give stale pixels).
void ensure_vips();

// The library's message for a failed operation, its error buffer cleared.
std::string vips_error_text(const vips::VError& e);

// 8-bit sRGB, three bands or four with alpha, from whatever the decoder gave.
vips::VImage to_srgb8(vips::VImage img);

}  // namespace quillory::media
