/*
 * Adds to library.db the folders and items that the legacy JSON files hold and the database lacks.
 * The run reads both lists, makes a backup, marks its progress row as running, reconciles, and
 * then records success or failure. Reconciling first indexes the asset rows by id and by text key,
 * so an item known under another id can be recognised instead of written twice. Folders are
 * written before items, and links to folders without a row are cleared last. Work is committed in
 * batches, so an error leaves the earlier batches in place.
 */
#include "commands/migration/late_reconciliation.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/migration/json_import.h"
#include "commands/migration/migration_status.h"
#include "commands/migration/sql_support.h"
#include "media/file_names.h"
#include "repositories/asset_records.h"
#include "repositories/legacy_files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

namespace {

// What a matched item needs to know about the row it matched: whether it may still be given a
// folder.
struct IndexedAsset {
  std::string id;
  std::optional<std::string> folder_id;
  bool deleted = false;
};

struct AssetIndex {
  // Includes soft-deleted rows, so an item whose asset was deleted in the database is not written
  // again.
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, IndexedAsset> by_key;
};

// Reads the whole table in one pass. A row appears in by_key once for each of its non-blank key
// texts, so it can be found by path, hash, quick hash or source.
Result<AssetIndex> build_asset_index(LibraryConnection& conn) {
  return sqlite_try([&]() -> Result<AssetIndex> {
    AssetIndex index;
    auto stmt =
        conn.cached("SELECT id, file_path, hash, quick_hash, source_url, folder_id, deleted_at FROM assets");
    while (stmt->executeStep()) {
      QY_TRY(id, optional_text_column(*stmt, 0));
      if (!id) return fail(invalid_column_error(*stmt, 0));
      QY_TRY(path, optional_text_column(*stmt, 1));
      QY_TRY(hash, optional_text_column(*stmt, 2));
      QY_TRY(quick, optional_text_column(*stmt, 3));
      QY_TRY(source, optional_text_column(*stmt, 4));
      QY_TRY(folder, optional_text_column(*stmt, 5));
      auto deleted = stmt->getColumn(6);
      // SQLite lets a column hold other types than the declared one. A deletion time that is
      // neither NULL nor an integer fails the index, and with it the run, before any folder or
      // item is written.
      if (!deleted.isNull() && deleted.getType() != SQLITE_INTEGER) {
        return fail(invalid_column_error(*stmt, 6));
      }
      index.ids.insert(*id);
      IndexedAsset asset{*id, folder, !deleted.isNull()};
      for (std::string& key : asset_match_keys(path, hash, quick, source)) {
        index.by_key.try_emplace(std::move(key), asset);  // the first row met keeps a key
      }
    }
    return index;
  });
}

// Soft-deleted folders count as known too, so a folder deleted in the database is not brought back
// from the files.
Result<std::unordered_set<std::string>> folder_ids(LibraryConnection& conn) {
  return sqlite_try([&] {
    std::unordered_set<std::string> ids;
    auto stmt = conn.cached("SELECT id FROM folders");
    while (stmt->executeStep()) ids.insert(stmt->getColumn(0).getString());
    return ids;
  });
}

// The second name is tried only when the first is absent, not text or blank: a path of two spaces
// with url "x" gives "x".
std::optional<std::string> first_field(const Json& item, const char* a, const char* b = nullptr) {
  if (auto value = trimmed_text_field(item, a)) return value;
  if (b) return trimmed_text_field(item, b);
  return std::nullopt;
}

// The pointers lead into the caller's folder list, which must outlive the call. There is no
// savepoint here: one folder that cannot be written ends the run and its batch is not committed.
Status write_missing_folders(LibraryConnection& conn, const std::vector<const Json*>& missing, int64_t now) {
  for (size_t begin = 0; begin < missing.size(); begin += kBatchSize) {
    size_t end = std::min(missing.size(), begin + kBatchSize);
    QY_TRY(tx, BatchTransaction::begin(conn));
    for (size_t i = begin; i < end; ++i) {
      // The sort position counts within the missing folders, not the full list: if A is known and
      // B and C are missing, B gets 0 and C gets 1.
      QY_CHECK(write_folder_row(conn, *missing[i], static_cast<int64_t>(i), now));
      // A folder deleted in the files arrives deleted, as items do.
      if (auto deleted = record_deleted_at(*missing[i])) {
        QY_CHECK(sqlite_try([&] {
          auto stmt = conn.cached("UPDATE folders SET deleted_at = ?2 WHERE id = ?1");
          // The id is present here, because write_folder_row has already failed for a record
          // without one.
          stmt->bind(1, *record_text(*missing[i], "id"));
          stmt->bind(2, *deleted);
          stmt->exec();
        }));
      }
    }
    QY_CHECK(tx.commit());
  }
  return {};
}

// Each pair is an asset id and the folder id it receives.
Status fill_folders(LibraryConnection& conn, const std::vector<std::pair<std::string, std::string>>& fills,
                    int64_t now) {
  for (size_t begin = 0; begin < fills.size(); begin += kBatchSize) {
    size_t end = std::min(fills.size(), begin + kBatchSize);
    QY_TRY(tx, BatchTransaction::begin(conn));
    QY_CHECK(sqlite_try([&] {
      for (size_t i = begin; i < end; ++i) {
        // The WHERE clause tests the row again at write time, so an asset that is deleted or
        // already filed stays as it is. json_set gives the stored JSON the same folder and change
        // time as the columns.
        auto stmt = conn.cached(
            "UPDATE assets SET folder_id = ?2, updated_at = ?3, "
            "metadata_json = json_set(metadata_json, '$.folderId', ?2, '$.updatedAt', ?3) "
            "WHERE id = ?1 AND deleted_at IS NULL AND (folder_id IS NULL OR folder_id = '')");
        stmt->bind(1, fills[i].first);
        stmt->bind(2, fills[i].second);
        stmt->bind(3, now);
        stmt->exec();
      }
    }));
    QY_CHECK(tx.commit());
  }
  return {};
}

// Writes one missing item; one carrying a deletion time is stored deleted.
Status write_missing_item(LibraryConnection& conn, const Json& item, int64_t now) {
  QY_CHECK(write_asset_row(conn, item, now));
  if (auto deleted = record_deleted_at(item)) {
    auto id = record_text(item, "id");
    QY_CHECK(sqlite_try([&] {
      auto stmt = conn.cached("UPDATE assets SET deleted_at = ?2 WHERE id = ?1");
      stmt->bind(1, *id);
      stmt->bind(2, *deleted);
      stmt->exec();
    }));
  }
  return {};
}

std::string item_path_text(const Json& item) {
  const Json* path = json::find(item, "path");
  return path && path->is_string() ? path->get<std::string>() : "";
}

}  // namespace

// Returns a copy, since the trimmed view points into the JSON value. Blank text counts as absent.
std::optional<std::string> trimmed_text_field(const Json& value, std::string_view member) {
  const Json* field = json::find(value, member);
  if (!field || !field->is_string()) return std::nullopt;
  std::string_view text = trim_unicode(field->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Rows and items both pass through here, so they are trimmed and lowercased alike before
// comparison. The prefix keeps equal texts of different kinds apart: path " A.PNG " and hash
// "AB12" give "path:a.png" and "hash:ab12". The order matters, as the caller takes the first key
// that matches.
std::vector<std::string> asset_match_keys(const std::optional<std::string>& path,
                                          const std::optional<std::string>& hash,
                                          const std::optional<std::string>& quick,
                                          const std::optional<std::string>& source) {
  std::vector<std::string> keys;
  const std::pair<const char*, const std::optional<std::string>*> sources[] = {
      {"path", &path}, {"hash", &hash}, {"quick", &quick}, {"source", &source}};
  for (const auto& [kind, text] : sources) {
    if (!*text) continue;
    std::string_view trimmed = trim_unicode(**text);
    if (trimmed.empty()) continue;
    keys.push_back(fmt::format("{}:{}", kind, legacy::lower_unicode(trimmed)));
  }
  return keys;
}

Result<ReconcileCounts> reconcile_json_assets(LibraryConnection& conn, const JsonList& items,
                                              const JsonList& folders, int64_t started_at) {
  // Both snapshots are taken before any write and are not updated later, so items are compared
  // with the rows present at the start and not with each other.
  QY_TRY(index, build_asset_index(conn));
  QY_TRY(known_folders, folder_ids(conn));

  std::vector<const Json*> missing_folders;
  for (const Json& folder : folders) {
    auto id = trimmed_text_field(folder, "id");
    if (id && !known_folders.contains(*id)) missing_folders.push_back(&folder);
  }
  QY_CHECK(write_missing_folders(conn, missing_folders, started_at));

  std::vector<size_t> missing_items;
  std::vector<std::pair<std::string, std::string>> fills;
  std::unordered_set<std::string> claimed;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    auto id = trimmed_text_field(item, "id");
    // An id that has a row settles the item: nothing in that row is updated from the file, not
    // even its folder.
    if (id && index.ids.contains(*id)) continue;
    auto keys = asset_match_keys(first_field(item, "path", "url"), first_field(item, "hash"),
                                 first_field(item, "quickHash", "fingerprint"),
                                 first_field(item, "sourceUrl", "originalUrl"));
    const IndexedAsset* match = nullptr;
    for (const std::string& key : keys) {
      if (auto it = index.by_key.find(key); it != index.by_key.end()) {
        match = &it->second;
        break;
      }
    }
    if (!match) {
      missing_items.push_back(i);
      continue;
    }
    // NULL and empty text both mean that the asset has no folder.
    bool unfiled = !match->folder_id || match->folder_id->empty();
    auto folder = trimmed_text_field(item, "folderId");
    // The claim is tested last, so an item without a folder does not use it up. When several items
    // match one asset, the first in list order that names a folder decides.
    if (!match->deleted && unfiled && folder && claimed.insert(match->id).second) {
      fills.emplace_back(match->id, *folder);
    }
  }
  QY_CHECK(fill_folders(conn, fills, started_at));

  ReconcileCounts counts;
  counts.items = static_cast<int64_t>(items.size());
  const ImportLog log{fmt::format("reconcile-error-{}", started_at), "reconcile", counts.items, started_at};
  for (size_t begin = 0; begin < missing_items.size(); begin += kBatchSize) {
    size_t end = std::min(missing_items.size(), begin + kBatchSize);
    QY_TRY(tx, BatchTransaction::begin(conn));
    int64_t written = 0;
    for (size_t k = begin; k < end; ++k) {
      // The place in the full list, not among the missing items, goes into the error id: with
      // started_at 1700, the item at index 4 is logged as "reconcile-error-1700-5".
      const size_t position = missing_items[k];
      const Json& item = items[position];
      // Two failures are kept apart: an error of the savepoint itself ends the run, while a
      // refused item arrives in outcome and the batch goes on.
      QY_TRY(outcome, within_savepoint(conn, [&] { return write_missing_item(conn, item, started_at); }));
      if (outcome) {
        ++written;
        continue;
      }
      // Logged and passed over: a record that can never be written must not fail every start.
      QY_CHECK(record_import_error(conn, log, fmt::format("{}-{}", log.id, position + 1),
                                   item_path_text(item), outcome.error().text()));
      ++counts.refused;
    }
    QY_CHECK(tx.commit());
    counts.written += written;
  }

  // Only links to folders that have no row at all are cleared, and only in the default
  // library: a soft-deleted folder can still be restored with its assets.
  QY_CHECK(sqlite_try([&] {
    // Running after the fills and inserts, this also catches folder ids that those steps took from
    // items but that no folder row has.
    auto stmt = conn.cached(
        "UPDATE assets SET folder_id = NULL, updated_at = ?1, "
        "metadata_json = json_remove(json_set(metadata_json, '$.updatedAt', ?1), '$.folderId') "
        "WHERE library_id = 'default' AND deleted_at IS NULL AND folder_id IS NOT NULL "
        "AND folder_id <> '' AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = assets.folder_id)");
    stmt->bind(1, started_at);
    stmt->exec();
  }));
  return counts;
}

Status run_late_json_reconciliation(const fs::path& data_dir) {
  // The files are read before the database is opened, so a read error ends the run without a
  // progress row.
  QY_TRY(items, legacy::read_items_file(data_dir));
  QY_TRY(folders, legacy::read_folders_file(data_dir));
  const int64_t started_at = now_ms();
  QY_TRY(conn, open_library_database(data_dir));
  QY_CHECK(ensure_migration_progress_columns(conn));
  QY_CHECK(use_memory_statement_journals(conn));

  // With both lists empty, success is recorded at once, without a backup or the clearing of folder
  // links.
  if (items.empty() && folders.empty()) {
    return upsert_migration_row(
        conn, {kLateReconciliation, "success", {}, std::nullopt, std::nullopt, started_at, started_at});
  }

  // The backup precedes the first folder or item write, and a failure to make it stops the run.
  QY_CHECK(backup_legacy_library(data_dir, kReconcileBackupPrefix, true));
  QY_CHECK(prune_backups(data_dir, kReconcileBackupPrefix, kReconcileBackupsKept));
  const int64_t total = static_cast<int64_t>(items.size());
  QY_CHECK(upsert_migration_row(conn, {kLateReconciliation,
                                       "running",
                                       {total, 0, 0, 0},
                                       std::nullopt,
                                       std::nullopt,
                                       started_at,
                                       std::nullopt}));

  auto reconciled = reconcile_json_assets(conn, items, folders, started_at);
  const int64_t finished_at = now_ms();
  if (reconciled) {
    // Refused items do not make the run fail. Of 10 items with 7 already known, 2 written and 1
    // refused, the row says total 10, processed 10, success 2, failed 1.
    return upsert_migration_row(conn, {kLateReconciliation,
                                       "success",
                                       {total, total, reconciled->written, reconciled->refused},
                                       std::nullopt,
                                       std::nullopt,
                                       started_at,
                                       finished_at});
  }
  // All items are reported as failed, even if some batches were committed before the error. A
  // later run finds those rows by id and skips them.
  QY_CHECK(upsert_migration_row(conn, {kLateReconciliation,
                                       "failed",
                                       {total, 0, 0, total},
                                       std::nullopt,
                                       reconciled.error().text(),
                                       started_at,
                                       finished_at}));
  return fail(reconciled.error());
}

}  // namespace quillory::migration
