#pragma once
#include <filesystem>

#include "support/result.h"

namespace quillory {

// Copies a live database with SQLite's online backup, so the copy is one consistent state
// (the write-ahead log included) even while other connections write. A busy source is waited
// for up to kLibraryBusyTimeoutMs. Error: SQLite's message (the target's, or the failed step's).
Status backup_database_online(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quillory
