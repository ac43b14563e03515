// A load with the query aids set aside: every answer stays the plain statement's while the rows
// go in without the aids, and the aids come back from the rows in the same form a new file has.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repositories/asset_row_sets.h"
#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/asset_query_aids.h"
#include "repositories/sqlite_asset_repository.h"
#include "testing/test_support.h"

namespace quillory {
namespace {

// The triggers of the asset query aids (the chat titles' index keeps its own).
constexpr const char* kAssetTriggers =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN ('assets', 'asset_tags')";

using testing::ids_of;
using testing::query_i64;
using testing::query_rows;
using testing::TempDir;

// Rows of every shape the aids tell apart: folders (none, empty, named), types, tags, names and
// notes a keyword finds, equal sort keys, quick access.
JsonList assets_from(int first, int count) {
  static const std::vector<std::string> names = {"Sunset Beach.JPG", "海报设计.png", "50% off.png", "a_b.gif",
                                                 "夏日海报", "dawn.webp", "x"};
  static const std::vector<std::string> types = {"image", "video", "file"};
  JsonList out;
  for (int i = first; i < first + count; ++i) {
    Json a = {{"id", fmt::format("r{:04}", i)},
              {"name", names[i % names.size()]},
              {"type", types[i % types.size()]},
              {"createdAt", static_cast<int64_t>(1000 + i % 17)},
              {"importedAt", static_cast<int64_t>(i % 3)},
              {"updatedAt", static_cast<int64_t>(i % 11)},
              {"fileSize", static_cast<int64_t>(i % 7)},
              {"rating", static_cast<int64_t>(i % 4)}};
    if (i % 5 == 1) a["folderId"] = "";
    if (i % 5 >= 2) a["folderId"] = fmt::format("f{}", i % 3);
    if (i % 4 == 0) a["remark"] = "sunset note";
    if (i % 6 == 0) a["isQuickAccess"] = true;
    if (i % 3 == 0) a["remarks"] = Json::array({fmt::format("#tag{}", i % 4)});
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<AssetListOptions> probe_queries() {
  std::vector<AssetListOptions> out;
  for (const char* sort : {"created_at_desc", "file_name_asc", "file_size_desc", "updated_at_asc", "imported_at_asc"}) {
    AssetListOptions all;
    all.sort = sort;
    out.push_back(all);
    AssetListOptions folder = all;
    folder.folder_id = "f1";
    out.push_back(folder);
    AssetListOptions unfiled = all;
    unfiled.folder_id = "all";
    unfiled.file_type = "image";
    out.push_back(unfiled);
  }
  for (const char* keyword : {"sunset", "海报", "海", "50%", "_", "x", "zzz-none"}) {
    AssetListOptions o;
    o.keyword = keyword;
    out.push_back(o);
    o.sort = "file_name_desc";
    o.offset = 3;
    o.limit = 5;
    out.push_back(o);
  }
  AssetListOptions quick;
  quick.quick_access = true;
  out.push_back(quick);
  AssetListOptions rated;
  rated.rating = 2;
  out.push_back(rated);
  return out;
}

class AssetLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_kept_row_sets();
    auto repo = repo_now();
    auto written = repo->upsert_assets(assets_from(0, 60));
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_TRUE(catch_up_asset_search(repo->connection(), 1'000'000));
    fresh_schema_ = schema(repo->connection());
  }

  // A repository on a new connection, as every command makes one.
  std::unique_ptr<SqliteAssetRepository> repo_now() {
    auto conn = open_library_database(dir_.path());
    EXPECT_TRUE(conn) << conn.error().text();
    return std::make_unique<SqliteAssetRepository>(std::move(*conn));
  }

  static std::vector<std::string> schema(LibraryConnection& conn) {
    return query_rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }

  // Every probe, the folder counts and the tag counts against the plain statements.
  void expect_exact(const std::string& label) {
    auto repo = repo_now();
    LibraryConnection& conn = repo->connection();
    const auto queries = probe_queries();
    for (size_t i = 0; i < queries.size(); ++i) {
      const AssetListOptions& o = queries[i];
      AssetFilterSql f = build_asset_filter_sql(o);
      SQLite::Statement s(conn.db(), "SELECT json_extract(metadata_json, '$.id') FROM assets " + f.where +
                                         " ORDER BY " + asset_order_by_sql(o.sort) + " LIMIT ? OFFSET ?");
      bind_sql_values(s, f.values);
      s.bind(static_cast<int>(f.values.size()) + 1, o.limit.value_or(200));
      s.bind(static_cast<int>(f.values.size()) + 2, o.offset.value_or(0));
      std::vector<std::string> plain;
      while (s.executeStep()) plain.push_back(s.getColumn(0).getString());
      auto listed = repo->list_assets(o);
      ASSERT_TRUE(listed) << label << " query " << i << ": " << listed.error().text();
      EXPECT_EQ(ids_of(*listed), plain) << label << " query " << i;
      SQLite::Statement c(conn.db(), "SELECT COUNT(*) FROM assets " + f.where);
      bind_sql_values(c, f.values);
      c.executeStep();
      auto counted = repo->count_assets(o);
      ASSERT_TRUE(counted) << label << " query " << i << ": " << counted.error().text();
      EXPECT_EQ(*counted, c.getColumn(0).getInt64()) << label << " query " << i;
    }
    auto folders = repo->get_folder_asset_counts(std::nullopt);
    ASSERT_TRUE(folders) << folders.error().text();
    std::vector<std::string> folder_counts;
    for (const Json& e : *folders)
      folder_counts.push_back(fmt::format("{}|{}", e["folderId"].is_null() ? "" : e["folderId"].get<std::string>(),
                                          e["count"].get<int64_t>()));
    EXPECT_EQ(folder_counts,
              query_rows(conn,
                         "SELECT COALESCE(NULLIF(folder_id, ''), ''), COUNT(*) FROM assets WHERE library_id = "
                         "'default' AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1 GROUP BY "
                         "NULLIF(folder_id, '') ORDER BY NULLIF(folder_id, '')"))
        << label;
    auto tags = repo->get_tag_asset_counts(std::nullopt);
    ASSERT_TRUE(tags) << tags.error().text();
    std::vector<std::string> tag_counts;
    for (const Json& e : *tags)
      tag_counts.push_back(fmt::format("{}|{}", e["tagId"].get<std::string>(), e["count"].get<int64_t>()));
    EXPECT_EQ(tag_counts,
              query_rows(conn,
                         "SELECT asset_tags.tag_id, COUNT(DISTINCT asset_tags.asset_id) FROM asset_tags INNER JOIN "
                         "assets ON assets.id = asset_tags.asset_id WHERE assets.library_id = 'default' AND "
                         "assets.deleted_at IS NULL AND COALESCE(assets.mobrel_visible, 1) = 1 GROUP BY 1 "
                         "ORDER BY 1"))
        << label;
  }

  // Writes of every kind the library makes: new rows, renames, moves, ratings, hiding, deletion.
  void write_round(int round) {
    auto repo = repo_now();
    auto written = repo->upsert_assets(assets_from(100 + round * 50, 50));
    ASSERT_TRUE(written) << written.error().text();
    LibraryConnection& conn = repo->connection();
    conn.exec(fmt::format("UPDATE assets SET file_name = 'renamed sunset {0}', rating = 3 WHERE id = 'r{1:04}'",
                          round, round * 7));
    conn.exec(fmt::format("UPDATE assets SET folder_id = 'f2' WHERE id = 'r{:04}'", round * 7 + 1));
    conn.exec(fmt::format("UPDATE assets SET mobrel_visible = 0 WHERE id = 'r{:04}'", round * 7 + 2));
    conn.exec(fmt::format("DELETE FROM asset_tags WHERE asset_id = 'r{:04}'", round * 9));
    auto deleted = repo->delete_assets_batch({fmt::format("r{:04}", round * 7 + 3), fmt::format("r{:04}", 101 + round * 50)});
    ASSERT_TRUE(deleted) << deleted.error().text();
    conn.exec(fmt::format("DELETE FROM assets WHERE id = 'r{:04}'", round * 7 + 4));
  }

  TempDir dir_;
  std::vector<std::string> fresh_schema_;
};

TEST_F(AssetLoadTest, AFullerTableKeepsItsAids) {
  auto repo = repo_now();
  auto aside = set_asset_query_aids_aside(repo->connection(), 59);
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_FALSE(*aside);
  EXPECT_EQ(schema(repo->connection()), fresh_schema_);
  EXPECT_TRUE(repo_now()->has_query_aids());
  // Nothing holds them aside: the keeper's catch-up goes on as before.
  write_round(0);
  EXPECT_GT(*catch_up_asset_search(repo->connection(), 1'000'000), 0);
}

TEST_F(AssetLoadTest, AnswersStayExactWhileAsideAndTheAidsCatchUp) {
  expect_exact("before");
  auto loader = repo_now();
  LibraryConnection& conn = loader->connection();
  auto aside = set_asset_query_aids_aside(conn, 60);
  ASSERT_TRUE(aside) << aside.error().text();
  ASSERT_TRUE(*aside);
  EXPECT_FALSE(repo_now()->has_query_aids());
  EXPECT_EQ(query_i64(conn, kAssetTriggers), 0);

  for (int round = 0; round < 4; ++round) {
    write_round(round);
    expect_exact(fmt::format("aside, round {}", round));
    // Catch-ups (the keeper wakes at every opening) leave them aside while the load runs.
    auto keeper_side = repo_now();
    auto caught = catch_up_asset_search(keeper_side->connection(), 1'000'000);
    ASSERT_TRUE(caught) << caught.error().text();
    EXPECT_EQ(*caught, 0);
    EXPECT_FALSE(repo_now()->has_query_aids());
  }

  end_asset_load(conn);
  int64_t indexed = 0;
  for (int i = 0; i < 100; ++i) {
    auto caught = catch_up_asset_search(conn, 64);
    ASSERT_TRUE(caught) << caught.error().text();
    if (*caught == 0) break;
    indexed += *caught;
  }
  EXPECT_EQ(indexed, query_i64(conn, "SELECT COUNT(*) FROM assets"));
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM asset_search_pending"), 0);
  EXPECT_TRUE(repo_now()->has_query_aids());
  EXPECT_EQ(schema(conn), fresh_schema_);
  expect_exact("aids back");
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM asset_counts WHERE count < 0"), 0);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tag_counts WHERE count < 0"), 0);

  // And the triggers keep them from here on.
  for (int round = 4; round < 6; ++round) {
    write_round(round);
    expect_exact(fmt::format("kept again, round {}", round));
  }
}

}  // namespace
}  // namespace quillory
