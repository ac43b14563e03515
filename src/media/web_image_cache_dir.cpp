/*
 * Chooses the web image cache folder: resolve_web_image_cache_dir reads the remembered text and
 * hands it to resolve_cache_dir_path, which also serves folders given directly.
 */
#include "media/web_image_cache_dir.h"

#include "media/file_names.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::intake {

std::filesystem::path resolve_web_image_cache_dir(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kWebImageCacheDirFileName);
  if (text && sanitize_utf8(*text) == *text) {
    std::string_view stored = trim(*text);
    if (!stored.empty()) return resolve_cache_dir_path(data_dir, stored);
  }
  return data_dir / kDefaultWebImageCacheFolder;
}

std::filesystem::path resolve_cache_dir_path(const std::filesystem::path& data_dir, std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return data_dir / kDefaultWebImageCacheFolder;
  std::string path = media::local_path_from_url(trimmed).value_or(std::string(trimmed));
  // Relative text such as "pics" lands in the data folder as data_dir/pics, independent of the
  // process's working directory.
  if (path.starts_with('/')) return std::filesystem::path(path);
  return data_dir / path;
}

}  // namespace quillory::intake
