#pragma once
// Installs a verified release archive (.tar.gz of one folder: bin/quillory, VERSION, share/) as a
// new version of an installation and switches `current` to it. Each step leaves the installation
// whole: the archive unpacks into a hidden folder that is renamed into versions/ only once it is
// complete and checked, and `current` is replaced by renaming a new link over it, so a process
// killed at any moment leaves `current` naming a whole version (the earlier one, or the new one).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::updater {

inline constexpr const char* kTarProgram = "/usr/bin/tar";
inline constexpr const char* kPostInstallMarkerName = ".quillory-post-install";

struct ReleaseInstallOptions {
  std::filesystem::path root;                        // the installation (versions/, current)
  std::string version;                               // what the package must hold in VERSION
  std::optional<std::filesystem::path> scratch_dir;  // the unpacker's TEMP, TMP and TMPDIR
  bool write_marker = true;                          // ".quillory-post-install" beside the new executable
};

// The folder name a version gets under versions/.
std::string version_folder_name(std::string_view version);

// After `current` has switched, the desktop entry, icons and metainfo follow the new version
// (updater/desktop_files.h); their failure is logged and never fails the install.
Status install_release_archive(const ReleaseInstallOptions& options, std::string_view archive);

// Removes what an interrupted install left in <root>: unpack folders and their archives
// (versions/.incoming-*), displaced versions (versions/.old-*) and spare links (.current-*).
void remove_install_leftovers(const std::filesystem::path& root);

namespace detail {
// Tests only: runs between the named steps ("unpacked", "renamed", "marked", "linked").
void set_install_step_hook(void (*hook)(const char* step));
}  // namespace detail

}  // namespace quillory::updater
