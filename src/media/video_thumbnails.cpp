/*
 * Takes one frame of a local video as a small JPEG by running ffmpeg and returns it as a base64
 * data URL. The call checks the file, reserves a temporary output name, and tries the seek points
 * in order until a run exits cleanly and has written a file. The picture is then read into memory
 * and the temporary file removed, so nothing is cached between calls.
 */
#include "media/video_thumbnails.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "support/base64.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// The order falls back towards the start for short clips: with half a second of video the first
// point lies past the end, while 0.25 s still hits a frame.
constexpr std::array<const char*, 3> kSeekPoints = {"00:00:01.000", "00:00:00.250", "00:00:00.000"};

// Output names are chosen per call from the clock; calls in the same millisecond take the next
// free number so that no two calls of this process share a file.
class TempOutput {
 public:
  // Two calls at stamp 1000 get 1000 and 1001, since a failed insert moves on to the next number.
  explicit TempOutput(const fs::path& folder) {
    std::lock_guard lock(mutex());
    int64_t stamp = now_ms();
    while (!in_use().insert(stamp).second) ++stamp;
    stamp_ = stamp;
    path_ = folder / fmt::format("thumb_{}.jpg", stamp);
  }
  // Frees the number only; deleting the file is left to the code that uses the path.
  ~TempOutput() {
    std::lock_guard lock(mutex());
    in_use().erase(stamp_);
  }
  const fs::path& path() const { return path_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<int64_t>& in_use() {
    static std::set<int64_t> s;
    return s;
  }
  int64_t stamp_ = 0;
  fs::path path_;
};

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// ffmpeg reads a leading "name:" as a protocol; an absolute path always names a file.
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace

// The search runs once per process and its result is kept, even when nothing was found, so an
// ffmpeg installed later is noticed after a restart.
std::optional<fs::path> ffmpeg_program() {
  static const std::optional<fs::path> found = find_on_path("ffmpeg");
  return found;
}

Result<std::string> video_thumbnail_data_url(std::string_view path, const VideoThumbOptions& options) {
  fs::path video = local_path_from_url(path).value_or(std::string(path));
  struct stat st {};
  if (video.empty() || ::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("video file not found: " + sanitize_utf8(video.string()));
  video = absolute_path(video);

  TempOutput output(absolute_path(temp_dir()));
  const fs::path& out = output.path();
  std::string message;
  if (!options.ffmpeg) return fail(io_error(ENOENT, "FFmpeg 调用失败: "));
  for (const char* seek : kSeekPoints) {
    ::unlink(out.c_str());
    // Placing -ss before -i seeks in the input instead of decoding up to that point. The scale
    // fixes the width at 360 and picks an even height in proportion: 1920 x 1080 becomes 360 x
    // 202.
    ChildRun run = run_child({options.ffmpeg->string(), "-y", "-hide_banner", "-loglevel", "error", "-ss", seek, "-i", video.string(),
                              "-frames:v", "1", "-vf", "scale=360:-2", "-q:v", "6", out.string()},
                             true, options.attempt_timeout);
    // A program that cannot be started will not start for another seek point either, so this ends
    // the call, whereas a time-out moves on. The whole call can thus take about three times
    // attempt_timeout.
    if (run.spawn_error) return fail(io_error(run.spawn_error, "FFmpeg 调用失败: "));
    if (run.timed_out) {
      ::unlink(out.c_str());  // whatever a killed run left may be partial
      message = fmt::format("ffmpeg did not finish within {} ms", options.attempt_timeout.count());
      continue;
    }
    // ffmpeg can exit with 0 without writing a frame when the seek lies past the end, so the file
    // has to exist too.
    if (run.exit_code == 0 && file_exists(out)) break;
    message = std::string(trim(sanitize_utf8(run.err)));
    if (message.empty()) message = std::string(trim(sanitize_utf8(run.out)));
  }

  if (!file_exists(out)) {
    if (message.empty()) return fail("video thumbnail generation failed");
    return fail("video thumbnail generation failed: " + message);
  }
  // The result is checked only after the unlink, so the temporary file goes away even when reading
  // fails.
  auto bytes = read_file(out);
  ::unlink(out.c_str());
  if (!bytes) return fail(std::move(bytes).error());
  return "data:image/jpeg;base64," + encode_base64(*bytes);
}

}  // namespace quillory::media
