#pragma once
// Files and folders dropped on the canvas, walked into the list of media files among them.
#include <string>
#include <vector>

#include "support/result.h"

namespace quillory::media {

// Folders deeper than this below a dropped path are not entered.
inline constexpr int kDropWalkMaxDepth = 64;

// Image and video files (by extension) at or below the dropped paths, in listing order, each
// text once (ASCII letter case ignored). Links are followed, every folder is entered at most
// once, so link cycles end. A folder that cannot be listed fails the whole walk.
Result<std::vector<std::string>> collect_drop_media_paths(const std::vector<std::string>& paths);

// png jpg jpeg gif webp bmp svg avif, mp4 mov webm avi mkv m4v.
bool is_drop_media_extension(const std::string& extension);

}  // namespace quillory::media
