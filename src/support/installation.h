#pragma once
// The installed form of a release: <root>/versions/<version>/ holds one whole release (bin/quillory,
// VERSION, share/), and <root>/current is a symbolic link to the version in use. The launcher and
// the desktop entry go through current, so switching that one link switches the application.
#include <filesystem>
#include <optional>
#include <string>

namespace quillory {

inline constexpr const char* kInstallVersionsDir = "versions";
inline constexpr const char* kInstallCurrentLink = "current";
inline constexpr const char* kInstallExecutable = "bin/quillory";

struct Installation {
  std::filesystem::path root;
  std::filesystem::path version_dir;  // the version the executable belongs to
};

// The installation `executable` (a resolved path) belongs to: <root>/versions/<v>/bin/quillory,
// with <root>/current a link into <root>/versions. None for any other place, such as a build folder.
std::optional<Installation> installation_of(const std::filesystem::path& executable);
// The same for the running executable.
std::optional<Installation> running_installation();
// What a restart starts: <root>/current/bin/quillory for an installation (the version an update
// switched to), else the running executable; empty when that cannot be told.
std::filesystem::path relaunch_executable();

}  // namespace quillory
