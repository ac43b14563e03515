/*
 * Expands dropped paths into a flat list of media files. Each path is walked depth first, files
 * with a known extension are collected, and repeated texts are dropped at the end. Blank entries
 * and paths that cannot be examined are skipped without an error.
 */
#include "media/dropped_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "media/file_names.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// Good for one run: the found files and visited folders build up across all dropped paths and are
// not reset.
class Walk {
 public:
  Result<std::vector<std::string>> run(const std::vector<std::string>& paths) {
    for (const auto& entry : paths) {
      std::string_view trimmed = trim(entry);
      if (trimmed.empty()) continue;
      // A dropped name that is not UTF-8 comes as a file: URL.
      QY_CHECK(visit(fs::path(local_path_from_url(trimmed).value_or(std::string(trimmed))), 0));
    }
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    // The first occurrence keeps its place and its spelling; the lowered text serves only as the
    // lookup key.
    for (auto& text : found_) {
      if (seen.insert(to_lower_ascii(text)).second) kept.push_back(std::move(text));
    }
    return kept;
  }

 private:
  Status visit(const fs::path& path, int depth) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {
      // The extension comes from the name as reached, so a link counts by its own name and not its
      // target's.
      if (is_drop_media_extension(file_extension(path.filename().native())))
        found_.push_back(display_path(path));
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};
    // A folder reached again (through a link, or a link cycle) adds nothing new.
    if (!folders_.insert({st.st_dev, st.st_ino}).second) return {};
    // A dropped folder has depth 0. Files at depth 64 are still collected, but a folder there is
    // not listed.
    if (depth >= kDropWalkMaxDepth) return {};
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(Error::io(errno));
    // Names are gathered and the directory closed before descending, so nested folders do not each
    // hold a descriptor open.
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) QY_CHECK(visit(path / name, depth + 1));
    return {};
  }

  std::vector<std::string> found_;
  // Device and inode together identify a folder whatever path led to it.
  std::set<std::pair<dev_t, ino_t>> folders_;
};

}  // namespace

// The match is exact, so the extension must be lower case and without its dot: "png" matches,
// ".png" and "PNG" do not.
bool is_drop_media_extension(const std::string& extension) {
  static constexpr std::array<std::string_view, 14> kExtensions = {
      "png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif", "mp4", "mov", "webm", "avi", "mkv", "m4v"};
  for (std::string_view e : kExtensions) {
    if (e == extension) return true;
  }
  return false;
}

Result<std::vector<std::string>> collect_drop_media_paths(const std::vector<std::string>& paths) {
  return Walk().run(paths);
}

}  // namespace quillory::media
