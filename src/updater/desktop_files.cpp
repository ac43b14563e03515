/*
 * Brings the desktop entry, metainfo and icons in the user's data folder in step with the version
 * that `current` names. follow_version_in_use first checks that an installed entry exists and
 * starts this installation, then copies file by file from that version's share folder, leaving
 * equal files untouched. The installed Exec line has to be read before the entry is rewritten,
 * because the new text is built around it.
 */
#include "updater/desktop_files.h"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "support/files.h"
#include "support/installation.h"
#include "support/paths.h"

namespace quillory::updater {
namespace fs = std::filesystem;

namespace {

// The Exec lines of `entry` replaced by `exec` (the installed entry's own, which names the
// launcher the user's menu starts).
std::string with_exec(std::string_view entry, std::string_view exec) {
  // Line feeds are copied as found, so a last line without one stays without one.
  // "Name=A\nExec=/x\n" with exec "Exec=/y %u" gives "Name=A\nExec=/y %u\n"; a "TryExec=" line
  // does not match and is kept.
  std::string out;
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    std::string_view line = entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += line.starts_with("Exec=") ? exec : line;
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string first_exec_line(std::string_view entry) {
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    std::string_view line = entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("Exec=")) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// True when the entry's Exec line starts this installation (its launcher, or the executable,
// resolves through `current`): only then are the copies this installation's to rewrite.
bool starts_this_installation(std::string_view exec_line, const fs::path& root) {
  std::string_view program = exec_line.substr(5);  // after "Exec="
  // Cuts the arguments off at the first space: "/opt/q/run %u" leaves "/opt/q/run". A bare program
  // name or a quoted path fails the next test and counts as another installation.
  program = program.substr(0, program.find(' '));
  if (program.empty() || program.front() != '/') return false;
  std::error_code a, b;
  fs::path started = fs::canonical(fs::path(program), a);
  fs::path in_use = fs::canonical(root / kInstallCurrentLink / kInstallExecutable, b);
  return !a && !b && started == in_use;
}

// Writes `content` to `target` unless it already holds exactly that.
Status write_if_different(const fs::path& target, std::string_view content) {
  // A target that cannot be read counts as different and is written.
  if (auto held = read_file(target); held && *held == content) return {};
  QY_CHECK(create_dirs(target.parent_path()));
  return write_file_atomic(target, content);
}

}  // namespace

fs::path desktop_data_home() {
  // A variable set to the empty string counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share";
  return {};
}

Status follow_version_in_use(const fs::path& root, const fs::path& data_home) {
  if (data_home.empty()) return {};
  const std::string id = kAppIdentifier;
  const fs::path installed_entry = data_home / "applications" / (id + ".desktop");
  std::error_code ec;
  if (!fs::is_regular_file(installed_entry, ec)) return {};
  // Resolving `current` once ties the whole copy to one version, even if the link switches
  // meanwhile. On failure canonical returns an empty path, so ec must be tested before `share` is
  // used.
  const fs::path share = fs::canonical(root / kInstallCurrentLink, ec) / "share";
  if (ec) return fail(fmt::format("the version in use cannot be read: {}", ec.message()));

  Status first_failure;
  // Keeps the first failure and lets the later copies go on.
  auto note = [&](Status st) {
    if (!st && first_failure) first_failure = st;
  };
  auto installed = read_file(installed_entry);
  const std::string exec = installed ? first_exec_line(*installed) : std::string();
  if (!starts_this_installation(exec, root)) return {};
  if (auto entry = read_file(share / "applications" / (id + ".desktop")))
    note(write_if_different(installed_entry, with_exec(*entry, exec)));
  if (auto metainfo = read_file(share / "metainfo" / (id + ".metainfo.xml")))
    note(write_if_different(data_home / "metainfo" / (id + ".metainfo.xml"), *metainfo));
  const fs::path icons = share / "icons";
  // A version without an icons folder sets ec here, so the loop is skipped and no failure is
  // noted.
  for (auto it = fs::recursive_directory_iterator(icons, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) {
      note(fail(bytes.error()));
      continue;
    }
    // The path below icons is kept: icons/hicolor/48x48/apps/a.png lands under the same subfolders
    // of the data folder.
    note(write_if_different(data_home / "icons" / fs::relative(it->path(), icons, ec), *bytes));
  }
  return first_failure;
}

}  // namespace quillory::updater
