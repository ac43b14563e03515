#pragma once
// At every start, before anything can use the update cache: put back the temporary-folder
// variables an interrupted installation left pointing at its scratch folder, clear the entries
// an earlier run left active, clean the cache, and remove earlier updaters' leftovers from the
// system temporary folder. Every failure is one "[update-cache]" line; none stops the start.
namespace quillory {

void run_update_cache_startup_cleanup();

}  // namespace quillory
