#include "support/mime_types.h"

#include <array>
#include <utility>

#include "support/text.h"

namespace quillory {

namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view web;
  std::string_view media;
};

constexpr std::array<MimeRow, 49> kMimeTypes = {{
    {"html", "text/html; charset=utf-8", ""},
    {"htm", "text/html; charset=utf-8", ""},
    {"js", "text/javascript; charset=utf-8", ""},
    {"mjs", "text/javascript; charset=utf-8", ""},
    {"cjs", "text/javascript; charset=utf-8", ""},
    {"css", "text/css; charset=utf-8", ""},
    {"json", "application/json", "application/json; charset=utf-8"},
    {"map", "application/json", ""},
    {"webmanifest", "application/manifest+json", ""},
    {"txt", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8", ""},
    {"csv", "text/csv; charset=utf-8", ""},
    {"xml", "application/xml", ""},
    {"svg", "image/svg+xml", "image/svg+xml"},
    {"png", "image/png", "image/png"},
    {"jpg", "image/jpeg", "image/jpeg"},
    {"jpeg", "image/jpeg", "image/jpeg"},
    {"gif", "image/gif", "image/gif"},
    {"webp", "image/webp", "image/webp"},
    {"avif", "image/avif", ""},
    {"bmp", "image/bmp", "image/bmp"},
    {"ico", "image/x-icon", ""},
    {"tif", "image/tiff", ""},
    {"tiff", "image/tiff", ""},
    {"woff", "font/woff", ""},
    {"woff2", "font/woff2", ""},
    {"ttf", "font/ttf", ""},
    {"otf", "font/otf", ""},
    {"wasm", "application/wasm", "application/wasm"},
    {"onnx", "", "application/octet-stream"},
    {"pdf", "application/pdf", ""},
    {"zip", "application/zip", ""},
    {"mp4", "video/mp4", "video/mp4"},
    {"m4v", "video/mp4", "video/mp4"},
    {"mov", "video/quicktime", "video/quicktime"},
    {"webm", "video/webm", "video/webm"},
    {"mkv", "video/x-matroska", "video/x-matroska"},
    {"avi", "video/x-msvideo", "video/x-msvideo"},
    {"mp3", "audio/mpeg", "audio/mpeg"},
    {"wav", "audio/wav", "audio/wav"},
    {"aac", "audio/aac", "audio/aac"},
    {"flac", "audio/flac", "audio/flac"},
    {"m4a", "audio/mp4", "audio/mp4"},
    {"ogg", "audio/ogg", "audio/ogg"},
    {"opus", "audio/ogg", "audio/ogg"},
    {"aiff", "audio/aiff", "audio/aiff"},
    {"wma", "audio/x-ms-wma", "audio/x-ms-wma"},
    {"glb", "model/gltf-binary", ""},
    {"gltf", "model/gltf+json", ""},
}};

const MimeRow* row_for(std::string_view ext) {
  if (ext.empty()) return nullptr;
  for (const MimeRow& row : kMimeTypes)
    if (row.ext == ext) return &row;
  return nullptr;
}

}  // namespace

std::string_view web_mime_for_extension(std::string_view ext) {
  const MimeRow* row = row_for(ext);
  return row ? row->web : std::string_view{};
}

std::string_view media_mime_for_extension(std::string_view ext) {
  const MimeRow* row = row_for(ext);
  return row ? row->media : std::string_view{};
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

}  // namespace quillory
