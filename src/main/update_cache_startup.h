#pragma once
#include <filesystem>
// At every start, before anything can use the update cache: put back the temporary-folder
// variables an interrupted installation left pointing at its scratch folder, clear the entries
// an earlier run left active, clean the cache, and remove earlier updaters' leftovers from the
// system temporary folder. Every failure is one "[update-cache]" line; none stops the start.
namespace quillory {

void run_update_cache_startup_cleanup();

// For an executable of an installed release: removes what an interrupted install left and lets
// the desktop entry, icons and metainfo follow the version `current` names. Failures are logged.
void run_installation_startup_upkeep(const std::filesystem::path& executable);

}  // namespace quillory
