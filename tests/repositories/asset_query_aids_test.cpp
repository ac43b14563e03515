// The indexed forms of the asset queries (folder-key index, kept counts, trigram pre-filter)
// against the plain statements on the same file: same rows, same order, same counts.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "repositories/asset_row_sets.h"
#include "repositories/asset_search_keeper.h"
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

// Names that exercise the LIKE rule: wildcards, the escape character, case, CJK and short runs.
const std::vector<std::string> kNames = {"Sunset Beach.JPG",
                                         "sunset-beach.jpg",
                                         "50% off.png",
                                         "500 off.png",
                                         "a_b.png",
                                         "axb.png",
                                         "C:\\dir\\x.png",
                                         "back\\slash.png",
                                         "图片素材.png",
                                         "素材库图片.jpg",
                                         "ÄBC äbc.png",
                                         "abc.png",
                                         "it's \"quoted\"",
                                         "tab\there.png",
                                         "ab",
                                         "%",
                                         "_",
                                         "\\",
                                         "Straße.png",
                                         "STRASSE.png",
                                         "emoji 🎨.png",
                                         "海报",
                                         "夏日海报",
                                         "海",
                                         "\u212Aelvin.png",
                                         "x.png"};

const std::vector<std::string> kKeywords = {"sunset",
                                            "SUNSET",
                                            "sUnSeT bEaCh",
                                            "50%",
                                            "50% off",
                                            "%",
                                            "_",
                                            "a_b",
                                            "\\",
                                            "C:\\dir",
                                            "k\\s",
                                            "图片",
                                            "片素材",
                                            "素材库图",
                                            "ä",
                                            "äbc",
                                            "ÄBC",
                                            "abc",
                                            "ab",
                                            "a",
                                            "\"quoted\"",
                                            "'s \"q",
                                            "tab\th",
                                            "strasse",
                                            "straße",
                                            "🎨",
                                            "emoji 🎨",
                                            "f1",
                                            "folder",
                                            "zzz-none",
                                            "  sunset  ",
                                            "isQuickAccess",
                                            "\"name\":\"50%",
                                            "pNg",
                                            "海报",
                                            "海",
                                            std::string("sun\0set", 7),
                                            std::string("ab\0", 3),
                                            "报",
                                            "日海",
                                            "k",
                                            "K",
                                            "kE",
                                            "g",
                                            "}",
                                            "\"",
                                            "鲸",
                                            "ＡＢ"};

class AssetQueryAidsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_library_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    repo_ = std::make_unique<SqliteAssetRepository>(std::move(*opened));
    ASSERT_TRUE(repo_->has_query_aids());
    JsonList assets;
    std::mt19937 rng(7);
    const std::vector<std::string> types = {"image", "video", "file", "text"};
    for (int i = 0; i < 160; ++i) {
      Json a = {{"id", fmt::format("a{:03}", i)},
                {"name", kNames[i % kNames.size()]},
                {"type", types[rng() % types.size()]},
                // Equal times make the later keys decide the order.
                {"createdAt", static_cast<int64_t>(1000 + (rng() % 40))},
                {"importedAt", static_cast<int64_t>(rng() % 3)},
                {"updatedAt", static_cast<int64_t>(rng() % 50)},
                {"fileSize", static_cast<int64_t>(rng() % 10)}};
      switch (rng() % 5) {
        case 0:
          break;  // no folder
        case 1:
          a["folderId"] = "";
          break;
        default:
          a["folderId"] = fmt::format("f{}", rng() % 4);
      }
      if (rng() % 4 == 0) a["remark"] = kNames[rng() % kNames.size()];
      if (rng() % 5 == 0) a["sourceUrl"] = "https://example.com/" + kNames[rng() % kNames.size()];
      if (rng() % 6 == 0) a["isQuickAccess"] = true;
      if (rng() % 3 == 0) a["remarks"] = Json::array({fmt::format("#tag{}", rng() % 3)});
      assets.push_back(std::move(a));
    }
    auto n = repo_->upsert_assets(assets);
    ASSERT_TRUE(n) << n.error().text();
    conn().exec("UPDATE assets SET mobrel_visible = 0 WHERE id IN ('a003', 'a017')");
    conn().exec("UPDATE assets SET deleted_at = 5 WHERE id IN ('a004', 'a040')");
    conn().exec("UPDATE assets SET library_id = 'other' WHERE id IN ('a005', 'a041')");
    auto indexed = catch_up_asset_search(conn(), 1'000'000);
    ASSERT_TRUE(indexed) << indexed.error().text();
    ASSERT_EQ(*indexed, 160);
  }

  LibraryConnection& conn() { return repo_->connection(); }

  // The plain statements of the reference form.
  std::vector<std::string> plain_list(const AssetListOptions& o) {
    AssetFilterSql f = build_asset_filter_sql(o);
    SQLite::Statement s(conn().db(), "SELECT json_extract(metadata_json, '$.id') FROM assets " + f.where +
                                         " ORDER BY " + asset_order_by_sql(o.sort) + " LIMIT ? OFFSET ?");
    bind_sql_values(s, f.values);
    s.bind(static_cast<int>(f.values.size()) + 1, o.limit ? std::clamp<int64_t>(*o.limit, 1, 1000) : 200);
    s.bind(static_cast<int>(f.values.size()) + 2, o.offset ? std::max<int64_t>(*o.offset, 0) : 0);
    std::vector<std::string> out;
    while (s.executeStep()) out.push_back(s.getColumn(0).getString());
    return out;
  }
  int64_t plain_count(const AssetListOptions& o) { return testing::plain_asset_count(conn().db(), o); }

  void expect_same(const AssetListOptions& o, const std::string& label) {
    auto listed = repo_->list_assets(o);
    ASSERT_TRUE(listed) << label << ": " << listed.error().text();
    EXPECT_EQ(ids_of(*listed), plain_list(o)) << label;
    auto counted = repo_->count_assets(o);
    ASSERT_TRUE(counted) << label << ": " << counted.error().text();
    EXPECT_EQ(*counted, plain_count(o)) << label;
  }

  void expect_side_counts_match() {
    auto folders = repo_->get_folder_asset_counts(std::nullopt);
    ASSERT_TRUE(folders) << folders.error().text();
    EXPECT_EQ(dump_json(Json(*folders)),
              dump_json(Json(rows_as_counts(
                  "SELECT NULLIF(folder_id, ''), COUNT(*) FROM assets WHERE library_id = 'default' AND "
                  "deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1 GROUP BY NULLIF(folder_id, '')",
                  "folderId"))));
    auto tags = repo_->get_tag_asset_counts(std::nullopt);
    ASSERT_TRUE(tags) << tags.error().text();
    EXPECT_EQ(dump_json(Json(*tags)),
              dump_json(Json(rows_as_counts(
                  "SELECT asset_tags.tag_id, COUNT(DISTINCT asset_tags.asset_id) FROM asset_tags INNER JOIN "
                  "assets ON assets.id = asset_tags.asset_id WHERE assets.library_id = 'default' AND "
                  "assets.deleted_at IS NULL AND COALESCE(assets.mobrel_visible, 1) = 1 GROUP BY "
                  "asset_tags.tag_id",
                  "tagId"))));
  }

  // A count of one tag (and of two) in each library equals the plain count.
  void expect_tag_filter_counts_match() {
    std::vector<std::string> tags = query_rows(conn(), "SELECT DISTINCT tag_id FROM asset_tags ORDER BY 1");
    tags.push_back("tag-none");
    for (const std::string& tag : tags) {
      for (const std::optional<std::string>& library : {std::optional<std::string>{}, std::optional<std::string>{"other"}}) {
        AssetListOptions o;
        o.library_id = library;
        o.tags = std::vector<std::string>{tag};
        auto counted = repo_->count_assets(o);
        ASSERT_TRUE(counted) << tag << ": " << counted.error().text();
        EXPECT_EQ(*counted, plain_count(o)) << tag;
        o.tags->push_back(tags.front());
        counted = repo_->count_assets(o);
        ASSERT_TRUE(counted) << tag << ": " << counted.error().text();
        EXPECT_EQ(*counted, plain_count(o)) << tag << " and " << tags.front();
      }
    }
  }

  JsonList rows_as_counts(const std::string& sql, const char* key) {
    SQLite::Statement s(conn().db(), sql);
    JsonList out;
    while (s.executeStep()) {
      Json row = Json::object();
      row[key] = s.getColumn(0).isNull() ? Json(nullptr) : Json(s.getColumn(0).getString());
      row["count"] = s.getColumn(1).getInt64();
      out.push_back(std::move(row));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<SqliteAssetRepository> repo_;
};

std::vector<AssetListOptions> view_queries() {
  std::vector<AssetListOptions> out;
  const std::vector<std::optional<std::string>> sorts = {
      std::nullopt,       "created_at_desc", "file_name_asc",   "file_name_desc",
      " file_size_desc ", "updated_at_desc", "imported_at_asc", "created_at_asc"};
  for (const auto& sort : sorts) {
    for (int shape = 0; shape < 7; ++shape) {
      AssetListOptions o;
      o.sort = sort;
      switch (shape) {
        case 0:
          o.folder_id = "all";
          break;
        case 1:
          o.folder_ids = std::vector<std::string>{"f2", " f0 ", "f2", ""};
          break;
        case 2:
          o.folder_id = " f1 ";
          break;
        case 3:
          o.folder_id = "all";
          o.file_type = "image";
          break;
        case 4:
          o.quick_access = true;
          break;
        case 5:
          o.folder_ids = std::vector<std::string>{" ", ""};
          o.folder_id = "f3";
          o.file_type = " video ";
          break;
        case 6:
          o.library_id = "other";
          break;
      }
      for (int64_t offset : {0, 7, 50}) {
        o.offset = offset;
        o.limit = offset == 0 ? std::nullopt : std::optional<int64_t>(9);
        out.push_back(o);
      }
    }
  }
  return out;
}

TEST_F(AssetQueryAidsTest, ViewQueriesMatchThePlainStatements) {
  auto queries = view_queries();
  for (size_t i = 0; i < queries.size(); ++i) expect_same(queries[i], fmt::format("query {}", i));
}

TEST_F(AssetQueryAidsTest, KeywordSearchMatchesPlainLike) {
  for (const auto& k : kKeywords) {
    AssetListOptions o;
    o.keyword = k;
    o.limit = 1000;
    expect_same(o, "keyword " + k);
    o.file_type = "image";
    o.sort = "file_name_asc";
    expect_same(o, "keyword and type " + k);
  }
  // The pre-filter is really used for longer keywords and never for short ones.
  EXPECT_TRUE(keyword_trigram_query("sunset").has_value());
  EXPECT_FALSE(keyword_trigram_query("图片").has_value());
  EXPECT_FALSE(keyword_trigram_query("ab").has_value());
  EXPECT_EQ(*keyword_trigram_query("say \"hi\""), "\"say\" AND \" \"\"h\" AND \"hi\"\"\"");
}

// A keyword with thousands of candidates takes the ordered walk; its pages and counts still
// match the plain statements, at the start and deep in the list.
TEST_F(AssetQueryAidsTest, KeywordWithManyCandidatesMatchesPlainLike) {
  conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
      "INSERT INTO assets (id, library_id, folder_id, file_name, file_type, created_at, imported_at, "
      "metadata_json) "
      "SELECT 'bulk' || i, 'default', CASE WHEN i % 3 = 0 THEN NULL ELSE 'f1' END, "
      "CASE WHEN i % 2 = 0 THEN 'Sunset ' || i ELSE 'sun set ' || i END, 'image', 1000 + i % 37, i % 5, "
      "json_object('id', 'bulk' || i, 'name', CASE WHEN i % 7 = 0 THEN 'SUNSET' ELSE 'dawn' END) FROM n");
  for (const char* k : {"sunset", "SUNSET", "sun set", "set 1", "unset 4"}) {
    for (int64_t offset : {0, 150, 2000}) {
      AssetListOptions o;
      o.keyword = k;
      o.offset = offset;
      expect_same(o, fmt::format("keyword {} offset {}", k, offset));
      o.file_type = "image";
      o.sort = "file_name_desc";
      expect_same(o, fmt::format("keyword {} by name offset {}", k, offset));
    }
  }
}

// The planner's facts from the file itself, to see which form a page takes.
struct FileFacts final : AssetQueryFacts {
  explicit FileFacts(LibraryConnection& c) : conn(c) {}
  Result<std::vector<std::string>> index_terms(const std::pair<std::string, std::string>&, int64_t) override {
    return std::vector<std::string>{};
  }
  Result<bool> rows_queued() override { return false; }
  Result<bool> at_least_candidates(const std::string&, int64_t) override { return false; }
  Result<int64_t> library_total(const std::string& library) override {
    return query_i64(conn, fmt::format("SELECT COALESCE(SUM(count), 0) FROM asset_counts WHERE library_id = '{}'",
                                       library));
  }
  Result<int64_t> tag_total(const std::string& library, const std::string& tag) override {
    return query_i64(conn, fmt::format("SELECT COALESCE(SUM(count), 0) FROM tag_counts WHERE library_id = '{}' AND "
                                       "tag_id = '{}'",
                                       library, tag));
  }
  Result<std::optional<int64_t>> kept_count(const AssetQuerySql& counted) override {
    SQLite::Statement s(conn.db(), counted.sql);
    bind_sql_values(s, counted.values);
    s.executeStep();
    return std::optional<int64_t>(s.getColumn(0).getInt64());
  }
  LibraryConnection& conn;
};

// Every page of the view's counted filters, in every order and at every offset, equals the plain
// statement's: those past the middle are walked from the far end, those of a few folders merge
// each folder's range, and both forms are really taken.
TEST_F(AssetQueryAidsTest, DeepPagesMatchThePlainStatements) {
  FileFacts facts(conn());
  int reversed = 0;
  int merged = 0;
  for (const auto& sort : {std::optional<std::string>{}, std::optional<std::string>{"file_name_desc"},
                           std::optional<std::string>{"file_size_asc"}, std::optional<std::string>{"updated_at_desc"}}) {
    for (int shape = 0; shape < 4; ++shape) {
      AssetListOptions o;
      o.sort = sort;
      if (shape == 1) o.folder_id = "all";
      if (shape == 2) o.folder_ids = std::vector<std::string>{"f2", " f0 ", "f2", "f3"};
      if (shape == 3) {
        o.folder_ids = std::vector<std::string>{"f1", "f0"};
        o.file_type = "image";
      }
      const int64_t total = plain_count(o);
      for (int64_t offset = 0; offset <= total + 1; ++offset) {
        for (int64_t limit : {1, 7}) {
          o.offset = offset;
          o.limit = limit;
          const std::string label = fmt::format("{} shape {} offset {} limit {}", sort.value_or("default"), shape,
                                                offset, limit);
          auto listed = repo_->list_assets(o);
          ASSERT_TRUE(listed) << label << ": " << listed.error().text();
          EXPECT_EQ(ids_of(*listed), plain_list(o)) << label;
          auto plan = plan_asset_page(facts, o, true);
          ASSERT_TRUE(plan && *plan) << label;
          const std::string& sql = (*plan)->sql;
          if (sql.find(" UNION ALL ") != std::string::npos) ++merged;
          const std::string inner = sql.substr(0, sql.find(" LIMIT ? OFFSET ?"));
          if (inner.find("ORDER BY " + asset_order_by_sql(o.sort)) == std::string::npos) ++reversed;
        }
      }
    }
  }
  EXPECT_GT(reversed, 100);
  EXPECT_GT(merged, 50);
}

// Pages of common tags walk the order testing each row's links, rare ones build their list; both
// give the plain statement's rows, with trash, hidden rows, another library, repeated tags,
// other filters and deep offsets.
TEST_F(AssetQueryAidsTest, TagPagesMatchThePlainStatements) {
  conn().exec(
      "INSERT OR IGNORE INTO tags (id, library_id, name) VALUES ('tag-common', 'default', 'common'), "
      "('tag-half', 'default', 'half'); "
      "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT id, 'tag-common' FROM assets WHERE rowid % 5 != 0; "
      "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) SELECT id, 'tag-half' FROM assets WHERE rowid % 2 = 0; "
      "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES ('a003', 'tag-common'), ('a004', 'tag-common'), "
      "('a005', 'tag-common'), ('a040', 'tag-half'), ('a041', 'tag-half')");
  // A rare tag on three live rows and on a hidden, a deleted and another library's row.
  conn().exec(
      "INSERT OR IGNORE INTO tags (id, library_id, name) VALUES ('tag-rare', 'default', 'rare'); "
      "INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES ('a010', 'tag-rare'), ('a021', 'tag-rare'), "
      "('a032', 'tag-rare'), ('a003', 'tag-rare'), ('a004', 'tag-rare'), ('a005', 'tag-rare')");
  const std::vector<std::vector<std::string>> tag_sets = {
      {"tag-common"}, {"tag-half"}, {"tag-common", "tag-half"}, {"tag-half", "tag-common", "tag-half"},
      {"tag-common", "tag0"}, {"tag1"}, {"tag-none"}, {"tag-common", "tag-none"},
      {"tag-rare"}, {"tag-common", "tag-rare"}, {"tag-rare", "tag-half", "tag-rare"}};
  FileFacts facts(conn());
  int probed = 0;
  int listed = 0;
  int drawn = 0;
  for (const auto& tags : tag_sets) {
    for (const auto& sort : {std::optional<std::string>{}, std::optional<std::string>{"file_name_asc"}}) {
      for (int shape = 0; shape < 4; ++shape) {
        for (const auto& [offset, limit] : {std::pair<int64_t, int64_t>{0, 5}, {3, 9}, {40, 9}, {0, 200}}) {
          AssetListOptions o;
          o.tags = tags;
          o.sort = sort;
          o.offset = offset;
          o.limit = limit;
          if (shape == 1) o.file_type = "image";
          if (shape == 2) o.folder_id = "f1";
          if (shape == 3) o.keyword = "png";
          const std::string label = fmt::format("{} shape {} offset {} limit {}", fmt::join(tags, "+"), shape,
                                                offset, limit);
          auto listed_page = repo_->list_assets(o);
          ASSERT_TRUE(listed_page) << label << ": " << listed_page.error().text();
          EXPECT_EQ(ids_of(*listed_page), plain_list(o)) << label;
          auto counted = repo_->count_assets(o);
          ASSERT_TRUE(counted) << label << ": " << counted.error().text();
          EXPECT_EQ(*counted, plain_count(o)) << label;
          auto plan = plan_asset_page(facts, o, true);
          ASSERT_TRUE(plan && *plan) << label;
          if ((*plan)->sql.find("FROM asset_tags INDEXED BY idx_asset_tags_tag_id WHERE tag_id = ?") !=
              std::string::npos)
            ++drawn;
          else
            ((*plan)->sql.find("EXISTS (SELECT 1 FROM asset_tags") != std::string::npos ? probed : listed) += 1;
        }
      }
    }
  }
  // Every form was really taken: the rare tag's pages are drawn from its links.
  EXPECT_GT(probed, 20);
  EXPECT_GT(listed, 20);
  EXPECT_EQ(drawn, 3 * 2 * 4 * 4);
}

TEST_F(AssetQueryAidsTest, CountsFollowEveryKindOfWrite) {
  expect_side_counts_match();
  // Moves, type changes, hiding, deletion, revival, another library, a hard delete, new rows.
  conn().exec("UPDATE assets SET folder_id = 'f9' WHERE id IN ('a010', 'a011')");
  conn().exec("UPDATE assets SET folder_id = NULL WHERE id = 'a012'");
  conn().exec("UPDATE assets SET file_type = NULL WHERE id = 'a013'");
  conn().exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'a014'");
  conn().exec("UPDATE assets SET mobrel_visible = 1 WHERE id = 'a003'");
  conn().exec("UPDATE assets SET deleted_at = 9 WHERE id = 'a015'");
  conn().exec("UPDATE assets SET deleted_at = NULL WHERE id = 'a004'");
  conn().exec("UPDATE assets SET library_id = NULL WHERE id = 'a016'");
  conn().exec("DELETE FROM assets WHERE id IN ('a018', 'a017')");
  auto moved = repo_->move_assets_from_folders({"f1"}, std::string("f2"));
  ASSERT_TRUE(moved) << moved.error().text();
  auto deleted = repo_->delete_assets_batch({"a020", "a021"});
  ASSERT_TRUE(deleted) << deleted.error().text();
  auto written = repo_->upsert_assets(
      {Json{{"id", "a020"}, {"name", "Back again sunset.png"}, {"type", "image"}, {"folderId", "f9"}},
       Json{{"id", "new1"}, {"name", "brand new.png"}, {"type", "video"}}});
  ASSERT_TRUE(written) << written.error().text();
  expect_side_counts_match();
  auto queries = view_queries();
  for (size_t i = 0; i < queries.size(); i += 5) expect_same(queries[i], fmt::format("after writes {}", i));
  for (const auto& k : {"sunset", "brand new", "Back again"}) {
    AssetListOptions o;
    o.keyword = k;
    expect_same(o, std::string("after writes, keyword ") + k);
  }
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_counts WHERE count < 0"), 0);
}

// The analysis counts as the plain statement answers them.
Json plain_analysis_counts(LibraryConnection& conn, const std::string& library) {
  const std::string b = kAssetAnalyzedTest;
  SQLite::Statement s(
      conn.db(),
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN " + b + " THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN NOT (" +
          b +
          ") AND json_type(metadata_json, '$.glimraAnalysisFailure') IS NOT NULL AND "
          "COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) < 3 THEN 1 ELSE 0 END), "
          "0), COALESCE(SUM(CASE WHEN NOT (" +
          b +
          ") AND COALESCE(json_extract(metadata_json, '$.glimraAnalysisFailure.attempts'), 0) >= 3 THEN 1 ELSE 0 "
          "END), 0) FROM assets WHERE library_id = ?1 AND deleted_at IS NULL AND COALESCE(mobrel_visible, 1) = 1 "
          "AND file_type = 'image'");
  s.bind(1, library);
  s.executeStep();
  return Json{{"total", s.getColumn(0).getInt64()},
              {"analyzed", s.getColumn(1).getInt64()},
              {"waitingRetry", s.getColumn(2).getInt64()},
              {"skipped", s.getColumn(3).getInt64()}};
}

// The analysis counts equal the plain statement's for records of every analysis state, in every
// library, after writes of every kind; they are read from the kept counts, not the assets.
TEST_F(AssetQueryAidsTest, AnalysisCountsFollowEveryWrite) {
  const Json tagged = {{"aiTags", Json::array({"cat"})}};
  const Json versioned = {{"aiTags", Json::array()}, {"analysisVersion", 2}};
  const Json early = {{"analysisVersion", 1}};
  auto failure = [](const Json& attempts) {
    Json f = {{"message", "timed out"}};
    if (!attempts.is_null()) f["attempts"] = attempts;
    return f;
  };
  std::vector<std::pair<Json, Json>> states = {  // profile, failure
      {tagged, nullptr},       {versioned, nullptr},      {early, nullptr},           {nullptr, failure(1)},
      {nullptr, failure(2)},   {nullptr, failure(3)},     {nullptr, failure(7)},      {nullptr, failure("4")},
      {nullptr, failure(nullptr)}, {nullptr, Json("x")},  {tagged, failure(5)},       {early, failure(2.5)},
      {nullptr, nullptr}};
  JsonList assets;
  for (size_t i = 0; i < states.size() * 3; ++i) {
    const auto& [profile, fail_record] = states[i % states.size()];
    Json a = {{"id", fmt::format("g{:02}", i)}, {"name", "analysed.png"}, {"type", i % 7 == 6 ? "video" : "image"}};
    if (!profile.is_null()) a["glimraProfile"] = profile;
    if (!fail_record.is_null()) a["glimraAnalysisFailure"] = fail_record;
    assets.push_back(std::move(a));
  }
  ASSERT_TRUE(repo_->upsert_assets(assets));
  auto expect_plain = [&](const std::string& label) {
    for (const std::string library : {"default", "other", "none"}) {
      auto counted = repo_->get_glimra_analysis_counts(library);
      ASSERT_TRUE(counted) << label << ": " << counted.error().text();
      EXPECT_EQ(dump_json(*counted), dump_json(plain_analysis_counts(conn(), library))) << label << " " << library;
    }
    EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_analysis_counts WHERE count < 0"), 0) << label;
  };
  expect_plain("first");

  conn().exec("UPDATE assets SET metadata_json = json_set(metadata_json, '$.glimraProfile', json('{\"aiTags\":[\"dog\"]}')) "
              "WHERE id IN ('g03', 'g05', 'g09')");
  conn().exec("UPDATE assets SET metadata_json = json_set(metadata_json, '$.glimraAnalysisFailure.attempts', 3) "
              "WHERE id IN ('g04', 'g16')");
  conn().exec("UPDATE assets SET metadata_json = json_remove(metadata_json, '$.glimraProfile') WHERE id = 'g00'");
  expect_plain("analysed, failed again, profile gone");
  conn().exec("UPDATE assets SET file_type = 'video' WHERE id IN ('g01', 'g02')");
  conn().exec("UPDATE assets SET file_type = 'image' WHERE id = 'g06'");
  conn().exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'g07'");
  conn().exec("UPDATE assets SET library_id = 'other' WHERE id IN ('g08', 'g10')");
  conn().exec("UPDATE assets SET library_id = NULL WHERE id = 'g11'");
  expect_plain("type, visibility, library");
  ASSERT_TRUE(repo_->delete_assets_batch({"g12", "g13", "g14"}));
  ASSERT_TRUE(repo_->delete_asset("g15"));
  conn().exec("UPDATE assets SET deleted_at = NULL WHERE id = 'g13'");
  conn().exec("DELETE FROM assets WHERE id IN ('g17', 'g18')");
  expect_plain("trash, restore, hard delete");
  ASSERT_TRUE(repo_->upsert_assets({Json{{"id", "g19"}, {"type", "image"}, {"glimraProfile", tagged}},
                                    Json{{"id", "g20"}, {"type", "file"}, {"glimraProfile", tagged}},
                                    Json{{"id", "g99"}, {"type", "image"}, {"glimraAnalysisFailure", failure(1)}}}));
  conn().exec("INSERT INTO assets (id, library_id, file_type) VALUES ('bare', 'default', 'image')");
  expect_plain("new revisions, new assets");

  // The reply is the kept counts themselves.
  const Json plain = plain_analysis_counts(conn(), "default");
  conn().exec("UPDATE asset_analysis_counts SET count = count + 1000 WHERE library_id = 'default' AND state = 'analyzed'");
  auto counted = repo_->get_glimra_analysis_counts(std::nullopt);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ((*counted)["analyzed"], plain["analyzed"].get<int64_t>() + 1000);
}

TEST(AssetQueryAidsUpgrade, AnOlderFileGainsTheAidsOnOpen) {
  TempDir dir;
  {
    auto conn = open_library_database(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    // The file as an older version left it: no aids, and rows written without their triggers.
    for (const char* name :
         {"asset_counts_after_insert", "asset_counts_after_delete", "asset_counts_after_update",
          "asset_search_after_insert", "asset_search_after_delete", "asset_search_after_update",
          "tag_counts_after_link_insert", "tag_counts_after_link_delete", "tag_counts_after_link_update",
          "tag_counts_after_asset_insert", "tag_counts_after_asset_delete", "tag_counts_after_asset_update",
          "asset_changes_after_insert", "asset_changes_after_delete", "asset_changes_after_update",
          "asset_analysis_counts_after_insert", "asset_analysis_counts_after_delete",
          "asset_analysis_counts_after_update"})
      conn->exec(fmt::format("DROP TRIGGER {}", name));
    conn->exec(
        "DROP TABLE asset_changes; DROP TABLE asset_change_origin; DROP TABLE asset_counts; DROP TABLE tag_counts; DROP TABLE assets_fts_terms; DROP TABLE assets_fts; "
        "DROP TABLE asset_analysis_counts; "
        "DROP TABLE asset_search_pending; "
        "DROP INDEX idx_assets_library_folder_key_created; "
        "DROP INDEX idx_assets_library_quick_access_updated; DROP INDEX idx_assets_library_deleted_order; "
        "DROP INDEX idx_assets_library_deleted_name_order; DROP INDEX idx_assets_library_deleted_size_order; "
        "DROP INDEX idx_assets_library_deleted_created_asc_order; "
        "DROP INDEX idx_assets_library_deleted_updated_order; "
        "DROP INDEX idx_assets_library_deleted_imported_order");
    EXPECT_EQ(query_i64(*conn, kAssetTriggers), 0);
    conn->exec(
        "INSERT INTO assets (id, library_id, folder_id, file_name, file_type, created_at, metadata_json) "
        "VALUES "
        "('o1', 'default', 'f1', 'Old Sunset.png', 'image', 1, '{\"id\":\"o1\"}'), "
        "('o2', 'default', NULL, 'old dawn.png', 'image', 2, '{\"id\":\"o2\",\"glimraProfile\":{\"aiTags\":[\"x\"]}}'), "
        "('o3', 'default', '', 'older sunset.gif', 'file', 3, '{\"id\":\"o3\"}')");
  }
  forget_opened_library_databases();
  auto conn = open_library_database(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  SqliteAssetRepository repo(std::move(*conn));
  ASSERT_TRUE(repo.has_query_aids());
  EXPECT_EQ(query_i64(repo.connection(), kAssetTriggers), 18);
  AssetListOptions o;
  o.keyword = "SUNSET";
  auto found = repo.list_assets(o);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"o3", "o1"}));
  AssetListOptions unfiled;
  unfiled.folder_id = "all";
  EXPECT_EQ(*repo.count_assets(unfiled), 2);
  EXPECT_EQ(query_rows(repo.connection(),
                       "SELECT library_id, folder_key, file_type_key, count FROM asset_counts ORDER BY 2, 3"),
            (std::vector<std::string>{"default||file|1", "default||image|1", "default|f1|image|1"}));
  auto analysis = repo.get_glimra_analysis_counts(std::nullopt);
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_EQ(dump_json(*analysis), dump_json(plain_analysis_counts(repo.connection(), "default")));
  EXPECT_EQ((*analysis)["analyzed"], 1);
}

// A change log whose update trigger an older version made without the sort keys gains them on
// open, and its entries stay.
TEST(AssetQueryAidsUpgrade, AnOlderChangeLogGainsTheSortKeys) {
  TempDir dir;
  int64_t logged = 0;
  {
    auto conn = open_library_database(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    conn->exec(
        "DROP TRIGGER asset_changes_after_update; "
        "CREATE TRIGGER asset_changes_after_update AFTER UPDATE ON assets "
        "WHEN old.rowid IS NOT new.rowid OR old.file_name IS NOT new.file_name OR old.metadata_json IS NOT "
        "new.metadata_json BEGIN INSERT INTO asset_changes (row) VALUES (new.rowid); END; "
        "INSERT INTO assets (id, library_id, file_name, created_at, metadata_json) VALUES "
        "('o1', 'default', 'a.png', 1, '{}')");
    conn->exec("UPDATE assets SET created_at = 2");
    logged = query_i64(*conn, "SELECT COUNT(*) FROM asset_changes");
  }
  forget_opened_library_databases();
  auto conn = open_library_database(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(query_i64(*conn, "SELECT COUNT(*) FROM asset_changes"), logged);
  for (const char* change : {"created_at = 3", "imported_at = 4", "updated_at = 5", "file_size = 6"}) {
    conn->exec(fmt::format("UPDATE assets SET {}", change));
    EXPECT_EQ(query_i64(*conn, "SELECT COUNT(*) FROM asset_changes"), ++logged) << change;
  }
}

// Pages asked again, and the pages after them, start from the ends of the pages kept before
// instead of walking from the order's start; a write of a sort key (or a row that comes or goes)
// makes the marks unknown, a NULL sort key that a seek could miss keeps the walk, and every page
// stays the plain statement's.
TEST_F(AssetQueryAidsTest, KeptOrderMarksMatchThePlainStatements) {
  struct Shape {
    std::optional<std::string> sort;
    bool root;
  };
  // Each changes rows every time it runs ({} counts the writes).
  const std::vector<const char*> writes = {
      "UPDATE assets SET file_size = 9 - file_size, updated_at = updated_at + 7 WHERE rowid % 3 = 0 AND {} > 0",
      "UPDATE assets SET created_at = NULL, file_name = NULL, updated_at = NULL, rating = {} "
      "WHERE id IN ('a020', 'a021')",
      "UPDATE assets SET imported_at = NULL, file_size = NULL, rating = {} WHERE rowid % 7 = 0",
      "DELETE FROM assets WHERE rowid % 31 = {} % 31"};
  int written = 0;
  for (const Shape& shape : {Shape{std::nullopt, false}, Shape{"file_name_desc", false}, Shape{"file_size_asc", false},
                             Shape{"updated_at_desc", false}, Shape{"created_at_asc", false}, Shape{std::nullopt, true}}) {
    forget_kept_row_sets();
    for (size_t round = 0; round <= writes.size(); ++round) {
      AssetListOptions o;
      o.sort = shape.sort;
      if (shape.root) o.folder_id = "all";
      o.limit = 5;
      const int64_t total = plain_count(o);
      auto ask = [&](int64_t offset) {
        o.offset = offset;
        const std::string label = fmt::format("{} root {} round {} offset {}", shape.sort.value_or("default"),
                                              shape.root, round, offset);
        auto listed = repo_->list_assets(o);
        ASSERT_TRUE(listed) << label << ": " << listed.error().text();
        EXPECT_EQ(ids_of(*listed), plain_list(o)) << label;
      };
      // The log has moved: no mark of the round before is found.
      const int64_t found_before = kept_row_set_stats().marks_found;
      ask(12);
      EXPECT_EQ(kept_row_set_stats().marks_found, found_before);
      // Pages one after another, then again, then every other page backwards.
      for (int64_t at = 0; at < total + 5; at += 5) ask(at);
      for (int64_t at = 0; at < total + 5; at += 5) ask(at);
      for (int64_t at = total; at >= 0; at -= 10) ask(at);
      EXPECT_GT(kept_row_set_stats().marks_found, found_before + total / 5) << shape.sort.value_or("default");
      if (round < writes.size()) conn().exec(fmt::format(fmt::runtime(writes[round]), ++written));
    }
  }
}

// The links' own writes (and an asset that arrives after its links, or changes its id) keep the
// tag counts equal to the plain count.
TEST_F(AssetQueryAidsTest, TagCountsFollowLinkWrites) {
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("DELETE FROM asset_tags WHERE asset_id IN (SELECT asset_id FROM asset_tags LIMIT 3)");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec(
      "UPDATE asset_tags SET tag_id = 'tag-moved' WHERE rowid IN (SELECT rowid FROM asset_tags LIMIT 2)");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec(
      "UPDATE asset_tags SET asset_id = 'a004' WHERE rowid IN (SELECT rowid FROM asset_tags LIMIT 1)");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("INSERT INTO asset_tags (asset_id, tag_id) VALUES ('late', 'tag-late'), ('late', 'tag-moved')");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec(
      "INSERT INTO assets (id, library_id, file_name, file_type, created_at, metadata_json) "
      "VALUES ('late', 'default', 'late.png', 'image', 1, '{\"id\":\"late\"}')");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("UPDATE assets SET id = 'late2' WHERE id = 'late'");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("UPDATE assets SET id = 'late' WHERE id = 'late2'");
  conn().exec("UPDATE assets SET deleted_at = 1 WHERE id = 'late'");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("UPDATE assets SET deleted_at = NULL, library_id = 'other' WHERE id = 'late'");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("UPDATE assets SET library_id = 'default' WHERE id = 'late'");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  conn().exec("DELETE FROM assets WHERE id = 'late'");
  expect_side_counts_match();
  expect_tag_filter_counts_match();
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM tag_counts WHERE count < 0"), 0);
}

// The search index follows inserts, edits, deletion, restoring and hard deletes for keywords of
// every length: after each, every keyword finds what plain LIKE finds.
TEST_F(AssetQueryAidsTest, SearchIndexFollowsEveryWrite) {
  const std::vector<std::string> keywords = {"海报",   "海", "报", "日海", "a",    "ab",   "k",
                                             "sunset", "%",  "_",  "\\",   "新名", "名字", "z"};
  // Each step is checked with the changed rows still queued, then once they are indexed.
  auto check = [&](const std::string& label) {
    for (bool caught_up : {false, true}) {
      if (caught_up) {
        auto done = catch_up_asset_search(conn(), 1'000'000);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_search_pending"), 0);
      }
      for (const auto& k : keywords) {
        AssetListOptions o;
        o.keyword = k;
        o.limit = 1000;
        expect_same(o, label + (caught_up ? " (indexed)" : " (queued)") + ", keyword " + k);
      }
    }
  };
  check("at the start");
  AssetUpdatePatch rename;
  rename.name = "新名字海报";
  auto patched = repo_->update_asset("a001", rename);
  ASSERT_TRUE(patched) << patched.error().text();
  conn().exec("UPDATE assets SET note = '夏日海' WHERE id = 'a002'");
  conn().exec("UPDATE assets SET source_url = 'z' WHERE id = 'a006'");
  conn().exec("UPDATE assets SET metadata_json = json_set(metadata_json, '$.extra', '报') WHERE id = 'a007'");
  check("after edits");
  auto deleted = repo_->delete_assets_batch({"a001", "a002"});
  ASSERT_TRUE(deleted) << deleted.error().text();
  check("after deletion");
  conn().exec("UPDATE assets SET deleted_at = NULL WHERE id IN ('a001', 'a002')");
  check("after restoring");
  conn().exec("DELETE FROM assets WHERE id IN ('a006', 'a007')");
  auto written =
      repo_->upsert_assets({Json{{"id", "n1"}, {"name", "z"}, {"type", "image"}},
                            Json{{"id", "n2"}, {"name", "海报"}, {"remark", "k"}, {"type", "file"}}});
  ASSERT_TRUE(written) << written.error().text();
  check("after hard deletes and new rows");
  // The last row's id is given again to the next row: the index must drop the old text.
  conn().exec("DELETE FROM assets WHERE rowid = (SELECT MAX(rowid) FROM assets)");
  conn().exec(
      "INSERT INTO assets (id, library_id, file_name, note, file_type, created_at, metadata_json) "
      "VALUES ('n3', 'default', 'Kelvin 新名', NULL, 'image', 1, '{\"id\":\"n3\"}')");
  check("after a row id was given again");
  // Changed several times before it is indexed: only the last text counts.
  conn().exec("UPDATE assets SET file_name = 'z1' WHERE id = 'a010'");
  conn().exec("UPDATE assets SET file_name = '日海报' WHERE id = 'a010'");
  conn().exec("UPDATE assets SET id = 'a010b', file_name = 'AB' WHERE id = 'a010'");
  check("after repeated edits of one row");
}

// Catching up works through the queue in batches, oldest rows first, and leaves newer rows
// queued; a search in between still finds them.
TEST_F(AssetQueryAidsTest, CatchUpTakesBatchesInOrder) {
  conn().exec("UPDATE assets SET note = '鲸' WHERE id IN ('a020', 'a021', 'a022')");
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_search_pending"), 3);
  auto first = catch_up_asset_search(conn(), 2);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(
      query_rows(conn(), "SELECT assets.id FROM asset_search_pending JOIN assets ON assets.rowid = row"),
      (std::vector<std::string>{"a022"}));
  AssetListOptions o;
  o.keyword = "鲸";
  expect_same(o, "half indexed");
  EXPECT_EQ(*repo_->count_assets(o), 3);
  EXPECT_EQ(*catch_up_asset_search(conn(), 2), 1);
  EXPECT_EQ(*catch_up_asset_search(conn(), 2), 0);
  expect_same(o, "indexed");
  // The index drops the text a row no longer has.
  const char* terms = "SELECT COALESCE(SUM(doc), 0) FROM assets_fts_terms WHERE term = '鲸' || char(1, 1)";
  EXPECT_EQ(query_i64(conn(), terms), 3);
  conn().exec("UPDATE assets SET note = NULL WHERE id IN ('a020', 'a021')");
  conn().exec("DELETE FROM assets WHERE id = 'a022'");
  EXPECT_EQ(*catch_up_asset_search(conn(), 100), 3);
  EXPECT_EQ(query_i64(conn(), terms), 0);
}

// The keeper indexes what was queued in a library once it is opened.
TEST_F(AssetQueryAidsTest, KeeperIndexesOnOpen) {
  conn().exec("UPDATE assets SET note = '鲸' WHERE id IN ('a030', 'a031')");
  AssetSearchKeeper keeper;
  auto other = open_library_database(dir_.path());
  ASSERT_TRUE(other) << other.error().text();
  keeper.wait_idle();
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_search_pending"), 0);
  EXPECT_EQ(
      query_i64(conn(), "SELECT COALESCE(SUM(doc), 0) FROM assets_fts_terms WHERE term = '鲸' || char(1, 1)"),
      2);
}

// Every query of the keyword table and the views, asked, then asked again after writes of every
// kind: the kept sets are brought forward by the changed rows alone (none is made again), and
// every page and count still equals the plain statement's.
TEST_F(AssetQueryAidsTest, KeptSetsFollowEveryWrite) {
  // Fewer filters than the sets kept at once, so none is pushed out.
  std::vector<AssetListOptions> queries = view_queries();
  const std::vector<std::string> keywords = {"_", "%",  "\\", "a_b", "50%", "海报", "海",
                                             "日海", "sUnSeT bEaCh", "k", "ä", "ＡＢ", "\"", "a"};
  for (size_t i = 0; i < keywords.size(); ++i) {
    AssetListOptions o;
    o.keyword = keywords[i];
    if (i % 2) {
      o.file_type = "image";
      o.sort = "file_name_desc";
    }
    for (int64_t offset : {0, 3}) {
      o.offset = offset;
      o.limit = offset == 0 ? std::nullopt : std::optional<int64_t>(7);
      queries.push_back(o);
    }
  }
  forget_kept_row_sets();
  for (size_t i = 0; i < queries.size(); ++i) expect_same(queries[i], fmt::format("first {}", i));
  // Each list and its count share one set, which their first use made.
  const KeptRowSetStats made = kept_row_set_stats();
  EXPECT_GT(made.made, 0);

  // Renames into and out of the keywords, through the repository and as another writer would.
  AssetUpdatePatch rename;
  rename.name = "_%海报 SUNSET\\ ab";
  ASSERT_TRUE(repo_->update_asset("a000", rename));
  rename.name = "x";
  ASSERT_TRUE(repo_->update_asset("a001", rename));
  conn().exec("UPDATE assets SET note = '50% 夏日海报 k' WHERE id IN ('a002', 'a009')");
  conn().exec("UPDATE assets SET source_url = NULL, note = NULL WHERE id = 'a011'");
  conn().exec("UPDATE assets SET metadata_json = json_set(metadata_json, '$.isQuickAccess', 1) WHERE id = 'a012'");
  conn().exec("UPDATE assets SET file_type = 'image' WHERE id IN ('a013', 'a014')");
  conn().exec("UPDATE assets SET folder_id = 'f1' WHERE id = 'a015'");
  conn().exec("UPDATE assets SET folder_id = NULL WHERE id = 'a016'");
  conn().exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'a019'");
  conn().exec("UPDATE assets SET mobrel_visible = 1 WHERE id = 'a003'");
  conn().exec("UPDATE assets SET library_id = 'other' WHERE id = 'a020'");
  conn().exec("UPDATE assets SET deleted_at = NULL WHERE id = 'a004'");
  ASSERT_TRUE(repo_->delete_assets_batch({"a021", "a022"}));
  conn().exec("DELETE FROM assets WHERE id IN ('a023', 'a024')");
  // A row id given again, and a row moved onto another row id.
  conn().exec("DELETE FROM assets WHERE rowid = (SELECT MAX(rowid) FROM assets)");
  conn().exec(
      "INSERT INTO assets (id, library_id, file_name, file_type, created_at, metadata_json) "
      "VALUES ('again', 'default', 'Sunset 海报 _', 'image', 1000, '{\"id\":\"again\"}')");
  conn().exec("UPDATE assets SET rowid = 100000 WHERE id = 'a025'");
  ASSERT_TRUE(repo_->upsert_assets({Json{{"id", "n1"}, {"name", "a_b 50% 图片素材"}, {"type", "image"}},
                                    Json{{"id", "n2"}, {"name", "鲸 ＡＢ"}, {"type", "video"}, {"folderId", "f2"}}}));
  ASSERT_TRUE(repo_->move_assets_from_folders({"f3"}, std::string("f0")));

  for (size_t i = 0; i < queries.size(); ++i) expect_same(queries[i], fmt::format("after writes {}", i));
  const KeptRowSetStats after = kept_row_set_stats();
  EXPECT_EQ(after.made, made.made);
  EXPECT_GT(after.brought_forward, made.brought_forward);
}

// A set that reads the whole table is read in parts side by side (with gaps in the row ids and
// rows past the last part's start); it holds every matching row once, and follows writes after.
TEST_F(AssetQueryAidsTest, SetsReadInPartsMatchPlainLike) {
  conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45000) "
      "INSERT INTO assets (rowid, id, library_id, folder_id, file_name, file_type, created_at, imported_at, "
      "deleted_at, metadata_json) "
      "SELECT 1000 + i * 4 + i % 3, 'bulk' || i, 'default', NULL, "
      "CASE WHEN i % 2 = 0 THEN 'Sunset_' || i ELSE '海报 ' || i END, 'image', 1000 + i % 37, i % 5, "
      "CASE WHEN i % 11 = 0 THEN 1 END, json_object('id', 'bulk' || i, 'n', i % 7) FROM n");
  ASSERT_TRUE(catch_up_asset_search(conn(), 1'000'000));
  const std::vector<std::string> keywords = {"bulk", "sunset_", "_", "7", "海报", "\"n\":3"};
  forget_kept_row_sets();
  for (const auto& k : keywords) {
    AssetListOptions o;
    o.keyword = k;
    o.offset = 20000;
    expect_same(o, "in parts " + k);
    o.offset = 0;
    expect_same(o, "in parts " + k);
  }
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GE(kept_row_set_stats().made_in_parts, 3);
  }
  conn().exec("UPDATE assets SET file_name = 'dusk', metadata_json = '{}' WHERE id IN ('bulk2', 'bulk4', 'bulk5')");
  conn().exec("DELETE FROM assets WHERE id = 'bulk8'");
  conn().exec(
      "INSERT INTO assets (id, library_id, file_name, file_type, created_at, metadata_json) "
      "VALUES ('late', 'default', 'Sunset_ 海报 7', 'image', 1, '{\"id\":\"bulk late\"}')");
  for (const auto& k : keywords) {
    AssetListOptions o;
    o.keyword = k;
    expect_same(o, "in parts after writes " + k);
  }
}

// The log names a row for inserts, deletes and changes of the columns a filter reads, and for
// nothing else (an upsert that only touches the times and the hash adds nothing).
TEST_F(AssetQueryAidsTest, ChangeLogNamesTheFilteredColumns) {
  auto logged = [&] { return query_i64(conn(), "SELECT COALESCE(MAX(seq), 0) FROM asset_changes"); };
  int64_t before = logged();
  for (const char* unread : {"hash = 'h'", "quick_hash = 'q'", "width = 3", "file_path = 'p'"}) {
    conn().exec(fmt::format("UPDATE assets SET {} WHERE id = 'a030'", unread));
    EXPECT_EQ(logged(), before) << unread;
  }
  for (const char* read : {"library_id = 'x'", "folder_id = 'fz'", "file_type = 'z'", "deleted_at = 1",
                           "mobrel_visible = 0", "rating = 9", "file_name = 'n'", "note = 'n'",
                           "source_url = 'u'", "metadata_json = '{}'",
                           // the sort keys, which kept order marks stand on
                           "updated_at = 77", "created_at = 5", "imported_at = 6", "file_size = 1", "id = 'a030b'"}) {
    conn().exec(fmt::format("UPDATE assets SET {} WHERE id = 'a030'", read));
    EXPECT_EQ(logged(), before + 1) << read;
    before = logged();
  }
  // A row moved onto another row id names both.
  conn().exec("UPDATE assets SET id = 'a030' WHERE id = 'a030b'");
  before = logged();
  const std::string old_row = std::to_string(query_i64(conn(), "SELECT rowid FROM assets WHERE id = 'a030'"));
  conn().exec("UPDATE assets SET rowid = 5000 WHERE id = 'a030'");
  EXPECT_EQ(logged(), before + 2);
  before = logged();
  EXPECT_EQ(query_rows(conn(), "SELECT row FROM asset_changes ORDER BY seq DESC LIMIT 2"),
            (std::vector<std::string>{old_row, "5000"}));
  conn().exec("DELETE FROM assets WHERE id = 'a030'");
  EXPECT_EQ(logged(), before + 1);
  ASSERT_TRUE(repo_->upsert_assets({Json{{"id", "fresh"}, {"name", "fresh.png"}, {"type", "image"}}}));
  EXPECT_GT(logged(), before + 1);
}

// A log cut back past a set's last change makes the set again; the cut keeps the newest entries
// and the sequence goes on from them.
TEST_F(AssetQueryAidsTest, LogCutBackMakesTheSetAgain) {
  AssetListOptions o;
  o.keyword = "a";
  forget_kept_row_sets();
  expect_same(o, "first");
  conn().exec("UPDATE assets SET file_name = 'zz' WHERE id = 'a026'");
  conn().exec("DELETE FROM asset_changes WHERE seq < (SELECT MAX(seq) FROM asset_changes)");
  const int64_t made = kept_row_set_stats().made;
  expect_same(o, "after the cut");
  EXPECT_EQ(kept_row_set_stats().made, made + 1);

  const int64_t last = query_i64(conn(), "SELECT MAX(seq) FROM asset_changes");
  conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100500) "
      "INSERT INTO asset_changes (row) SELECT 1 FROM n");
  ASSERT_TRUE(prune_asset_changes(conn()));
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_changes"), 50000);
  EXPECT_EQ(query_i64(conn(), "SELECT MAX(seq) FROM asset_changes"), last + 100500);
  conn().exec("UPDATE assets SET file_name = 'a' WHERE id = 'a026'");
  EXPECT_EQ(query_i64(conn(), "SELECT MAX(seq) FROM asset_changes"), last + 100501);
  expect_same(o, "after the prune");
  // Short logs are left alone.
  ASSERT_TRUE(prune_asset_changes(conn()));
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM asset_changes"), 50001);
}

// A connection that still reads an older snapshot gets that snapshot's count, and the newer one
// after it gets its own.
TEST_F(AssetQueryAidsTest, OlderSnapshotGetsItsOwnCount) {
  AssetListOptions o;
  o.keyword = "sunset";
  auto other_conn = open_library_database(dir_.path());
  ASSERT_TRUE(other_conn) << other_conn.error().text();
  SqliteAssetRepository other(std::move(*other_conn));
  const int64_t at_start = plain_count(o);
  ASSERT_GT(at_start, 0);
  other.connection().exec("BEGIN");
  EXPECT_EQ(*other.count_assets(o), at_start);
  conn().exec("UPDATE assets SET file_name = 'dawn', note = NULL, source_url = NULL, metadata_json = '{}' "
              "WHERE rowid IN (SELECT rowid FROM assets WHERE file_name LIKE '%sunset%' LIMIT 3)");
  EXPECT_EQ(*repo_->count_assets(o), at_start - 3);
  EXPECT_EQ(*other.count_assets(o), at_start);
  other.connection().exec("COMMIT");
  EXPECT_EQ(*other.count_assets(o), at_start - 3);
  EXPECT_EQ(*repo_->count_assets(o), at_start - 3);
}

// Another file at the same path (a library put back from elsewhere) has another log: sets kept
// for the old file are not used for it.
TEST(KeptRowSets, AnotherFileAtTheSamePathIsNotTrusted) {
  TempDir dir;
  AssetListOptions o;
  o.keyword = "sunset";
  for (int round = 0; round < 2; ++round) {
    {
      auto conn = open_library_database(dir.path());
      ASSERT_TRUE(conn) << conn.error().text();
      SqliteAssetRepository repo(std::move(*conn));
      JsonList assets;
      for (int i = 0; i < (round == 0 ? 5 : 2); ++i)
        assets.push_back(Json{{"id", fmt::format("r{}-{}", round, i)}, {"name", "sunset.png"}, {"type", "image"}});
      ASSERT_TRUE(repo.upsert_assets(assets));
      EXPECT_EQ(*repo.count_assets(o), round == 0 ? 5 : 2) << round;
    }
    forget_opened_library_databases();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir.path() / (std::string("library.db") + suffix));
  }
}

TEST(ShortKeywordTerms, RangeOfTheFoldedPrefix) {
  auto cjk = short_keyword_terms_range("海报");
  ASSERT_TRUE(cjk);
  EXPECT_EQ(cjk->first, "海报");
  EXPECT_EQ(cjk->second, "海报\xF4\x90");
  EXPECT_EQ(short_keyword_terms_range("Ab")->first, "ab");
  EXPECT_EQ(short_keyword_terms_range("%")->first, "%");
  // Longer keywords have their trigrams; letters with other foldings are tested row by row.
  EXPECT_FALSE(short_keyword_terms_range("abc"));
  EXPECT_FALSE(short_keyword_terms_range(""));
  EXPECT_FALSE(short_keyword_terms_range("ä"));
  EXPECT_FALSE(short_keyword_terms_range("Ａ"));
  EXPECT_EQ(terms_match_query({"ab\"", "海报x"}), "\"ab\"\"\" OR \"海报x\"");
}

// A file whose index was written by triggers on every write keeps that index (it is up to date)
// and gains the queue: nothing is indexed again.
TEST(AssetQueryAidsUpgrade, AnIndexKeptByTriggersStaysAndGainsTheQueue) {
  TempDir dir;
  {
    auto conn = open_library_database(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    conn->exec(
        "DROP TRIGGER asset_search_after_insert; DROP TRIGGER asset_search_after_delete; "
        "DROP TRIGGER asset_search_after_update; DROP TABLE asset_search_pending");
    conn->exec(
        "CREATE TRIGGER assets_fts_after_insert AFTER INSERT ON assets BEGIN "
        "INSERT INTO assets_fts (rowid, file_name, note, source_url, metadata_json) "
        "VALUES (new.rowid, new.file_name || char(1, 1), new.note || char(1, 1), new.source_url || char(1, "
        "1), "
        "new.metadata_json || char(1, 1)); END");
    conn->exec(
        "INSERT INTO assets (id, library_id, file_name, note, file_type, created_at, metadata_json) VALUES "
        "('o1', 'default', '夏日海报', NULL, 'image', 1, '{\"id\":\"o1\"}'), "
        "('o2', 'default', 'dawn.png', '海', 'image', 2, '{\"id\":\"o2\"}')");
  }
  forget_opened_library_databases();
  auto conn = open_library_database(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  SqliteAssetRepository repo(std::move(*conn));
  ASSERT_TRUE(repo.has_query_aids());
  EXPECT_EQ(query_i64(repo.connection(), "SELECT COUNT(*) FROM asset_search_pending"), 0);
  EXPECT_EQ(
      query_i64(repo.connection(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'assets_fts_after%'"),
      0);
  repo.connection().exec("UPDATE assets SET note = '鲸' WHERE id = 'o1'");
  for (const auto& [keyword, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"海报", {"o1"}}, {"海", {"o2", "o1"}}, {"dawn", {"o2"}}, {"鲸", {"o1"}}}) {
    AssetListOptions o;
    o.keyword = keyword;
    auto found = repo.list_assets(o);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(ids_of(*found), ids) << keyword;
  }
}

// A file whose search index has the first form (text read from assets, no short keywords) gets
// the current form on open, with every row in it.
TEST(AssetQueryAidsUpgrade, TheFirstSearchIndexIsMadeAgain) {
  TempDir dir;
  {
    auto conn = open_library_database(dir.path());
    ASSERT_TRUE(conn) << conn.error().text();
    conn->exec(
        "DROP TRIGGER asset_search_after_insert; DROP TRIGGER asset_search_after_delete; "
        "DROP TRIGGER asset_search_after_update; DROP TABLE asset_search_pending; DROP TABLE "
        "assets_fts_terms; "
        "DROP TABLE assets_fts");
    conn->exec(
        "CREATE VIRTUAL TABLE assets_fts USING fts5(file_name, note, source_url, metadata_json, "
        "content = 'assets', content_rowid = 'rowid', tokenize = 'trigram', detail = none, columnsize = 0)");
    conn->exec(
        "CREATE TRIGGER assets_fts_after_insert AFTER INSERT ON assets BEGIN "
        "INSERT INTO assets_fts (rowid, file_name, note, source_url, metadata_json) "
        "VALUES (new.rowid, new.file_name, new.note, new.source_url, new.metadata_json); END");
    conn->exec(
        "INSERT INTO assets (id, library_id, file_name, note, file_type, created_at, metadata_json) VALUES "
        "('o1', 'default', '夏日海报', NULL, 'image', 1, '{\"id\":\"o1\"}'), "
        "('o2', 'default', 'dawn.png', '海', 'image', 2, '{\"id\":\"o2\"}')");
  }
  forget_opened_library_databases();
  auto conn = open_library_database(dir.path());
  ASSERT_TRUE(conn) << conn.error().text();
  SqliteAssetRepository repo(std::move(*conn));
  ASSERT_TRUE(repo.has_query_aids());
  EXPECT_EQ(
      query_i64(
          repo.connection(),
          "SELECT COUNT(*) FROM sqlite_master WHERE name = 'assets_fts' AND sql LIKE '%content = ''''%'"),
      1);
  for (const auto& [keyword, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"海报", {"o1"}}, {"海", {"o2", "o1"}}, {"dawn", {"o2"}}, {"鲸", {}}}) {
    AssetListOptions o;
    o.keyword = keyword;
    auto found = repo.list_assets(o);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(ids_of(*found), ids) << keyword;
    EXPECT_EQ(*repo.count_assets(o), static_cast<int64_t>(ids.size())) << keyword;
  }
}

}  // namespace
}  // namespace quillory
