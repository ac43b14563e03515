#pragma once
// The search text: a file beside library.db holding, for every asset row, the four columns a
// keyword is looked for in (file_name, note, source_url, metadata_json) in the form the
// keyword's LIKE compares them: ASCII letters lower-cased, each column cut at its first NUL,
// each followed by a 0xFF byte (never part of valid UTF-8, so no keyword matches across two
// columns). A keyword's first ask scans it (mapped, in parts side by side) instead of reading
// every record of the table; the rows it finds are those of the snapshot it was written from,
// and the kept row sets bring them forward from the change log as they do any set.
//
// A row the scan cannot decide exactly (a column that is not text or not valid UTF-8, or holds
// U+FFFE / U+FFFF, which LIKE reads as U+FFFD) is listed apart and tested by SQL. The file is
// written whole in the background (AssetSearchKeeper) when it is missing or has fallen behind;
// until then searches take the SQL path.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/library_database.h"
#include "support/result.h"

namespace quillory {

// The search text's file for the database file `db_file` (library.db -> library.search).
std::filesystem::path asset_search_text_path(const std::filesystem::path& db_file);

// The bytes the scan looks for: the keyword with ASCII letters lower-cased. nullopt when the
// scan cannot decide it as LIKE would (empty, not valid UTF-8, a NUL, U+FFFE / U+FFFF, or longer
// than LIKE takes): such keywords take the SQL path.
std::optional<std::string> asset_search_needle(std::string_view keyword);

// What a scan found, as of the log entry `through` (the kept row sets' terms).
struct AssetSearchScan {
  std::string token;
  int64_t through = 0;
  int64_t through_row = 0;
  std::vector<int64_t> rows;       // rows whose text holds the needle, in rowid order
  std::vector<int64_t> undecided;  // rows to test by SQL
  bool keys_chosen = false;        // `rows` holds only rows of the chosen keys
};

// Every row of the text carries a key: the values of its library_id, folder_id and file_type
// and whether it is live (deleted_at IS NULL) and shown (COALESCE(mobrel_visible, 1) = 1).
// Given the list of keys as JSON ([[library_id, folder_id, file_type, 0|1, 0|1], ...]), a choice
// says which keys a scan keeps (1) or nullopt for every row.
using AssetSearchKeyChoice = std::function<std::optional<std::vector<uint8_t>>(std::string_view key_list)>;

// Scans the search text of `db_file` for `needle` in `parts` pieces side by side. nullopt when
// there is no usable file (missing, unreadable, or not of this library's log `token`).
std::optional<AssetSearchScan> scan_asset_search_text(const std::filesystem::path& db_file,
                                                      std::string_view needle, std::string_view token,
                                                      unsigned parts,
                                                      const AssetSearchKeyChoice& choose = {});

// Whether the file is missing, of another log, no longer reached by the log, or more than
// `max_behind` entries behind it (0: the library's rows / 200, at least 1,000).
Result<bool> asset_search_text_due(LibraryConnection& conn, int64_t max_behind = 0);

// Writes the file anew from one read snapshot (a temporary sibling, then a rename).
struct AssetSearchTextBuild {
  int64_t rows = 0;
  int64_t undecided = 0;
  int64_t bytes = 0;
};
// `cancel` set: the write stops early with an error.
Result<AssetSearchTextBuild> build_asset_search_text(LibraryConnection& conn,
                                                     const std::atomic<bool>* cancel = nullptr);

// Maps the current file ahead of the first scan; false when there is none. A process maps it
// on its first search (its pages then count to the process's memory), not at start.
bool map_asset_search_text(const std::filesystem::path& db_file);

// Drops this process's mappings (tests that replace files).
void forget_asset_search_text_maps();

}  // namespace quillory
