#pragma once
// Brings over what was saved to the legacy JSON files after the first import: folders the
// database does not know, items that match no asset row (by id, path, hash, quick hash or
// source address), and the folder of matched unfiled assets.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/asset_repository.h"
#include "repositories/library_database.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::migration {

inline constexpr const char* kReconcileBackupPrefix = "reconcile_";
// Backups of reconciliations that are kept; older ones are removed.
inline constexpr size_t kReconcileBackupsKept = 5;

struct ReconcileCounts {
  int64_t items = 0;    // JSON items looked at
  int64_t written = 0;  // missing items written
  int64_t refused = 0;  // missing items the asset writer refused (logged, passed over)
};

Status run_late_json_reconciliation(const std::filesystem::path& data_dir);

Result<ReconcileCounts> reconcile_json_assets(LibraryConnection& conn, const JsonList& items,
                                              const JsonList& folders, int64_t started_at);

// "path:…", "hash:…", "quick:…", "source:…" for the sources given, trimmed and lower-cased.
std::vector<std::string> asset_match_keys(const std::optional<std::string>& path,
                                          const std::optional<std::string>& hash,
                                          const std::optional<std::string>& quick,
                                          const std::optional<std::string>& source);

// The member's text, trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_text_field(const Json& value, std::string_view member);

}  // namespace quillory::migration
