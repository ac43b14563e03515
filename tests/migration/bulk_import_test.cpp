// A first import into a library without asset rows writes them with the query aids set aside and
// builds the aids from the rows afterwards: before the reply without the keeper, behind it with
// one. Either way the library then answers exactly as the plain statements do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "migration/migration_fixtures.h"
#include "repositories/asset_search_keeper.h"
#include "repositories/asset_query_aids.h"
#include "repositories/sqlite_asset_repository.h"
#include "testing/test_app.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// 260 items over three batches: folders, types, tags, names a keyword finds, a deleted one.
Json library_items() {
  Json items = Json::array();
  for (int i = 0; i < 260; ++i) {
    Json extra = {{"type", i % 4 == 0 ? "video" : "image"},
                  {"name", i % 3 == 0 ? fmt::format("海报 sunset {}.png", i) : fmt::format("dawn {}.jpg", i)},
                  {"createdAt", 1000 + i % 13},
                  {"fileSize", 10 + i % 5}};
    if (i % 5 != 0) extra["folderId"] = fmt::format("f{}", i % 3);
    if (i % 7 == 0) extra["remarks"] = Json::array({fmt::format("#t{}", i % 2)});
    if (i == 17) extra["deletedAt"] = 5000;
    items.push_back(legacy_item(fmt::format("item-{:03}", i), extra));
  }
  return items;
}

void write_library(const fs::path& dir) {
  write_items(dir, library_items());
  write_folders(dir, Json::array({legacy_folder("f0", "A"), legacy_folder("f1", "B"), legacy_folder("f2", "C")}));
}

bool aids_present(const fs::path& dir) {
  auto conn = open_library_or_die(dir);
  return SqliteAssetRepository(std::move(conn)).has_query_aids();
}

// Pages, counts and side counts of the library against the plain statements.
void expect_exact(const fs::path& dir) {
  SqliteAssetRepository repo(open_library_or_die(dir));
  std::vector<AssetListOptions> queries;
  for (const char* sort : {"created_at_desc", "file_name_asc", "file_size_desc"}) {
    AssetListOptions o;
    o.sort = sort;
    queries.push_back(o);
    o.folder_id = "f1";
    queries.push_back(o);
  }
  for (const char* keyword : {"sunset", "海报", "海", "dawn 2"}) {
    AssetListOptions o;
    o.keyword = keyword;
    queries.push_back(o);
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    const AssetListOptions& o = queries[i];
    AssetFilterSql f = build_asset_filter_sql(o);
    SQLite::Statement s(repo.connection().db(), "SELECT json_extract(metadata_json, '$.id') FROM assets " + f.where +
                                                    " ORDER BY " + asset_order_by_sql(o.sort) + " LIMIT 200");
    bind_sql_values(s, f.values);
    std::vector<std::string> plain;
    while (s.executeStep()) plain.push_back(s.getColumn(0).getString());
    auto listed = repo.list_assets(o);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(ids_of(*listed), plain) << "query " << i;
    auto counted = repo.count_assets(o);
    ASSERT_TRUE(counted) << counted.error().text();
    SQLite::Statement c(repo.connection().db(), "SELECT COUNT(*) FROM assets " + f.where);
    bind_sql_values(c, f.values);
    c.executeStep();
    EXPECT_EQ(*counted, c.getColumn(0).getInt64()) << "query " << i;
  }
  auto tags = repo.get_tag_asset_counts(std::nullopt);
  ASSERT_TRUE(tags) << tags.error().text();
  std::vector<std::string> tag_counts;
  for (const Json& e : *tags) tag_counts.push_back(fmt::format("{}|{}", e["tagId"].get<std::string>(), e["count"].get<int64_t>()));
  EXPECT_EQ(tag_counts, query_rows(repo.connection(),
                                   "SELECT tag_id, COUNT(*) FROM asset_tags INNER JOIN assets ON assets.id = asset_id "
                                   "WHERE deleted_at IS NULL GROUP BY 1 ORDER BY 1"));
  // The kept counts exist once the aids are back (the keeper may still be building them).
  if (repo.has_query_aids()) {
    EXPECT_EQ(query_i64(repo.connection(), "SELECT COALESCE(SUM(count), 0) FROM asset_counts"), 259);
  }
}

TEST(BulkFirstImport, WithoutTheKeeperTheAidsAreBackBeforeTheReply) {
  TestApp app;
  const auto dir = app.data_dir();
  write_library(dir);
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["status"], "success");
  ASSERT_TRUE(aids_present(dir));
  // The change log was made after the rows (row by row it would name all 260), and every row
  // waits for the keyword index; the searches meanwhile are exact.
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_changes"), 0);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_search_pending"), 260);
  expect_exact(dir);
  auto conn = open_library_or_die(dir);
  ASSERT_TRUE(catch_up_asset_search(conn, 1'000'000));
  expect_exact(dir);
}

TEST(BulkFirstImport, TheKeeperBuildsTheAidsBehindTheReply) {
  TestApp app;
  const auto dir = app.data_dir();
  write_library(dir);
  AssetSearchKeeper keeper;
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["status"], "success");
  // Whether or not the keeper is done, every answer is exact; once it is, the aids are all back.
  expect_exact(dir);
  keeper.wait_idle();
  ASSERT_TRUE(aids_present(dir));
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_changes"), 0);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_search_pending"), 0);
  expect_exact(dir);
}

TEST(BulkFirstImport, TheOutcomeIsWrittenBeforeTheAidsAreBuilt) {
  TestApp app;
  const auto dir = app.data_dir();
  create_library(dir);
  // Their rebuild holds the write lock: a reply written after it waits for the keeper.
  exec_sql(dir,
           "CREATE TABLE aids_at_success (present INTEGER);"
           "CREATE TRIGGER success_seen AFTER UPDATE OF status ON migrations "
           "WHEN NEW.id = 'json-to-sqlite-v1' AND NEW.status = 'success' BEGIN "
           "INSERT INTO aids_at_success SELECT COUNT(*) FROM sqlite_master WHERE name = 'asset_counts'; END");
  write_library(dir);
  auto reply = app.call("ensure_sqlite_asset_library");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["status"], "success");
  EXPECT_EQ(rows(dir, "SELECT present FROM aids_at_success"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(aids_present(dir));
  expect_exact(dir);
}

TEST(BulkFirstImport, AFullerLibraryKeepsItsAidsThroughTheRun) {
  TestApp app;
  const auto dir = app.data_dir();
  create_library(dir);
  exec_sql(dir,
           "INSERT INTO assets (id, library_id, file_name, file_type, created_at, metadata_json) "
           "VALUES ('k1', 'default', 'kept.png', 'image', 1, '{\"id\":\"k1\"}'), "
           "('k2', 'default', 'kept too.png', 'image', 2, '{\"id\":\"k2\"}')");
  const auto origin = rows(dir, "SELECT token FROM asset_change_origin");
  write_items(dir, legacy_items(1));
  auto reply = app.call("migrate_json_to_sqlite");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["status"], "success");
  // The same change log (a new one would have a new origin) with the run's row in it.
  EXPECT_EQ(rows(dir, "SELECT token FROM asset_change_origin"), origin);
  EXPECT_EQ(count_rows(dir, "SELECT COUNT(*) FROM asset_changes"), 3);
  EXPECT_TRUE(aids_present(dir));
}

}  // namespace
}  // namespace quillory::migration
