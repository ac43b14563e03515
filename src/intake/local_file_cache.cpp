/*
 * Finds one path in the cache folder for a local file: the file itself when it already lies there,
 * an identical file found there, or a fresh copy under the first free name. Paths are made
 * canonical before they are compared, so a symlink does not hide that a file is already inside.
 * The duplicate search and the copy happen under one media cache lock.
 */
#include "intake/local_file_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "media/web_image_cache_dir.h"
#include "media/file_copy.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/web_cache_relocation.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::intake {
namespace fs = std::filesystem;

namespace {

constexpr int kLastNumber = 999;

// lstat also reports a dangling symlink, whose name is taken even though its target is missing.
bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_utf8(const std::string& s) {
  return sanitize_utf8(s) == s;
}

}  // namespace

std::string numbered_cache_name(const std::string& file_name, int n) {
  size_t dot = file_name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".env" with 2 gives ".env_2",
  // while "a.tar.gz" gives "a.tar_2.gz".
  bool has_ext = dot != std::string::npos && dot != 0 && file_name != "." && file_name != "..";
  std::string stem = has_ext ? file_name.substr(0, dot) : file_name;
  if (!is_utf8(stem)) stem = "local_file";
  if (!has_ext) return fmt::format("{}_{}", stem, n);
  return fmt::format("{}_{}.{}", stem, n, file_name.substr(dot + 1));
}

Result<std::string> cache_local_file_to_dir(const fs::path& data_dir, std::string_view path,
                                            const std::optional<std::string>& dir) {
  const fs::path source = media::local_path_from_url(path).value_or(std::string(path));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(path);
  const fs::path canonical_source = canonical_or_self(source);

  const fs::path folder = dir && !trim(*dir).empty() ? resolve_cache_dir_path(data_dir, *dir)
                                                     : resolve_web_image_cache_dir(data_dir);
  QY_CHECK(create_dirs(folder));
  const fs::path canonical_folder = canonical_or_self(folder);
  if (media::path_is_inside(canonical_source, canonical_folder)) return media::display_path(canonical_source);

  QY_TRY(guard, media::lock_local_media_cache());
  QY_TRY(twin, media::find_duplicate_file(canonical_source, canonical_folder));
  if (twin) return media::display_path(*twin);

  std::string own = canonical_source.filename().native();
  // A name that is not UTF-8 is replaced whole, extension included.
  std::string name =
      is_utf8(own) ? media::sanitize_file_name(own) : fmt::format("local_file_{}", now_ms());
  // The plain name, then _2 ... _999; an existing file is never replaced.
  for (int n = 1; n <= kLastNumber; ++n) {
    fs::path destination = canonical_folder / (n == 1 ? name : numbered_cache_name(name, n));
    if (exists_unfollowed(destination)) continue;
    Status copied = media::copy_file_via_sibling(canonical_source, destination, media::Replace::No);
    if (copied) return media::display_path(destination);
    // The name can be taken between the check and the copy; that error moves on to the next
    // number, others end the search.
    if (!media::is_exists_error(copied.error())) return fail(copied.error());
  }
  return fail(fmt::format("缓存文件夹中没有可用的文件名：{}", media::display_path(canonical_folder / name)));
}

}  // namespace quillory::intake
