#pragma once
// A still of a local video for the library grid and the canvas, grabbed by ffmpeg.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::media {

// The absolute path of `ffmpeg` on the search path, looked up once per process; nullopt when
// there is none.
std::optional<std::filesystem::path> ffmpeg_program();

struct VideoThumbOptions {
  std::optional<std::filesystem::path> ffmpeg;       // nullopt: ffmpeg is not installed
  std::chrono::milliseconds attempt_timeout{30000};  // one ffmpeg run; a hung one is killed
};

// One frame near the start (at 1 s, else 0.25 s, else 0), 360 pixels wide, as
// "data:image/jpeg;base64,...". `path` is a plain path, a file: URL or an asset URL.
Result<std::string> video_thumbnail_data_url(std::string_view path, const VideoThumbOptions& options);

}  // namespace quillory::media
