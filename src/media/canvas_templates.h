#pragma once
// Canvas template files: parsed with a depth limit, and every fixed reference image carried
// inline as a base64 data URL stored in the uploads folder, its node pointed at the file.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::media {

inline constexpr uint64_t kMaxTemplateBytes = 134217728;     // 128 MiB
inline constexpr size_t kMaxEmbeddedImageBytes = 100663296;  // 96 MiB of data URL text
inline constexpr int kMaxTemplateDepth = 128;

// JSON text to a value whose objects are ordered by key (a repeated key: the later value),
// refusing nesting deeper than kMaxTemplateDepth while it reads.
Result<SortedJson> parse_template_json(std::string_view text);

// Stores the embedded images of fixed reference image nodes anywhere in `value`.
Status rewrite_embedded_images(const std::filesystem::path& data_dir, SortedJson& value);

// The whole command: path (plain, file: or asset URL) to the rewritten value.
Result<SortedJson> read_canvas_template_json(const std::filesystem::path& data_dir, std::string_view path);

}  // namespace quillory::media
