#include "media/media_types.h"

#include <array>
#include <utility>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "support/text.h"

namespace quillory::media {

std::string mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTable = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"flac", "audio/flac"},
      {"aiff", "audio/aiff"},
      {"aac", "audio/aac"},
      {"m4a", "audio/mp4"},
      {"wma", "audio/x-ms-wma"},
      {"json", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"onnx", "application/octet-stream"},
  }};
  const std::string ext = file_extension(path);
  for (const auto& [e, mime] : kTable) {
    if (e == ext) return std::string(mime);
  }
  return "image/png";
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

std::optional<std::string> media_extension_for_mime(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTests = {{
      {"jpeg", "jpg"},   {"jpg", "jpg"},       {"gif", "gif"},    {"webp", "webp"}, {"bmp", "bmp"},
      {"svg", "svg"},    {"png", "png"},       {"image/", "png"}, {"webm", "webm"}, {"quicktime", "mov"},
      {"mov", "mov"},    {"x-m4v", "m4v"},     {"m4v", "m4v"},    {"avi", "avi"},   {"matroska", "mkv"},
      {"mkv", "mkv"},    {"audio/mp4", "m4a"}, {"mp4a", "m4a"},   {"m4a", "m4a"},   {"mp4", "mp4"},
      {"video/", "mp4"}, {"mpeg", "mp3"},      {"mp3", "mp3"},    {"wav", "wav"},   {"wave", "wav"},
      {"ogg", "ogg"},    {"opus", "ogg"},      {"flac", "flac"},  {"aac", "aac"},   {"aiff", "aiff"},
      {"wma", "wma"},    {"audio/", "bin"},
  }};
  const std::string m = to_lower_ascii(mime);
  for (const auto& [needle, ext] : kTests) {
    if (m.find(needle) != std::string::npos) return std::string(ext);
  }
  return std::nullopt;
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
  static constexpr std::array<std::string_view, 13> kAccepted = {
      "png", "jpg", "jpeg", "gif", "bmp", "svg", "webp", "mp4", "mov", "m4v", "avi", "mkv", "webm"};
  for (std::string_view k : kAccepted) {
    if (k == lowered) return lowered;
  }
  return std::nullopt;
}

}  // namespace quillory::media
