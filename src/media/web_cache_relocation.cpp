/*
 * Decides whether a cached image may be moved into the chosen folder, then moves or copies it
 * there. relocate_web_cache_file first runs checks that hand the path back with the file unmoved:
 * not a regular file, not a known image extension, already in place, outside the application's own
 * roots, or inside a protected folder. Under the media cache lock it then reuses an identical file
 * or searches for a free name. Folder checks compare canonical paths, so that symbolic links do
 * not mislead path_is_inside.
 */
#include "media/web_cache_relocation.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "media/web_image_cache_dir.h"
#include "media/file_copy.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kMoveable = {"png", "jpg", "jpeg", "gif", "bmp", "svg", "webp"};
// Fresh names tried when a collision name is itself taken (or taken meanwhile).
constexpr int kMaxNameAttempts = 100;

// lstat also reports a dangling symbolic link, so a name held by one counts as taken.
bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_utf8(const std::string& s) {
  return sanitize_utf8(s) == s;
}

std::optional<std::string> moveable_extension(const fs::path& source) {
  std::string name = source.filename().native();
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".png" gives nothing, "a.PNG" gives
  // "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_utf8(ext)) return std::nullopt;
  ext = to_lower_ascii(ext);
  for (std::string_view m : kMoveable) {
    if (m == ext) return ext;
  }
  return std::nullopt;
}

std::string now_millis_text() {
  return u128_to_string(now_millis_u128());
}

}  // namespace

// Compares component by component, so /a/bc is not inside /a/b. It works on the text alone and
// does not resolve links or "..".
bool path_is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// "a.tar.gz" with 1700 becomes "a.tar_1700.gz".
std::string relocation_collision_name(const std::string& file_name, const std::string& millis) {
  size_t dot = file_name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? file_name.substr(0, dot) : file_name;
  if (!is_utf8(stem)) stem = "web_image";
  if (!has_ext) return fmt::format("{}_{}", stem, millis);
  return fmt::format("{}_{}.{}", stem, millis, file_name.substr(dot + 1));
}

Result<std::string> relocate_web_cache_file(const fs::path& data_dir, std::string_view path,
                                            std::string_view dir, const LibraryPathCheck& named_by_library) {
  const fs::path source = local_path_from_url(path).value_or(std::string(path));
  if (!is_regular_file_followed(source)) return std::string(path);
  auto ext = moveable_extension(source);
  if (!ext) return display_path(source);

  const fs::path canonical_source = canonical_or_self(source);
  const fs::path default_cache = data_dir / intake::kDefaultWebImageCacheFolder;
  const std::array<fs::path, 3> roots = {canonical_or_self(default_cache), canonical_or_self(data_dir),
                                         canonical_or_self(temp_dir())};

  const fs::path target = intake::resolve_cache_dir_path(data_dir, dir);
  QY_CHECK(create_dirs(target));
  const fs::path canonical_target = canonical_or_self(target);

  if (path_is_inside(canonical_source, canonical_target)) return display_path(canonical_source);
  bool in_root = false;
  for (const auto& root : roots) in_root = in_root || path_is_inside(canonical_source, root);
  if (!in_root) return display_path(canonical_source);
  // Files other records point at by construction: uploads and the thumbnail folders.
  const std::array<fs::path, 4> protected_folders = {
      canonical_or_self(data_dir / kUploadsFolderName), canonical_or_self(default_cache / "thumbs"),
      canonical_or_self(intake::resolve_web_image_cache_dir(data_dir) / "thumbs"),
      canonical_or_self(canonical_target / "thumbs")};
  for (const auto& folder : protected_folders) {
    if (path_is_inside(canonical_source, folder)) return display_path(canonical_source);
  }

  // Held until the function returns, so the library check, the duplicate search and the move run
  // as one step for others that take this lock.
  QY_TRY(guard, lock_local_media_cache());
  // A record may hold the path as given, as a local path or in canonical form, so the three are
  // asked about together.
  const std::vector<std::string> source_texts = {std::string(path), source.native(),
                                                 canonical_source.native()};
  const bool still_named = named_by_library && named_by_library(source_texts);

  QY_TRY(twin, find_duplicate_file(canonical_source, canonical_target));
  if (twin) {
    // The image lives on in its twin; the source goes unless an item still names it.
    if (!still_named) ::unlink(canonical_source.c_str());
    return display_path(*twin);
  }

  std::string file_name = canonical_source.filename().native();
  std::string name = is_utf8(file_name) ? sanitize_file_name(file_name)
                                        : fmt::format("web_image_{}.{}", now_millis_text(), *ext);
  fs::path destination = canonical_target / name;
  bool copy_only = still_named;
  // For "a.png" the names tried are a.png, then a_<millis>.png, then a_<millis>_2.png, the counter
  // keeping names apart within one millisecond.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    if (attempt > 0 || exists_unfollowed(destination)) {
      std::string millis = now_millis_text();
      if (attempt > 1) millis += fmt::format("_{}", attempt);
      destination = canonical_target / relocation_collision_name(name, millis);
      if (exists_unfollowed(destination)) continue;
    }
    if (!copy_only) {
      Status moved = rename_no_replace(canonical_source, destination);
      if (moved) return display_path(destination);
      // The name was taken after the check above. Other failures, such as a move between file
      // systems, go on to the copy.
      if (is_exists_error(moved.error())) continue;
    }
    Status copied = copy_file_via_sibling(canonical_source, destination, Replace::No);
    if (!copied) {
      if (is_exists_error(copied.error())) continue;
      return fail(copied.error());
    }
    // Removed after the copy has succeeded, so a failed copy leaves the source intact.
    if (!still_named) ::unlink(canonical_source.c_str());
    return display_path(destination);
  }
  return fail(fmt::format("无法为缓存文件找到可用的名称：{}", display_path(canonical_target / name)));
}

}  // namespace quillory::media
