#pragma once
// One-off repairs of databases written by older versions; the start-up runner applies each
// until it has succeeded once.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "repositories/asset_repository.h"
#include "repositories/library_database.h"
#include "support/result.h"

namespace quillory::migration {

// Hides assets that exist only as references of canvas items (mobrel_visible = 0) and shows
// every asset whose id is in the legacy item list. `cutoff_ms` (the item file's modification
// time) also hides old short-id text and file assets. All or nothing.
Status separate_canvas_only_assets(LibraryConnection& conn, const JsonList& items,
                                   std::optional<int64_t> cutoff_ms);

// Writes pictures embedded as "data:image/" URLs in live image records into the uploads folder
// and points the records at the files. Returns the number of records rewritten; records
// rewritten before a failure stay rewritten.
Result<int64_t> move_embedded_sources_to_files(const std::filesystem::path& data_dir,
                                               LibraryConnection& conn);

}  // namespace quillory::migration
