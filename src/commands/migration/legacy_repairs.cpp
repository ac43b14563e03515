/*
 * Repairs asset rows in two separate ways. The first decides in SQL, within one transaction, which
 * assets stay visible, guided by a temporary table of ids taken from the given item list. The
 * second reads the metadata JSON of live image rows, saves the embedded picture as a file and
 * writes each changed record back through the asset writer, one row at a time.
 */
#include "commands/migration/legacy_repairs.h"

#include <string>
#include <vector>

#include "commands/migration/sql_support.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "repositories/asset_records.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::migration {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultEmbeddedName = "embedded_image.png";

// Blanks around the text are ignored, so "  data:image/png;base64,..." counts as embedded. The
// prefix test is case-sensitive, and anything but a string is refused before its text is read.
bool is_embedded_source(const Json& value) {
  if (!value.is_string()) return false;
  std::string_view text = trim_unicode(value.get_ref<const std::string&>());
  return text.size() >= 11 && text.starts_with("data:image/");
}

}  // namespace

Status separate_canvas_only_assets(LibraryConnection& conn, const JsonList& items,
                                   std::optional<int64_t> cutoff_ms) {
  // An error returned before the commit at the end leaves the rollback to the destructor of `tx`.
  QY_TRY(tx, BatchTransaction::begin(conn));
  QY_CHECK(sqlite_try([&] {
    {
      // Every step updates asset rows: a library without any (a first start) has nothing to repair.
      auto any = conn.cached("SELECT EXISTS (SELECT 1 FROM assets)");
      any->executeStep();
      // Leaves only the lambda: the empty transaction is still committed and the repair reports
      // success.
      if (any->getColumn(0).getInt64() == 0) return;
    }
    // The temporary table belongs to the connection, so the DELETE clears ids in case the table is
    // already there.
    conn.exec(
        "CREATE TEMP TABLE IF NOT EXISTS legacy_mobrel_asset_ids (id TEXT PRIMARY KEY); "
        "DELETE FROM legacy_mobrel_asset_ids;");
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      const Json* id = json::find(item, "id");
      if (!id || !id->is_string()) continue;
      std::string_view trimmed = trim_unicode(id->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      auto stmt = conn.cached("INSERT OR IGNORE INTO legacy_mobrel_asset_ids (id) VALUES (?1)");
      stmt->bind(1, std::string(trimmed));
      stmt->exec();
    }
    // An asset is hidden when a canvas node refers to it, the node's own item carries the same id
    // and no `sourceItemId` is set. Images and videos qualify only without a folder; texts and
    // files qualify with one too. Listed ids are exempt.
    conn.exec(
        "UPDATE assets SET mobrel_visible = 0 "
        "WHERE (file_type IN ('text', 'file') OR (file_type IN ('image', 'video') "
        "AND (folder_id IS NULL OR TRIM(folder_id) = ''))) "
        "AND EXISTS (SELECT 1 FROM canvas_nodes n WHERE n.asset_id = assets.id "
        "AND json_extract(n.metadata_json, '$.item.id') = assets.id "
        "AND COALESCE(json_extract(n.metadata_json, '$.item.sourceItemId'), '') = '') "
        "AND id NOT IN (SELECT id FROM legacy_mobrel_asset_ids)");
    // With an empty list NOT IN would spare nothing, and every old short-id text or file asset
    // without a folder would be hidden. "a1b2c3d" fits the id pattern, "A1b2c3d" does not. A row
    // without `created_at` counts as time 0.
    if (!items.empty() && cutoff_ms) {
      auto stmt = conn.cached(
          "UPDATE assets SET mobrel_visible = 0 "
          "WHERE file_type IN ('text', 'file') AND (folder_id IS NULL OR TRIM(folder_id) = '') "
          "AND length(id) = 7 AND id NOT GLOB '*[^0-9a-z]*' "
          "AND COALESCE(created_at, 0) <= ?1 "
          "AND id NOT IN (SELECT id FROM legacy_mobrel_asset_ids)");
      stmt->bind(1, *cutoff_ms);
      stmt->exec();
    }
    // Neither update above touches a listed id, so this one matters for assets that were already
    // hidden before the call.
    conn.exec("UPDATE assets SET mobrel_visible = 1 WHERE id IN (SELECT id FROM legacy_mobrel_asset_ids)");
    conn.exec("DROP TABLE legacy_mobrel_asset_ids;");
  }));
  return tx.commit();
}

Result<int64_t> move_embedded_sources_to_files(const fs::path& data_dir, LibraryConnection& conn) {
  // The texts are collected first, so the query is finished before the loop starts to rewrite the
  // same table.
  QY_TRY(texts, sqlite_try([&] {
           auto stmt = conn.cached(
               "SELECT metadata_json FROM assets WHERE deleted_at IS NULL AND file_type = 'image' "
               "AND (json_extract(metadata_json, '$.path') LIKE 'data:image/%' "
               "OR json_extract(metadata_json, '$.url') LIKE 'data:image/%')");
           std::vector<std::string> out;
           while (stmt->executeStep()) out.push_back(stmt->getColumn(0).getString());
           return out;
         }));

  int64_t rewritten = 0;
  for (const std::string& text : texts) {
    QY_TRY(record, parse_json(text));
    if (!record.is_object()) continue;

    std::string source;
    // `path` wins when both members hold a picture. `source` is a copy, so it outlives the
    // overwriting of `path` and the erasing of keys below.
    if (const Json* path = json::find(record, "path"); path && is_embedded_source(*path)) {
      source = path->get<std::string>();
    } else if (const Json* url = json::find(record, "url"); url && is_embedded_source(*url)) {
      source = url->get<std::string>();
    } else {
      continue;
    }
    std::string name = record_text(record, "name").value_or(kDefaultEmbeddedName);

    // The file is saved before the row is written, so the record is not pointed at a file that
    // failed to save.
    QY_TRY(file, media::save_data_url_upload(data_dir, name, source));
    record["path"] = file;
    // Only copies of the picture just saved go; other embedded pictures stay in the record.
    const std::string_view saved = trim_unicode(source);
    for (const char* key : {"url", "sourceUrl", "originalUrl"}) {
      const Json* value = json::find(record, key);
      if (value && is_embedded_source(*value) &&
          trim_unicode(value->get_ref<const std::string&>()) == saved) {
        record.erase(key);
      }
    }
    QY_CHECK(write_asset_row(conn, record, now_ms()));
    ++rewritten;
  }
  return rewritten;
}

}  // namespace quillory::migration
