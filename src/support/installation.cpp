/*
 * Recognises an installed release from the shape of the executable's path plus one symbolic link
 * check, and picks from that what a restart should start.
 */
#include "support/installation.h"

#include <unistd.h>

#include <system_error>

#include "support/paths.h"

namespace quillory {
namespace fs = std::filesystem;

namespace {
fs::path self_executable() {
  return executable_path().value_or(fs::path());
}
}  // namespace

std::optional<Installation> installation_of(const fs::path& executable) {
  if (executable.filename() != "quillory") return std::nullopt;
  fs::path bin = executable.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path version_dir = bin.parent_path();
  fs::path versions = version_dir.parent_path();
  if (versions.filename() != kInstallVersionsDir) return std::nullopt;
  fs::path root = versions.parent_path();
  std::error_code ec;
  // The error-code overload keeps a missing or unreadable link from throwing; either simply means
  // there is no installation.
  if (!fs::is_symlink(fs::symlink_status(root / kInstallCurrentLink, ec))) return std::nullopt;
  return Installation{root, version_dir};
}

std::optional<Installation> running_installation() {
  fs::path self = self_executable();
  if (self.empty()) return std::nullopt;
  return installation_of(self);
}

fs::path relaunch_executable() {
  fs::path self = self_executable();
  if (self.empty()) return {};
  if (auto inst = installation_of(self)) {
    fs::path next = inst->root / kInstallCurrentLink / kInstallExecutable;
    std::error_code ec;
    // access follows links, so a current that dangles, or leads to a file this process may not
    // execute, falls back to the running executable.
    if (::access(next.c_str(), X_OK) == 0) return next;
  }
  return self;
}

}  // namespace quillory
