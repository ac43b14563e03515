/*
 * Carries out requests on single files and folders: opening, revealing, deleting, copying and
 * telling what a path is. Reveal, delete and the kind query first turn the argument from a URL
 * into a path where it is one, while the copy takes its two arguments as plain paths. Decisions
 * rest on a stat that follows links, made anew in each call, so no state is shared between calls.
 * Opening and revealing end in the desktop launcher; the other operations act on the file system
 * directly.
 */
#include "media/file_operations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "media/file_copy.h"
#include "media/file_names.h"
#include "platform/desktop_launcher.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

fs::path local_path(std::string_view arg) {
  return local_path_from_url(arg).value_or(std::string(arg));
}

// A link is judged by what it points to. On failure errno is still set when this returns, and
// copy_local_file reads it for its message.
std::optional<struct stat> stat_followed(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool has_url_scheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:" style drive letters aside
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

// A program the launcher would start rather than open: an executable file holding machine code
// or a script, or a desktop entry.
bool is_launchable_program(const fs::path& path) {
  auto is_desktop_entry = [](const fs::path& p) {
    return to_lower_ascii(p.filename().string()).ends_with(".desktop");
  };
  if (is_desktop_entry(path)) return true;
  auto st = stat_followed(path);
  if (!st || !S_ISREG(st->st_mode)) return false;
  // The first test saw only the given name; this one catches a link called "report" that resolves
  // to "tool.desktop".
  if (is_desktop_entry(canonical_or_self(path))) return true;
  if ((st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // executable but unreadable: do not hand it over
  char head[4] = {};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string_view magic(head, n > 0 ? static_cast<size_t>(n) : 0);
  // The literal is split in two because a hex escape takes as many hex digits as follow, so the
  // "E" would otherwise become part of "\x7f".
  return magic.starts_with(
             "\x7f"
             "ELF") ||
         magic.starts_with("#!") || magic.starts_with("MZ");
}

// Runs before the tests in open_file, so they see the replacement path rather than the keyword.
std::string open_target(std::string_view target) {
  if (target == "SYSTEM_COMPUTER") return std::string(1, '/');
  if (target == "SYSTEM_DESKTOP") {
    if (auto home = home_dir()) return (*home / "Desktop").string();
  }
  return std::string(target);
}

}  // namespace

Status open_file(std::string_view target) {
  const std::string chosen = open_target(target);
  if (chosen.starts_with('-')) return fail(fmt::format("拒绝打开以 - 开头的目标：{}", sanitize_utf8(chosen)));
  std::optional<fs::path> file;
  if (chosen.starts_with("file:")) {
    file = local_path_from_url(chosen);
  } else if (!has_url_scheme(chosen)) {
    file = fs::path(chosen);
  }
  if (file && !file->empty() && is_launchable_program(*file)) {
    return fail(fmt::format("拒绝打开可执行程序：{}", display_path(*file)));
  }
  return platform::open_with_default_application(chosen);
}

Status show_in_folder(std::string_view arg) {
  fs::path path = local_path(arg);
  if (!stat_followed(path)) return fail(fmt::format("文件位置不存在：{}", display_path(path)));
  fs::path resolved = canonical_or_self(path);
  auto st = stat_followed(resolved);
  bool is_folder = st && S_ISDIR(st->st_mode);
  fs::path folder = resolved;
  if (!is_folder) {
    // The root is its own parent, so comparing the two detects a path with no folder above it.
    // "/tmp/a.txt" passes and gives "/tmp".
    if (!resolved.has_parent_path() || resolved.parent_path() == resolved)
      return fail("cannot resolve containing folder");
    folder = resolved.parent_path();
  }
  auto folder_st = stat_followed(folder);
  if (!folder_st || !S_ISDIR(folder_st->st_mode))
    return fail(fmt::format("文件夹不存在：{}", display_path(folder)));
  return platform::reveal_in_file_manager(resolved, is_folder);
}

Result<bool> delete_local_file(std::string_view arg) {
  fs::path path = local_path(arg);
  auto st = stat_followed(path);
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) return fail(fmt::format("不是可删除的文件：{}", display_path(path)));
  // The name itself goes: for a link that is the link, and the file it points to stays.
  if (::unlink(path.c_str()) != 0) return fail(fmt::format("删除本地文件失败：{}", os_error_text(errno)));
  return true;
}

Status copy_local_file(std::string_view src, std::string_view dest) {
  fs::path from(src);
  fs::path to(dest);
  auto src_st = stat_followed(from);
  // Nothing may run between the stat and this line, or errno could describe another call.
  if (!src_st) return fail(os_error_text(errno));
  if (!S_ISREG(src_st->st_mode)) return fail(kSourceNotAFile);
  if (auto dest_st = stat_followed(to)) {
    // Equal device and inode mean one file, even under two hard-linked names or through a link, so
    // there is nothing to copy.
    if (dest_st->st_dev == src_st->st_dev && dest_st->st_ino == src_st->st_ino) return {};
    // A link at `dest` keeps pointing where it did; its target gets the new contents.
    std::error_code ec;
    if (fs::is_symlink(to, ec)) to = canonical_or_self(to);
  }
  return copy_file_via_sibling(from, to, Replace::Yes);
}

std::string path_kind(std::string_view arg) {
  auto st = stat_followed(local_path(arg));
  if (!st) return "missing";
  if (S_ISDIR(st->st_mode)) return "directory";
  if (S_ISREG(st->st_mode)) return "file";
  // Sockets, pipes and devices exist but are reported like an absent path.
  return "missing";
}

}  // namespace quillory::media
