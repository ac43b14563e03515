/*
 * Translates between file extensions and MIME types, and finds the extension in a web address.
 * Matching ignores ASCII letter case. The two MIME lookups fall back to PNG so that their callers
 * get a usable value, whereas the address lookup returns nothing when it is unsure.
 */
#include "media/media_types.h"

#include <array>
#include <utility>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "support/mime_types.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {

std::string mime_for_path(std::string_view path) {
  std::string_view mime = media_mime_for_extension(file_extension(path));
  return mime.empty() ? "image/png" : std::string(mime);
}

std::string image_ext_for_mime(std::string_view mime) {
  const std::string m = to_lower_ascii(mime);
  if (m == "image/jpeg" || m == "image/jpg") return "jpg";
  if (m == "image/gif") return "gif";
  if (m == "image/bmp") return "bmp";
  if (m == "image/svg+xml") return "svg";
  if (m == "image/webp") return "webp";
  return "png";
}

bool is_known_media_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 22> kKnown = {
      "png", "jpg",  "jpeg", "gif", "bmp", "svg",  "webp", "mp4", "mov",  "m4v", "avi",
      "mkv", "webm", "mp3",  "wav", "ogg", "opus", "flac", "aac", "aiff", "m4a", "wma"};
  const std::string ext = to_lower_ascii(extension);
  for (std::string_view k : kKnown) {
    if (k == ext) return true;
  }
  return false;
}

// Drops the query and fragment, then walks back over trailing separators to the last non-empty
// segment. For "a/b.PNG/?x=1" the cut text is "a/b.PNG/"; the first step finds nothing after the
// final slash, the second finds "b.PNG", and the result is "png".
std::optional<std::string> media_extension_from_url(std::string_view url) {
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  std::string_view segment = cut;
  size_t end = cut.size();
  while (end > 0) {
    size_t sep = cut.find_last_of("/\\", end - 1);
    size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    if (start < end) {
      segment = cut.substr(start, end - start);
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ext = trim(segment.substr(dot + 1));
  while (ext.starts_with('.')) ext.remove_prefix(1);
  while (ext.ends_with('.')) ext.remove_suffix(1);
  const std::string lowered = to_lower_ascii(ext);
  // Narrower than is_known_media_extension: audio is left out, so an address ending in "song.mp3"
  // gives no extension.
  static constexpr std::array<std::string_view, 13> kAccepted = {
      "png", "jpg", "jpeg", "gif", "bmp", "svg", "webp", "mp4", "mov", "m4v", "avi", "mkv", "webm"};
  for (std::string_view k : kAccepted) {
    if (k == lowered) return lowered;
  }
  return std::nullopt;
}

}  // namespace quillory::media
