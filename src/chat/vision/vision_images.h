#pragma once
// Images attached to chat messages, made acceptable to vision models: kept as they are when
// small and of a common type, else scaled down a ladder of sizes and re-encoded (JPEG when
// opaque, PNG otherwise), and stored under their content hash in chat-vision-cache.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::chat_vision {

inline constexpr int kVisionKeepSide = 1600;
inline constexpr uint64_t kVisionKeepBytes = 2'097'152;
inline constexpr uint64_t kVisionTargetBytes = 1'572'864;
inline constexpr uint64_t kVisionHardLimitBytes = 3'145'728;
inline constexpr int64_t kVisionCacheMaxAgeSecs = 86'400;
// Decoded pixels (width x height x 4 bytes) beyond this are refused before any decoding, and so
// is a file larger than this before it is read.
inline constexpr uint64_t kVisionDecodeLimitBytes = 536'870'912;

// A width and height in pixels.
struct VisionSize {
  int width = 0;
  int height = 0;
  bool operator==(const VisionSize&) const = default;
};
// `width` x `height` fitted within `side` x `side`, keeping the aspect ratio (each side rounded,
// at least 1); unchanged when it fits already.
VisionSize vision_fit(int width, int height, int side);
// The sizes the re-encoding tries for a source of that size, in order: one per step of the
// longest-side ladder, without a step that has the size of the one before it.
std::vector<VisionSize> vision_ladder(int width, int height);

struct ChatVisionImage {
  std::string path;
  std::string mime_type;
  uint64_t byte_length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
Json chat_vision_image_json(const ChatVisionImage& image);

// The whole preparation: blocking (reads, decodes, encodes, writes the cache).
Result<ChatVisionImage> prepare_chat_vision_image(const std::filesystem::path& data_dir,
                                                  std::string_view source);

}  // namespace quillory::chat_vision
