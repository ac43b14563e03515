#pragma once
// The desktop entry, icons and metainfo that scripts/install-release copies into the XDG data
// folder (~/.local/share) belong to one version: when `current` switches, they are written again
// from the version it names, so the menu, the icon and the software centre show the version in use.
#include <filesystem>

#include "support/result.h"

namespace quillory::updater {

// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is set.
std::filesystem::path desktop_data_home();

// Rewrites the installed copies from <root>/current/share when they differ (the desktop entry
// keeps the Exec line it was installed with). Nothing happens where no desktop entry was
// installed, or where the installed one starts another installation. Best effort: the first failure is the result, what was written stays.
Status follow_version_in_use(const std::filesystem::path& root,
                             const std::filesystem::path& data_home = desktop_data_home());

}  // namespace quillory::updater
