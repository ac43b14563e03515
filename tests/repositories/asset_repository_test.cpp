// The SQLite asset repository over a real library.db in a temporary folder.
#include "repositories/asset_repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/sqlite_asset_repository.h"
#include "repositories/storage_mode.h"
#include "testing/test_support.h"

namespace quillory {
namespace {

using testing::ids_of;
using testing::query_i64;
using testing::query_rows;
using testing::query_text;
using testing::TempDir;

// Dereferences the parse result unchecked, so callers must pass text known to be valid JSON, which
// holds for the literals in these tests.
Json parse(const std::string& text) {
  return *parse_json(text);
}

// For look-ups whose order is not part of what is tested. Repeats are kept, so an id returned
// twice still makes the comparison fail.
std::vector<std::string> sorted_ids(const JsonList& list) {
  auto out = ids_of(list);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own folder, database and repository. Tests write through the repository and
// then use raw SQL on the same connection, either to reach states the repository calls don't
// produce directly or to check the columns behind the records.
class AssetRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use repo_ without
    // checking it. The connection moves into the repository, and raw SQL reaches it from then on
    // through conn().
    auto conn = open_library_database(dir_.path());
    ASSERT_TRUE(conn) << conn.error().text();
    repo_ = std::make_unique<SqliteAssetRepository>(std::move(*conn));
  }
  LibraryConnection& conn() { return repo_->connection(); }
  void exec(const std::string& sql) { conn().exec(sql); }
  // For records that must all be accepted: one without an id would make the stored count fall
  // short and fail the second check. An ASSERT leaves only this helper, so the calling test
  // continues with the failure recorded.
  void upsert(const std::vector<std::string>& records) {
    JsonList list;
    for (const auto& r : records) list.push_back(parse(r));
    auto n = repo_->upsert_assets(list);
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, static_cast<int64_t>(records.size()));
  }
  // Bound values per statement, lowered so id lists longer than it show the slicing.
  void lower_variable_limit(int limit) {
    // The limit belongs to this one connection, so it must be set on the repository's own handle
    // and ends with the test.
    sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  }

  // Declared before repo_ on purpose. Members are destroyed in reverse order, so the repository
  // and its connection go before the folder that holds library.db.
  TempDir dir_;
  std::unique_ptr<SqliteAssetRepository> repo_;
};

// ---- filter ----

class AssetFilterTest : public AssetRepositoryTest {
 protected:
  // The base SetUp must run first because upsert needs repo_. createdAt rises from a1 to a6, so
  // the default newest-first order reads a6 down to a1. The last three records are the newest, and
  // would lead the unfiltered list if their exclusion failed.
  void SetUp() override {
    AssetRepositoryTest::SetUp();
    upsert({
        R"({"id":"a1","name":"Cat.jpg","type":"image","folderId":"f1","rating":5,"createdAt":100,
            "remark":"50% off","remarks":["#cute","#pet"],"isQuickAccess":true})",
        R"({"id":"a2","name":"dog.png","type":"image","folderId":"f2","rating":3,"createdAt":200,
            "remarks":["#pet"],"glimraProfile":{"aiTags":["dog"]},"glimraAnalysisFailure":{"attempts":5}})",
        R"({"id":"a3","name":"axb","type":"file","createdAt":300,"glimraAnalysisFailure":{"attempts":1}})",
        R"({"id":"a4","name":"a_b","type":"image","folderId":"","createdAt":400,
            "glimraAnalysisFailure":{"attempts":3},"isQuickAccess":false})",
        R"({"id":"a5","name":"500 pics","type":"image","createdAt":500,"glimraProfile":{"analysisVersion":2}})",
        R"({"id":"a6","name":"C:\\dir\\x.png","type":"image","folderId":" f1 ","createdAt":600})",
        R"({"id":"hidden","name":"Cat hidden","type":"image","createdAt":700})",
        R"({"id":"gone","name":"Cat gone","type":"image","createdAt":800})",
        R"({"id":"elsewhere","name":"Cat other library","type":"image","createdAt":900})",
    });
    // Each of these three rows drops out for a different reason: visibility, deletion and library.
    // All have "Cat" in the name, so the "cat" case, which expects a1 alone, also shows that a
    // keyword does not bring them back.
    exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'hidden'");
    exec("UPDATE assets SET deleted_at = 1 WHERE id = 'gone'");
    exec("UPDATE assets SET library_id = '' WHERE id = 'elsewhere'");
  }
};

// Runs every option set through both list_assets and count_assets, so the two cannot drift apart
// in how they filter.
TEST_F(AssetFilterTest, FilterCases) {
  struct Case {
    const char* name;
    const char* options;
    std::vector<std::string> ids;  // default order: newest first
  };
  // The status cases rest on the attempts in the records. a3 has 1 attempt and is retryable, a4
  // has 3 and is skipped. a2 has 5 but also aiTags, so it counts as analyzed, as does a5 with only
  // an analysisVersion. a1 and a6 have neither profile nor failure and are unprocessed. An unknown
  // status such as "Analyzed" filters nothing. Folder "all" finds a3, a4 and a5, which have a
  // missing or empty folderId, while a6's " f1 " is matched as f1.
  const std::vector<Case> cases = {
      {"no filter", "{}", {"a6", "a5", "a4", "a3", "a2", "a1"}},
      {"other library", R"({"library_id":""})", {"elsewhere"}},
      {"untrimmed library id", R"({"library_id":" default"})", {}},
      {"folder", R"({"folder_id":" f1 "})", {"a6", "a1"}},
      {"folder all = unfiled", R"({"folder_id":"all"})", {"a5", "a4", "a3"}},
      {"folder blank = any", R"({"folder_id":"  "})", {"a6", "a5", "a4", "a3", "a2", "a1"}},
      {"folder ids win", R"({"folder_id":"f1","folder_ids":["f2"," "]})", {"a2"}},
      {"blank folder ids ignored", R"({"folder_id":"f2","folder_ids":[" ",""]})", {"a2"}},
      {"folder ids repeated", R"({"folder_ids":["f1","f2","f1"]})", {"a6", "a2", "a1"}},
      {"type", R"({"file_type":" file "})", {"a3"}},
      {"rating", R"({"rating":5})", {"a1"}},
      {"quick access", R"({"quick_access":true})", {"a1"}},
      {"not quick access", R"({"quick_access":false})", {"a6", "a5", "a4", "a3", "a2"}},
      {"analyzed", R"({"glimra_status":"analyzed"})", {"a5", "a2"}},
      {"unprocessed", R"({"glimra_status":"unprocessed"})", {"a6", "a1"}},
      {"retryable", R"({"glimra_status":"retryable"})", {"a3"}},
      {"skipped", R"({"glimra_status":" skipped "})", {"a4"}},
      {"status case counts", R"({"glimra_status":"Analyzed"})", {"a6", "a5", "a4", "a3", "a2", "a1"}},
      {"keyword ascii case", R"({"keyword":"cat"})", {"a1"}},
      {"keyword percent literal", R"({"keyword":"50%"})", {"a1"}},
      {"keyword underscore literal", R"({"keyword":"a_b"})", {"a4"}},
      {"keyword backslash literal", R"({"keyword":"\\d"})", {"a6"}},
      {"keyword trailing backslash", R"({"keyword":"C:\\"})", {"a6"}},
      {"keyword in stored keys", R"({"keyword":"glimraProfile"})", {"a5", "a2"}},
      {"blank keyword", R"({"keyword":"   "})", {"a6", "a5", "a4", "a3", "a2", "a1"}},
      {"one tag", R"({"tags":["tag-unknown"]})", {}},
      {"combined", R"({"file_type":"image","folder_id":"f1","keyword":"x.png"})", {"a6"}},
  };
  // In the keyword cases a wildcard reading would give extra rows: "50%" would also match "500
  // pics" (a5), and "a_b" would also match "axb" (a3). "50%" finds a1 through its remark, and
  // "glimraProfile" finds a5 and a2 through a key name, so the search covers more than the asset's
  // name.
  for (const auto& c : cases) {
    // Fresh options for each case, with only the keys present in the JSON copied over. An absent
    // key leaves its option unset, which differs from a blank one: blank folder_ids, for instance,
    // fall back to folder_id.
    AssetListOptions o;
    Json j = parse(c.options);
    if (j.contains("library_id")) o.library_id = j["library_id"].get<std::string>();
    if (j.contains("folder_id")) o.folder_id = j["folder_id"].get<std::string>();
    if (j.contains("folder_ids")) o.folder_ids = j["folder_ids"].get<std::vector<std::string>>();
    if (j.contains("keyword")) o.keyword = j["keyword"].get<std::string>();
    if (j.contains("file_type")) o.file_type = j["file_type"].get<std::string>();
    if (j.contains("glimra_status")) o.glimra_status = j["glimra_status"].get<std::string>();
    if (j.contains("quick_access")) o.quick_access = j["quick_access"].get<bool>();
    if (j.contains("rating")) o.rating = j["rating"].get<int64_t>();
    if (j.contains("tags")) o.tags = j["tags"].get<std::vector<std::string>>();
    auto list = repo_->list_assets(o);
    ASSERT_TRUE(list) << c.name << ": " << list.error().text();
    EXPECT_EQ(ids_of(*list), c.ids) << c.name;
    // The count is taken with the same options, so it must equal the length of the list just
    // checked.
    auto count = repo_->count_assets(o);
    ASSERT_TRUE(count) << c.name << ": " << count.error().text();
    EXPECT_EQ(*count, static_cast<int64_t>(c.ids.size())) << c.name;
  }
}

// The filter takes tag ids, not names, so the ids are looked up first. Remarks such as "#cute" are
// stored as tags without the hash sign.
TEST_F(AssetFilterTest, TagsMustAllBePresent) {
  auto cute = query_rows(conn().db(), "SELECT id FROM tags WHERE name = 'cute'");
  auto pet = query_rows(conn().db(), "SELECT id FROM tags WHERE name = 'pet'");
  ASSERT_EQ(cute.size(), 1u);
  ASSERT_EQ(pet.size(), 1u);
  AssetListOptions o;
  o.tags = std::vector<std::string>{pet[0]};
  EXPECT_EQ(ids_of(*repo_->list_assets(o)), (std::vector<std::string>{"a2", "a1"}));
  // Both tags are required: a1 carries both, while a2 has only pet and drops out.
  o.tags = std::vector<std::string>{pet[0], cute[0]};
  EXPECT_EQ(ids_of(*repo_->list_assets(o)), (std::vector<std::string>{"a1"}));
  o.tags = std::vector<std::string>{pet[0], pet[0]};  // counted once
  EXPECT_EQ(ids_of(*repo_->list_assets(o)), (std::vector<std::string>{"a2", "a1"}));
  // The count follows the same rule. Demanding as many matches as the list has entries would ask
  // for two and find one per asset, giving 0 instead of 2.
  EXPECT_EQ(*repo_->count_assets(o), 2);
}

// A limit of 0 is raised to 1 and yields only a6. Limit 2 with offset 1 passes over a6 and gives
// a5 and a4. Offset -5 acts as 0, and an offset without a limit still applies, so offset 5 leaves
// a1.
TEST_F(AssetFilterTest, PagingClampsLimitAndOffset) {
  struct Case {
    std::optional<int64_t> limit, offset;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {"a6"}},
      {2, 1, {"a5", "a4"}},
      {5000, -5, {"a6", "a5", "a4", "a3", "a2", "a1"}},
      {std::nullopt, 5, {"a1"}},
  };
  for (const auto& c : cases) {
    AssetListOptions o;
    o.limit = c.limit;
    o.offset = c.offset;
    EXPECT_EQ(ids_of(*repo_->list_assets(o)), c.ids);
  }
}

// s3 and s4 share file size, creation time and update time, so they show how ties are broken.
// Ascending orders put s3 before s4 and file_size_desc reverses them. The default order breaks the
// tie by import time, 9 before 7, so s3 comes first there although the order is descending.
TEST_F(AssetRepositoryTest, SortOrders) {
  upsert({
      R"({"id":"s1","name":"beta","fileSize":30,"createdAt":10,"updatedAt":300,"importedAt":5})",
      R"({"id":"s2","name":"Alpha","fileSize":10,"createdAt":30,"updatedAt":100,"importedAt":1})",
      R"({"id":"s3","name":"gamma","fileSize":20,"createdAt":20,"updatedAt":200,"importedAt":9})",
      R"({"id":"s4","name":"alpha","fileSize":20,"createdAt":20,"updatedAt":200,"importedAt":7})",
  });
  struct Case {
    std::optional<std::string> sort;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"file_name_asc", {"s2", "s4", "s1", "s3"}},   {"file_name_desc", {"s3", "s1", "s4", "s2"}},
      {"file_size_asc", {"s2", "s3", "s4", "s1"}},   {" file_size_desc ", {"s1", "s4", "s3", "s2"}},
      {"created_at_asc", {"s1", "s3", "s4", "s2"}},  {"updated_at_asc", {"s2", "s3", "s4", "s1"}},
      {"updated_at_desc", {"s1", "s4", "s3", "s2"}}, {"imported_at_asc", {"s2", "s1", "s4", "s3"}},
      {std::nullopt, {"s2", "s3", "s4", "s1"}},  // created desc, then imported desc
      {"created_at_desc", {"s2", "s3", "s4", "s1"}}, {"imported_at_desc", {"s2", "s3", "s4", "s1"}},
  };
  // The sort name is trimmed before it is matched, as " file_size_desc " shows. The case for
  // imported_at_desc expects the same order as no sort at all, led by s2, the newest by creation
  // time.
  for (const auto& c : cases) {
    AssetListOptions o;
    o.sort = c.sort;
    EXPECT_EQ(ids_of(*repo_->list_assets(o)), c.ids) << c.sort.value_or("(none)");
  }
}

TEST_F(AssetRepositoryTest, MissingStoredRecordFailsTheWholeList) {
  // (Text that is not JSON cannot be stored: the analysis index reads into every record.)
  upsert({R"({"id":"ok","createdAt":1})", R"({"id":"bad","createdAt":2})"});
  // Set by SQL so that the row stays live and listed while its record is missing. The list must
  // then fail instead of quietly leaving the row out.
  exec("UPDATE assets SET metadata_json = NULL WHERE id = 'bad'");
  auto list = repo_->list_assets({});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("Null"), std::string::npos) << list.error().text();
  // The look-up by one id succeeds and reports no asset, whereas the look-up by several ids fails
  // as a whole, even though "ok" is readable.
  EXPECT_FALSE(repo_->get_asset_by_id("bad")->has_value());
  EXPECT_FALSE(repo_->get_assets_by_ids({"ok", "bad"}));
}

// ---- look-ups ----

TEST_F(AssetRepositoryTest, LookupsByIdIgnoreVisibilityButNotDeletion) {
  upsert({R"({"id":"v"})", R"({"id":"h"})", R"({"id":"d"})"});
  // Hidden assets leave lists and counts but can still be fetched by id. Only deletion takes them
  // out of the look-ups.
  exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'h'");
  ASSERT_TRUE(*repo_->delete_asset("d"));
  EXPECT_TRUE(repo_->get_asset_by_id("h")->has_value());
  EXPECT_FALSE(repo_->get_asset_by_id("d")->has_value());
  EXPECT_FALSE(repo_->get_asset_by_id("nope")->has_value());
  EXPECT_FALSE(repo_->get_asset_by_id(" v")->has_value());  // ids are not trimmed
  EXPECT_TRUE(repo_->get_assets_by_ids({})->empty());
  // The deleted "d" and the unknown "nope" are left out without an error, and "v", asked for
  // twice, comes back once.
  EXPECT_EQ(sorted_ids(*repo_->get_assets_by_ids({"v", "h", "d", "v", "nope"})),
            (std::vector<std::string>{"h", "v"}));
}

// Three operations that take id lists must split them to fit the bound-value limit: look-up, move
// and delete. The steps run in that order because the delete would take x1 and x2 away from the
// other two.
TEST_F(AssetRepositoryTest, IdListsLongerThanTheVariableLimitWork) {
  upsert({R"({"id":"x1","folderId":"src-0"})", R"({"id":"x2","folderId":"src-1499"})", R"({"id":"x3"})"});
  lower_variable_limit(600);
  std::vector<std::string> ids;
  // The 1500 ids that match nothing push x1 and x2 to the end. With at most 600 values per
  // statement, 1503 ids need at least three statements, so the two matches lie beyond the first
  // slice.
  for (int i = 0; i < 1500; ++i) ids.push_back("missing-" + std::to_string(i));
  ids.push_back("x1");
  ids.push_back("x2");
  ids.push_back("x1");
  auto found = repo_->get_assets_by_ids(ids);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(sorted_ids(*found), (std::vector<std::string>{"x1", "x2"}));

  std::vector<std::string> sources;
  // The matching folders are the first and the last source, src-0 and src-1499. A move that
  // handled only one slice, or returned the count of one slice, would report 1 instead of 2.
  for (int i = 0; i < 1500; ++i) sources.push_back("src-" + std::to_string(i));
  auto moved = repo_->move_assets_from_folders(sources, std::string("dest"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM assets WHERE folder_id = 'dest'"), 2);

  // Uses the same list, in which x1 appears twice. The result counts assets deleted, not ids
  // given.
  auto deleted = repo_->delete_assets_batch(ids);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 2);
}

// ---- writes ----

TEST_F(AssetRepositoryTest, UpsertLogsPartialFailures) {
  // The second record has a path but no id. It is the one that fails, and its path must turn up in
  // the error row.
  JsonList list = {parse(R"({"id":"u1","path":"/a/one.png"})"), parse(R"({"path":"/a/two.png"})"),
                   parse(R"({"id":"u3"})")};
  // A bad record does not fail the call or undo the good ones: the result is a success holding the
  // number stored, 2 of 3.
  auto n = repo_->upsert_assets(list);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  auto logs =
      query_rows(conn(),
                 "SELECT id, library_id, status, total_count, success_count, skipped_count, failed_count, "
                 "finished_at IS NOT NULL FROM import_logs");
  ASSERT_EQ(logs.size(), 1u);
  // Columns come back joined by '|', so the log id, which differs from run to run, is the text
  // before the first one. It is cut off so that the rest can be compared exactly.
  const std::string log_id = logs[0].substr(0, logs[0].find('|'));
  EXPECT_TRUE(log_id.starts_with("asset-upsert-")) << log_id;
  // After the library and status: 3 records in total, 2 stored, 0 skipped, 1 failed, and a finish
  // time that is set.
  EXPECT_EQ(logs[0].substr(log_id.size()), "|default|partial_failed|3|2|0|1|1");
  auto errors = query_rows(conn(), "SELECT id, import_log_id, file_path, reason FROM import_errors");
  ASSERT_EQ(errors.size(), 1u);
  // The error's id is the log id plus the position of the failing record counted from 1, here -2
  // for the second record, though it is the only failure.
  EXPECT_EQ(errors[0], log_id + "-2|" + log_id + "|/a/two.png|asset missing id");
  // An empty upsert returns 0 and writes no log row, so the log count below stays at 1.
  EXPECT_EQ(*repo_->upsert_assets({}), 0);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM import_logs"), 1);
}

// Twenty upserts in a tight loop can fall within one millisecond, so a log id built from the time
// alone would collide. Each call must leave its own log row, and each error must point to the log
// of its own call.
TEST_F(AssetRepositoryTest, UpsertsInTheSameMillisecondKeepTheirOwnLogs) {
  JsonList failing = {parse(R"({"id":"ok"})"), parse(R"({"noid":1})")};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(repo_->upsert_assets(failing));
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM import_logs"), 20);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM import_errors"), 20);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(DISTINCT import_log_id) FROM import_errors"), 20);
}

// The row is both hidden and deleted before the second upsert, and the count of 0 in between
// confirms it is gone. Upserting the same id must undo both states on the existing row, since a
// single asset is listed afterwards.
TEST_F(AssetRepositoryTest, UpsertRevivesDeletedAndHiddenAssets) {
  upsert({R"({"id":" p1 "})"});
  exec("UPDATE assets SET mobrel_visible = 0");
  // The id was given as " p1 " but is stored trimmed, so deleting "p1" finds it.
  ASSERT_TRUE(*repo_->delete_asset("p1"));
  EXPECT_EQ(*repo_->count_assets({}), 0);
  upsert({R"({"id":" p1 ","name":"back"})"});
  auto list = *repo_->list_assets({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "back");
}

// Each case stores a record, patches it and compares the complete result, so a key left over or
// wrongly added fails as well as a wrong value.
TEST_F(AssetRepositoryTest, UpdatePatchCases) {
  struct Case {
    const char* name;
    const char* stored;
    AssetUpdatePatch patch;
    const char* expected;  // keys expected in the result (updatedAt checked separately)
  };
  // Builds a patch inside the table with just the fields under test set; the others keep their
  // defaults, which must mean "leave alone".
  auto patch = [](auto f) {
    AssetUpdatePatch p;
    f(p);
    return p;
  };
  // An empty folder_id becomes null in the record, and " f2" is kept with its space. A note is
  // written under the key remark. Metadata is merged after the single fields, so "meta" beats
  // "patched", and metadata that is not an object is ignored without an error.
  const std::vector<Case> cases = {
      {"folder cleared", R"({"id":"c","folderId":"f1"})", patch([](auto& p) { p.folder_id = ""; }),
       R"({"id":"c","folderId":null})"},
      {"folder set", R"({"id":"c"})", patch([](auto& p) { p.folder_id = " f2"; }),
       R"({"id":"c","folderId":" f2"})"},
      {"note is remark", R"({"id":"c"})", patch([](auto& p) { p.note = "hi"; }),
       R"({"id":"c","remark":"hi"})"},
      {"metadata wins over name", R"({"id":"c","name":"old"})", patch([](auto& p) {
         p.name = "patched";
         p.metadata = Json::parse(R"({"name":"meta","extra":[1]})");
       }),
       R"({"id":"c","name":"meta","extra":[1]})"},
      {"metadata not an object", R"({"id":"c","name":"old"})",
       patch([](auto& p) { p.metadata = Json::parse("[1]"); }), R"({"id":"c","name":"old"})"},
      {"failure cleared", R"({"id":"c","glimraAnalysisFailure":{"attempts":2}})",
       patch([](auto& p) { p.clear_glimra_analysis_failure = true; }), R"({"id":"c"})"},
      {"rating and content", R"({"id":"c"})", patch([](auto& p) {
         p.rating = -2;
         p.content = "txt";
       }),
       R"({"id":"c","rating":-2,"content":"txt"})"},
  };
  for (const auto& c : cases) {
    // The id is the same for every case, so this upsert must replace the former record completely.
    // Otherwise the folderId of one case would show up in the result of the next.
    upsert({c.stored});
    auto meta_updated = c.patch;
    // Plants an updatedAt of 1 in the metadata. The result must be greater than 1, which shows
    // that the repository writes its own time after merging the metadata. The patch is copied
    // first because the cases are const.
    if (meta_updated.metadata && meta_updated.metadata->is_object())
      (*meta_updated.metadata)["updatedAt"] = 1;
    auto r = repo_->update_asset("c", meta_updated);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << c.name;
    Json got = **r;
    ASSERT_TRUE(got["updatedAt"].is_number_integer()) << c.name;
    EXPECT_GT(got["updatedAt"].get<int64_t>(), 1) << c.name;
    // The time depends on the clock, so it is checked by itself above and removed before the exact
    // comparison.
    got.erase("updatedAt");
    Json want = Json::parse(c.expected);
    EXPECT_EQ(SortedJson(got), SortedJson(want)) << c.name;
    // The returned record must equal what a later read gives, so callers can use the result
    // without fetching it again.
    auto stored = *repo_->get_asset_by_id("c");
    EXPECT_EQ(SortedJson(**r), SortedJson(*stored)) << c.name;
  }
  // Patching an unknown id is not an error: the call succeeds and holds no asset.
  EXPECT_FALSE(repo_->update_asset("nope", {})->has_value());
}

// Metadata in a patch may carry an id of its own. The row's id must win, or the record of "c"
// would call itself "other" and the write could land on the wrong asset. The single and the batch
// update are both held to this.
TEST_F(AssetRepositoryTest, PatchKeepsTheRowsOwnId) {
  upsert({R"({"id":"c","name":"mine"})", R"({"id":"other","name":"theirs"})"});
  AssetUpdatePatch p;
  p.metadata = Json::parse(R"({"id":"other","name":"patched"})");
  auto r = repo_->update_asset("c", p);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((**r)["id"], "c");
  EXPECT_EQ((**repo_->get_asset_by_id("c"))["name"], "patched");
  EXPECT_EQ((**repo_->get_asset_by_id("other"))["name"], "theirs");
  auto batch = repo_->update_assets_batch({{{"c"}, p}});
  ASSERT_TRUE(batch);
  EXPECT_EQ(ids_of(*batch), (std::vector<std::string>{"c"}));
  EXPECT_EQ((**repo_->get_asset_by_id("other"))["name"], "theirs");
}

// An asset's folder is kept in its record and in a column of its row. Listing by the unfiled
// folder after the patch shows that both were changed; a stale column would still place the asset
// in f1.
TEST_F(AssetRepositoryTest, FolderPatchMovesTheColumnToo) {
  upsert({R"({"id":"c","folderId":"f1"})"});
  AssetUpdatePatch p;
  p.folder_id = "";
  ASSERT_TRUE(repo_->update_asset("c", p));
  AssetListOptions unfiled;
  unfiled.folder_id = "all";
  EXPECT_EQ(ids_of(*repo_->list_assets(unfiled)), (std::vector<std::string>{"c"}));
}

TEST_F(AssetRepositoryTest, BatchUpdateAppliesTheFirstUpdateOfEachAsset) {
  upsert({R"({"id":"b1"})", R"({"id":"b2"})"});
  // The blank id is passed over and both patches name b1. The earlier entry wins, so b1 becomes
  // "first" and the later "second" does not replace it.
  AssetBatchUpdate first{{"b1", "  ", "b2"}, {}};
  first.patch.name = "first";
  AssetBatchUpdate second{{"b1", "missing"}, {}};
  second.patch.name = "second";
  auto r = repo_->update_assets_batch({first, second});
  ASSERT_TRUE(r) << r.error().text();
  // Each updated asset is returned once, and the unknown "missing" is left out without failing the
  // batch.
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ((**repo_->get_asset_by_id("b1"))["name"], "first");
  EXPECT_TRUE(repo_->update_assets_batch({})->empty());
}

// A record that is valid JSON but not an object has no keys to patch. The update must fail and
// leave the stored text as it was, instead of replacing it with a new object.
TEST_F(AssetRepositoryTest, StoredValueThatIsNotAnObjectIsRefused) {
  upsert({R"({"id":"arr"})"});
  exec("UPDATE assets SET metadata_json = '[1,2]' WHERE id = 'arr'");
  AssetUpdatePatch p;
  p.name = "x";
  auto r = repo_->update_asset("arr", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(query_text(conn(), "SELECT metadata_json FROM assets WHERE id = 'arr'"), "[1,2]");
}

TEST_F(AssetRepositoryTest, Deletes) {
  upsert({R"({"id":"d1"})", R"({"id":"d2"})", R"({"id":"d3"})"});
  EXPECT_TRUE(*repo_->delete_asset("d1"));
  // Deleting an asset that is already deleted reports false, so the result tells whether this call
  // changed anything.
  EXPECT_FALSE(*repo_->delete_asset("d1"));
  // The ids are trimmed, blanks are dropped and repeats merge, which leaves d2, d1 and d3. d1 was
  // deleted above, so 2 are counted.
  EXPECT_EQ(*repo_->delete_assets_batch({" d2", "d2", "d1", "", "d3 "}), 2);
  EXPECT_EQ(*repo_->delete_assets_batch({" ", ""}), 0);
  EXPECT_EQ(*repo_->count_assets({}), 0);
  // Deletion touches neither the record nor the tag links.
  EXPECT_EQ(
      query_i64(conn(),
                "SELECT COUNT(*) FROM assets WHERE json_extract(metadata_json, '$.deletedAt') IS NOT NULL"),
      0);
}

TEST_F(AssetRepositoryTest, MoveAssetsFromFolders) {
  upsert(
      {R"({"id":"m1","folderId":"f1"})", R"({"id":"m2","folderId":"f2"})", R"({"id":"m3","folderId":"f3"})"});
  exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'm2'");  // hidden assets move too
  // The sources are trimmed and merged to f1 and f2, so m1 and m2 move and m3 stays in f3. The
  // destination is trimmed too.
  EXPECT_EQ(*repo_->move_assets_from_folders({" f1", "f2", "f1"}, std::string(" dest ")), 2);
  auto m1 = **repo_->get_asset_by_id("m1");
  EXPECT_EQ(m1["folderId"], "dest");
  EXPECT_TRUE(m1["updatedAt"].is_number_integer());
  EXPECT_EQ(query_text(conn(), "SELECT group_concat(id) FROM assets WHERE folder_id = 'dest' ORDER BY id"),
            "m1,m2");

  // Both spellings mean the root. The asset is put back into "fr" on each round because the round
  // before has moved it out.
  for (const char* root : {"all", ""}) {
    upsert({R"({"id":"r","folderId":"fr"})"});
    EXPECT_EQ(*repo_->move_assets_from_folders({"fr"}, std::string(root)), 1) << root;
    auto r = **repo_->get_asset_by_id("r");
    // A move to the root removes the folderId key from the record, unlike update_asset with an
    // empty folder, which leaves the key with null. The column is NULL after the move.
    EXPECT_FALSE(r.contains("folderId")) << root;
    EXPECT_EQ(query_text(conn(), "SELECT folder_id IS NULL FROM assets WHERE id = 'r'"), "1");
  }
  // Sources that are all blank match nothing and give 0; they do not stand for the unfiled assets.
  EXPECT_EQ(*repo_->move_assets_from_folders({"  "}, std::nullopt), 0);
}

TEST_F(AssetRepositoryTest, MoveIntoOneOfTheSourcesCountsEachAssetOnce) {
  // With the destination in a later slice than another source, assets moved by the first
  // slice would otherwise be moved and counted again.
  lower_variable_limit(600);
  upsert({R"({"id":"a","folderId":"first"})", R"({"id":"b","folderId":"dest"})"});
  std::vector<std::string> sources = {"first"};
  // With the padding there are 702 sources against a limit of 600, so "first" and "dest" cannot
  // share a statement. Asset a moves into dest before dest is handled as a source. Counting it
  // again would give 3, while b counts once although it is already there.
  for (int i = 0; i < 700; ++i) sources.push_back("pad-" + std::to_string(i));
  sources.push_back("dest");
  EXPECT_EQ(*repo_->move_assets_from_folders(sources, std::string("dest")), 2);
}

// ---- folders ----

Json folder(const std::string& text) {
  return Json::parse(text);
}

// The given list stands for the whole folder set of a library: named folders are written and the
// others are marked deleted. The steps build on each other's rows, so their order matters.
TEST_F(AssetRepositoryTest, ReplaceFolders) {
  auto first = repo_->replace_folders(std::nullopt, {folder(R"({"id":"A","name":"Alpha","createdAt":5})"),
                                                     folder(R"({"id":"B","name":"Beta"})")});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(ids_of(*first), (std::vector<std::string>{"A", "B"}));

  // The sort order is the position in this list, and unusable entries use up a position too: C is
  // 0, A is 1, the nameless B is 2, the plain string is 3, and D is 4. The library id is trimmed
  // and means the same library as none given above.
  auto second = repo_->replace_folders(
      std::string(" default "),
      {folder(
           R"({"id":" C ","name":" Gamma ","parentId":" A ","color":"#fff","deletedAt":9,"libraryId":"x"})"),
       folder(R"({"id":"A","name":"Alpha 2","createdAt":99,"parentId":"all","parent_id":"B"})"),
       folder(R"({"id":"B"})"), Json("not a folder"),
       folder(R"({"id":"D","name":"Delta","parentId":"  ","parent_id":"A","updatedAt":1234})")});
  ASSERT_TRUE(second) << second.error().text();
  // B has no name: passed over, and its stored row stays as it was.
  // (B keeps sort order 1 and sorts after A, which has the same order and was made first.)
  ASSERT_EQ(ids_of(*second), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_EQ((*second)[2]["name"], "Beta");
  // B is removed once checked, so the indexes below are C at 0, A at 1 and D at 2.
  second->erase(second->begin() + 2);
  const Json& c = (*second)[0];
  EXPECT_EQ(c["name"], "Gamma");
  EXPECT_EQ(c["parentId"], "A");
  // The library comes from the call, not from the "x" in the folder, and the deletedAt sent with
  // the folder is dropped, so a client cannot move or delete a folder through its fields.
  EXPECT_EQ(c["libraryId"], "default");
  EXPECT_EQ(c["sortOrder"], 0);
  EXPECT_EQ(c["color"], "#fff");
  EXPECT_FALSE(c.contains("deletedAt"));
  const Json& a = (*second)[1];
  EXPECT_EQ(a["sortOrder"], 1);
  EXPECT_FALSE(a.contains("parentId"));  // "all" is the root; parent_id is not a fallback
  const Json& d = (*second)[2];
  EXPECT_EQ(d["sortOrder"], 4);
  // A blank parentId means the root, even with a parent_id of "A" next to it.
  EXPECT_FALSE(d.contains("parentId"));
  EXPECT_EQ(d["updatedAt"], 1234);
  // The second call gave A a createdAt of 99, but the 5 from its first creation stays.
  EXPECT_EQ(query_text(conn(), "SELECT created_at FROM folders WHERE id = 'A'"), "5");  // first creation kept
  EXPECT_EQ(query_text(conn(), "SELECT deleted_at IS NULL FROM folders WHERE id = 'B'"), "1");

  // An empty list is a real instruction that deletes every folder of the library, not a call that
  // does nothing.
  auto emptied = repo_->replace_folders(std::nullopt, {});
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->empty());
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM folders WHERE deleted_at IS NULL"), 0);

  // A deleted folder comes back when named again.
  auto revived = repo_->replace_folders(std::nullopt, {folder(R"({"id":"B","name":"Beta"})")});
  EXPECT_EQ(ids_of(*revived), (std::vector<std::string>{"B"}));
}

// Deleting "all folders not in this slice" cannot be split like a look-up, since each slice would
// delete the folders named in the others. With 700 kept ids over a limit of 600, exactly 700 must
// stay and 500 of the 1200 must be marked deleted.
TEST_F(AssetRepositoryTest, ReplaceFoldersKeepsAnyNumberOfFolders) {
  lower_variable_limit(600);
  JsonList many;
  // The doubled braces are fmt's way of writing literal ones; the single pairs take the number.
  for (int i = 0; i < 1200; ++i) many.push_back(folder(fmt::format(R"({{"id":"f{}","name":"n{}"}})", i, i)));
  ASSERT_TRUE(repo_->replace_folders(std::nullopt, many));
  JsonList fewer(many.begin(), many.begin() + 700);
  auto r = repo_->replace_folders(std::nullopt, fewer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 700u);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM folders WHERE deleted_at IS NOT NULL"), 500);
}

TEST_F(AssetRepositoryTest, FolderListFallsBackToColumnsForUnusableMetadata) {
  ASSERT_TRUE(repo_->replace_folders(std::nullopt, {folder(R"({"id":"A","name":"Alpha","parentId":"P"})")}));
  // '[]' is valid JSON but not an object, so the list must build the folder from its columns. The
  // parent is cleared in the column as well, and the key is then left out, not returned as null.
  // The folder was given no color, so the one expected below is a default.
  exec("UPDATE folders SET metadata_json = '[]', parent_id = NULL WHERE id = 'A'");
  auto list = *repo_->list_folders(std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(SortedJson(list[0]),
            SortedJson::parse(
                R"({"id":"A","name":"Alpha","color":"#10b981","libraryId":"default","sortOrder":0})"));
}

class MoveFoldersTest : public AssetRepositoryTest {
 protected:
  void SetUp() override {
    AssetRepositoryTest::SetUp();
    // P has children c0, c1, c4 (sort orders 0, 1, 4); c1 has child g; X and Y at the root.
    ASSERT_TRUE(repo_->replace_folders(
        std::nullopt,
        {folder(R"({"id":"P","name":"P"})"), folder(R"({"id":"X","name":"X"})"),
         folder(R"({"id":"Y","name":"Y"})"), folder(R"({"id":"c0","name":"c0","parentId":"P"})"),
         folder(R"({"id":"c1","name":"c1","parentId":"P"})"),
         folder(R"({"id":"c4","name":"c4","parentId":"P"})"),
         folder(R"({"id":"g","name":"g","parentId":"c1"})"), folder(R"({"id":"dead","name":"dead"})")}));
    // replace_folders numbers folders by list position whatever their parent, so c0, c1 and c4
    // start at 3, 4 and 5. The orders are set by hand to leave a gap between 1 and 4, which tells
    // "largest plus one" (5) from "number of children" (3).
    exec("UPDATE folders SET sort_order = 0 WHERE id = 'c0'");
    exec("UPDATE folders SET sort_order = 1 WHERE id = 'c1'");
    exec("UPDATE folders SET sort_order = 4 WHERE id = 'c4'");
    // The row exists but is deleted, so the errors for deleted and for unknown folders can be told
    // apart.
    exec("UPDATE folders SET deleted_at = 1 WHERE id = 'dead'");
  }
  int64_t order_of(const std::string& id) {
    return query_i64(conn(), "SELECT sort_order FROM folders WHERE id = '" + id + "'");
  }
  // Leaves the sort order and insert position unset, so a move appends after the existing children
  // unless the test fills them in.
  MoveFoldersOptions opts(std::vector<std::string> ids, std::optional<std::string> parent) {
    MoveFoldersOptions o;
    o.folder_ids = std::move(ids);
    o.new_parent_id = std::move(parent);
    return o;
  }
};

// The descendant check must look further than direct children: g lies under c1, which lies under
// P, so P cannot go into g. One bad id refuses the whole move, even when a valid one such as X
// comes before it.
TEST_F(MoveFoldersTest, Refusals) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> parent;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{" ", ""}, "P", "folder_ids cannot be empty"},
      {{"nope"}, "P", "folder not found: nope"},
      {{"dead"}, "P", "folder has been deleted: dead"},
      {{"X", "P"}, "P", "cannot move a folder into itself"},
      {{"X"}, "missing", "target folder not found"},
      {{"X"}, "dead", "target folder has been deleted"},
      {{"P"}, "g", "cannot move a folder into its own descendant"},
      {{"X", "c1"}, "g", "cannot move a folder into its own descendant"},
  };
  for (const auto& c : cases) {
    auto r = repo_->move_folders(opts(c.ids, c.parent));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // X was named in several refused moves, also as the first of two ids, and still has the order 1
  // from its position in the list.
  EXPECT_EQ(order_of("X"), 1);  // nothing written
}

// X and L2 are each other's parent, so walking up from X never reaches the root. The walk must
// still end, and the move is refused although Y itself is not part of the loop.
TEST_F(MoveFoldersTest, ParentLoopCountsAsDescendant) {
  exec("UPDATE folders SET parent_id = 'L2' WHERE id = 'X'");
  exec(
      "INSERT INTO folders (id, library_id, parent_id, name, sort_order) VALUES ('L2', 'default', 'X', 'L2', "
      "9)");
  auto r = repo_->move_folders(opts({"Y"}, "X"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot move a folder into its own descendant");
}

TEST_F(MoveFoldersTest, SortOrders) {
  struct Case {
    std::optional<int64_t> sort_order, insert_position;
    std::vector<std::string> ids;
    int64_t x, y;
  };
  // Without a position, X and Y follow the largest child order, 4, and get 5 and 6. With both
  // given, sort_order 2 beats insert_position 7 and yields 2 and 3. A negative position is raised
  // to 0, giving 0 and 1.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"X", "Y"}, 5, 6},
      {2, 7, {"X", "Y"}, 2, 3},
      {std::nullopt, -3, {"X", "Y"}, 0, 1},
  };
  for (const auto& c : cases) {
    auto o = opts(c.ids, " P ");
    o.sort_order = c.sort_order;
    o.insert_position = c.insert_position;
    auto r = repo_->move_folders(o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(order_of("X"), c.x);
    EXPECT_EQ(order_of("Y"), c.y);
    EXPECT_EQ(order_of("c4"), 4);  // siblings are not renumbered
    // Moves both back to the root, so that each case starts with c0, c1 and c4 as the only
    // children of P.
    ASSERT_TRUE(repo_->move_folders(opts({"X", "Y"}, "all")));
  }
  // A moved folder is not its own sibling: with c4 moving, the largest sibling is c1's 1.
  ASSERT_TRUE(repo_->move_folders(opts({"c4", "Y"}, "P")));
  EXPECT_EQ(order_of("c4"), 2);
  EXPECT_EQ(order_of("Y"), 3);
}

TEST_F(MoveFoldersTest, MoveToTheRootRemovesTheParent) {
  auto r = repo_->move_folders(opts({"g"}, std::nullopt));
  ASSERT_TRUE(r) << r.error().text();
  // The parent is held in the column and in the record, and both must lose it.
  EXPECT_EQ(query_text(conn(), "SELECT parent_id IS NULL FROM folders WHERE id = 'g'"), "1");
  auto g = std::find_if(r->begin(), r->end(), [](const Json& f) { return f["id"] == "g"; });
  ASSERT_NE(g, r->end());
  EXPECT_FALSE(g->contains("parentId"));
  // The deleted folder "dead" is also at the root, with order 7 from its list position. If deleted
  // rows counted as siblings, g would get 8.
  EXPECT_EQ((*g)["sortOrder"], 3);  // after P, X and Y (0, 1, 2) at the root
}

TEST(FolderRules, ListScoreAndSiblings) {
  EXPECT_EQ(folder_list_score(Json::parse(R"([{"id":"a"},{"id":"b","parentId":" a "}])")), 1200);
  EXPECT_EQ(folder_list_score(Json::array()), 0);
  // Input that is not an array scores 0 like an empty list; it does not fail.
  EXPECT_EQ(folder_list_score(Json::object()), 0);
  EXPECT_EQ(target_folder_not_found_error(), "target folder not found");
  struct Case {
    const char* folder;
    std::optional<std::string> target;
    bool sibling;
  };
  // A missing target means the root, and a parentId of "all" or of a type other than text counts
  // as the root too. deletedAt is used when it is a number, so 0 means live and deleted_at is not
  // read; with "x" in its place, deleted_at decides. Ids are trimmed before they are compared with
  // the moving folder m, and a folder with a blank id is no sibling.
  const std::vector<Case> cases = {
      {R"({"id":"s","parentId":"P"})", "P", true},
      {R"({"id":"s","parentId":"all"})", std::nullopt, true},
      {R"({"id":"s","parentId":5})", std::nullopt, true},
      {R"({"id":"s","parentId":"P","libraryId":"other"})", "P", false},
      {R"({"id":"s","parentId":"P","deletedAt":3})", "P", false},
      {R"({"id":"s","parentId":"P","deletedAt":0,"deleted_at":3})", "P", true},
      {R"({"id":"s","parentId":"P","deletedAt":"x","deleted_at":3})", "P", false},
      {R"({"id":" m ","parentId":"P"})", "P", false},
      {R"({"id":"  ","parentId":"P"})", "P", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sibling_folder_json(Json::parse(c.folder), "default", {"m"}, c.target), c.sibling)
        << c.folder;
}

// ---- tags, counts, thumbnails ----

TEST_F(AssetRepositoryTest, TagsCountsAndThumbnails) {
  // t1 to t5 cover the analysis states, t6 is not an image, and hid and del must be left out of
  // the counts. Their shared tag "hidden" is there to show how tags and counts differ.
  upsert({
      R"({"id":"t1","type":"image","folderId":"f1","remarks":["#b","#A"],"thumbnail":"/t/1.png","width":4,"height":3})",
      R"({"id":"t2","type":"image","folderId":"","remarks":["#b"],"glimraAnalysisFailure":{}})",
      R"({"id":"t3","type":"image","remarks":["#b"],"glimraAnalysisFailure":{"attempts":2}})",
      R"({"id":"t4","type":"image","glimraAnalysisFailure":{"attempts":3}})",
      R"({"id":"t5","type":"image","glimraProfile":{"aiTags":["x"]},"glimraAnalysisFailure":{"attempts":9}})",
      R"({"id":"t6","type":"video","remarks":["#c"]})",
      R"({"id":"hid","type":"image","folderId":"f1","remarks":["#hidden"]})",
      R"({"id":"del","type":"image","folderId":"f1","remarks":["#hidden"]})",
  });
  exec("UPDATE assets SET mobrel_visible = 0 WHERE id = 'hid'");
  ASSERT_TRUE(*repo_->delete_asset("del"));

  // Tags are listed even when no visible asset uses them, so "hidden" appears here but not in the
  // counts by tag below.
  auto tags = *repo_->list_tags(std::nullopt);
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "hidden"}));
  // The library id is not trimmed here, so the padded one matches no tag, while
  // get_folder_asset_counts below accepts the same padded text.
  EXPECT_TRUE(repo_->list_tags(std::string(" default "))->empty());

  // Assets without a folder are grouped under null: t2 to t6, with t2's empty folderId among them.
  // f1 counts only t1, as hid and del are in that folder but not counted.
  auto folder_counts = *repo_->get_folder_asset_counts(std::string(" default "));
  SortedJson fc = SortedJson::array();
  for (const auto& c : folder_counts) fc.push_back(SortedJson(c));
  EXPECT_EQ(fc, SortedJson::parse(R"([{"folderId":null,"count":5},{"folderId":"f1","count":1}])"));

  // Keyed by tag name, since the ids are made by the repository and are not known to the test.
  std::map<std::string, int64_t> by_name;
  auto tag_counts = *repo_->get_tag_asset_counts(std::nullopt);
  for (const auto& c : tag_counts) {
    std::string id = c["tagId"];
    by_name[query_text(conn(), "SELECT name FROM tags WHERE id = '" + id + "'")] = c["count"];
  }
  EXPECT_EQ(by_name, (std::map<std::string, int64_t>{{"A", 1}, {"b", 3}, {"c", 1}}));

  // Only images count: t1 to t5 make 5. t5 is analyzed despite its 9 attempts, t2 without an
  // attempts value and t3 with 2 wait for a retry, and t4 with 3 is skipped. t1 is only in the
  // total, so the parts add up to 4.
  EXPECT_EQ(SortedJson(*repo_->get_glimra_analysis_counts(std::string(""))),
            SortedJson::parse(R"({"total":5,"analyzed":1,"waitingRetry":2,"skipped":1})"));
  // With every asset in another library the counts must be zeros. An SQL SUM over no rows gives
  // NULL, which must not reach the result.
  exec("UPDATE assets SET library_id = 'x'");
  EXPECT_EQ(SortedJson(*repo_->get_glimra_analysis_counts(std::nullopt)),
            SortedJson::parse(R"({"total":0,"analyzed":0,"waitingRetry":0,"skipped":0})"));

  // Added after the 512 row that the upsert of t1 made from its "thumbnail" value, yet expected
  // first, so the list is ordered by size and not by insertion.
  exec(
      "INSERT INTO thumbnails (id, asset_id, size, path, width, height, format, file_size, created_at, "
      "source_modified_at) VALUES ('t1:128', 't1', 128, '/t/s.png', 1, 1, 'png', 10, 1, 2)");
  auto thumbs = *repo_->get_asset_thumbnails("t1");
  ASSERT_EQ(thumbs.size(), 2u);
  EXPECT_EQ(thumbs[0]["size"], 128);
  EXPECT_EQ(thumbs[1]["id"], "t1:512");
  EXPECT_EQ(thumbs[1]["path"], "/t/1.png");
  EXPECT_TRUE(repo_->get_asset_thumbnails("t2")->empty());
}

// ---- canvas nodes through the asset repository ----

TEST_F(AssetRepositoryTest, ViewportQuery) {
  auto node = [](const std::string& id, double x, double w, int64_t z) {
    return Json::parse(
        fmt::format(R"({{"id":"{}","x":{},"y":0,"width":{},"height":100,"zIndex":{}}})", id, x, w, z));
  };
  ASSERT_TRUE(repo_->upsert_canvas_nodes(
      "cv", {node("n0", 0, 100, 2), node("n1", 1000, 50, 1), node("n2", 0, 100, 0)}));
  // Lies at the same place as n0 and n2 but on another canvas, so it would appear in the results
  // if the canvas id were ignored.
  ASSERT_TRUE(repo_->upsert_canvas_nodes("other", {node("o", 0, 100, 0)}));
  struct Case {
    double x;
    std::optional<double> buffer;
    std::vector<std::string> ids;
  };
  // The default margin is 300 on each side. At x = 401 the left edge is 101, past the end of n0
  // and n2 at 100, and the right edge is 401 + 10 + 300 = 711, short of n1 at 1000. At x = 900 the
  // right edge is 1210 and takes in n1. A negative buffer acts as 0. Results come in rising
  // zIndex, so n2 precedes n0.
  const std::vector<Case> cases = {
      {350, std::nullopt, {"n2", "n0"}},  // 350 - 300 = 50 <= 100
      {401, std::nullopt, {}},
      {100, -50, {"n2", "n0"}},  // margin 0; ending exactly at the left edge counts
      {101, 0, {}},
      {900, std::nullopt, {"n1"}},
  };
  for (const auto& c : cases) {
    ViewportOptions o{"cv", c.x, 0, 10, 10, c.buffer};
    auto r = repo_->get_assets_in_viewport(o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids_of(*r), c.ids) << c.x;
  }
}

TEST_F(AssetRepositoryTest, ViewportFallsBackToTheAssetRecordAndCapsAt2000) {
  upsert({R"({"id":"asset-1","name":"shown"})"});
  // The node's item id ties it to asset-1, the only way from the node to the asset's record once
  // the node's own record is gone.
  ASSERT_TRUE(repo_->upsert_canvas_nodes("cv", {Json::parse(R"({"id":"n","item":{"id":"asset-1"}})")}));
  exec("UPDATE canvas_nodes SET metadata_json = NULL WHERE id = 'n'");
  auto r = *repo_->get_assets_in_viewport({"cv", 0, 0, 10, 10, std::nullopt});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["name"], "shown");

  JsonList many;
  for (int i = 0; i < 2001; ++i)
    many.push_back(Json::parse(fmt::format(R"({{"id":"m{}","zIndex":{}}})", i, i)));
  ASSERT_TRUE(repo_->upsert_canvas_nodes("big", many));
  // Leaves exactly 2000 live nodes out of 2001. Deleted nodes must be left out before the cap is
  // applied; otherwise m2000, last by zIndex, would be cut and 1999 nodes returned.
  exec("UPDATE canvas_nodes SET deleted_at = 1 WHERE id = 'm5'");
  auto big = *repo_->get_assets_in_viewport({"big", 0, 0, 10, 10, std::nullopt});
  ASSERT_EQ(big.size(), 2000u);
  EXPECT_EQ(big.back()["id"], "m2000");
}

TEST_F(AssetRepositoryTest, DebugListingAndNodeUpsert) {
  // The zIndex of a is not an integer, so z_index supplies the 7. b has neither and gets 0.
  ASSERT_TRUE(repo_->upsert_canvas_nodes(
      "default", {Json::parse(R"({"id":"a","zIndex":2.5,"z_index":7})"), Json::parse(R"({"id":"b"})"),
                  Json::parse(R"({"id":"c","zIndex":1})")}));
  EXPECT_EQ(
      query_text(
          conn(),
          "SELECT group_concat(id || ':' || z_index, ',') FROM (SELECT * FROM canvas_nodes ORDER BY id)"),
      "a:7,b:0,c:1");
  struct Case {
    std::optional<int64_t> limit;
    size_t listed;
  };
  // A limit of 0 is raised to 1. The count stays at 3 whatever the limit, because it covers the
  // whole canvas and not the nodes listed. Without a canvas id, "default" is used.
  for (const auto& c : std::vector<Case>{{0, 1}, {500, 3}, {std::nullopt, 3}}) {
    auto r = repo_->debug_list_canvas_nodes({std::nullopt, c.limit});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["mode"], "sqlite");
    EXPECT_EQ((*r)["canvasId"], "default");
    EXPECT_EQ((*r)["count"], 3);
    EXPECT_EQ((*r)["nodes"].size(), c.listed);
  }
  // With room for one node, the one with the lowest z order is listed: b at 0, ahead of c at 1 and
  // a at 7.
  auto first = (*repo_->debug_list_canvas_nodes({std::nullopt, 1}))["nodes"][0];
  EXPECT_EQ(first["id"], "b");
  EXPECT_EQ(first["metadata"]["id"], "b");
  EXPECT_EQ(*repo_->upsert_canvas_nodes("default", {}), 0);
}

TEST_F(AssetRepositoryTest, NodeWritesIndexTheAssetPath) {
  ASSERT_TRUE(repo_->upsert_canvas_nodes("default", {Json::parse(R"({"id":"n"})")}));
  EXPECT_EQ(
      query_i64(conn(),
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_assets_file_path'"),
      1);
  // Having the index is not enough: SQLite must choose it for finding the latest asset with a
  // given path. EXPLAIN QUERY PLAN returns the chosen steps without running the query, and the
  // first step must name the index.
  auto plan = query_rows(
      conn(),
      "EXPLAIN QUERY PLAN SELECT id FROM assets WHERE file_path = 'x' ORDER BY updated_at DESC LIMIT 1");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("idx_assets_file_path"), std::string::npos) << plan[0];
}

// ---- repository choice ----

TEST(AssetRepositoryChoice, JsonStoreWithoutDatabaseOrWhenForced) {
  TempDir dir;
  auto repo = open_asset_repository(dir.path());
  ASSERT_TRUE(repo) << repo.error().text();
  // Opening a folder without a database must not create one, since the presence of library.db
  // decides which store is chosen next time.
  EXPECT_FALSE(std::filesystem::exists(dir / "library.db"));
  auto refused = (*repo)->delete_asset("x");
  ASSERT_FALSE(refused);
  // The JSON store can be opened, but it answers writes with a fixed error for each operation.
  EXPECT_EQ(refused.error().text(), kJsonReadOnlyDeleteAsset);

  // Creates library.db and drops the connection at once; the file left behind is what turns the
  // next open to SQLite.
  ASSERT_TRUE(open_library_database(dir.path()));
  auto sqlite = open_asset_repository(dir.path());
  ASSERT_TRUE(sqlite);
  EXPECT_NE(dynamic_cast<SqliteAssetRepository*>(sqlite->get()), nullptr);

  // The forced mode wins over a database that is present, so the cast to the SQLite repository now
  // yields null.
  ASSERT_TRUE(set_json_storage_mode(dir.path(), true));
  auto forced = open_asset_repository(dir.path());
  ASSERT_TRUE(forced);
  EXPECT_EQ(dynamic_cast<SqliteAssetRepository*>(forced->get()), nullptr);
  EXPECT_EQ((*forced)->upsert_assets({Json::object()}).error().text(), kJsonReadOnlyUpsertAssets);
}

TEST(AssetRepositoryHelpers, NormalizeAndPattern) {
  // Ids are trimmed first, then blanks and repeats are dropped, and the order of first appearance
  // is kept: "a " merges with the earlier " a".
  EXPECT_EQ(normalize_id_list({" a", "b", "a ", "", "  ", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(normalize_folder_id(std::string(" all ")), std::nullopt);
  EXPECT_EQ(normalize_folder_id(std::string("")), std::nullopt);
  EXPECT_EQ(normalize_folder_id(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_folder_id(std::string(" f ")), std::optional<std::string>("f"));
  // In a raw string \0 is a backslash and the digit 0. The backslash is doubled, % and _ each get
  // one in front, and the outer % signs are the only wildcards left.
  EXPECT_EQ(keyword_like_pattern(R"(5\0%_x)"), R"(%5\\0\%\_x%)");
}

// The quick reader of stored records must give exactly what the general parser gives.
bool same_value(const Json& a, const Json& b) {
  // The types are compared as well because the JSON library treats 1 and 1.0 as equal. Nested
  // values need the same check, hence the recursion below.
  if (a.type() != b.type() || a != b) return false;
  if (a.is_object()) {
    auto ia = a.begin();
    // Only b's end is tested. The equality check above has already ruled out objects of different
    // size, so ia cannot run past its own end.
    for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
  }
  if (a.is_array())
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
  return true;
}

// The general parser serves as the reference for accepted text. The samples sit at the edges: the
// largest unsigned 64-bit number and the one above it, the smallest signed one, -0, a repeated
// key, a surrogate pair and an escaped NUL.
TEST(StoredJson, MatchesTheGeneralParser) {
  const std::vector<std::string> accepted = {
      R"({"a":1,"b":-2,"c":18446744073709551615,"d":18446744073709551616,"e":1.5e3,"f":-0,"g":0.1,"a":9})",
      R"({"h":"\u00e9\ud83d\ude00\n\"\/\\\b\f\r\t\u0000","i":[true,false,null,[],{}],"j":-9223372036854775808})",
      " \t\n[ 1 , -1.25E-2 , \"中文 ✓ 😀\" ]\r\n",
      R"("plain")",
      "{}",
      R"({"deep":[[[[{"x":[{"y":{}}]}]]]]})",
  };
  for (const std::string& text : accepted) {
    auto general = parse_json(text);
    ASSERT_TRUE(general) << text << ": " << general.error().text();
    auto quick = parse_stored_json(text);
    ASSERT_TRUE(quick) << text;
    EXPECT_TRUE(same_value(*quick, *general)) << text << "\n" << quick->dump() << "\n" << general->dump();
  }
  // Covers broken syntax, lone surrogates, a raw control character, and bytes that are not valid
  // UTF-8: an overlong form, an encoded surrogate and a code point above U+10FFFF. 1e999 does not
  // fit a double. The last entry is well-formed but nested 300 deep, which the quick reader
  // refuses.
  const std::vector<std::string> refused = {
      R"({"a":1,})",
      "[01]",
      R"("\ud800")",
      R"("\udc00x")",
      "\"\x01\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "1e999",
      R"({"a" 1})",
      "tru",
      "[1] x",
      "\"\\x\"",
      "",
      "-",
      "1.",
      ".5",
      "+1",
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_stored_json(text)) << text;
}

TEST(StoredJson, RandomRecordsRoundTrip) {
  // The fixed seed gives the same number sequence on each run, so a failing record can be produced
  // again.
  std::mt19937_64 rng(7);
  // Every piece is a complete UTF-8 character, so any mix of them is valid text that dump()
  // accepts. Quotes, backslashes and control characters force escapes.
  const std::vector<std::string> pieces = {
      "a", "Z", "中", "😀", "\"", "\\", "\n", "\t", std::string(1, '\x01'), "é", "%", "_", " "};
  auto text = [&] {
    std::string s;
    // Draws 0 to 11 pieces, so empty keys and values occur too. A key drawn twice overwrites the
    // earlier value.
    for (size_t n = rng() % 12; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    Json record = Json::object();
    for (size_t k = rng() % 15; k > 0; --k) {
      switch (rng() % 6) {
        case 0:
          record[text()] = text();
          break;
        case 1:
          record[text()] = static_cast<int64_t>(rng());
          break;
        case 2:
          record[text()] = static_cast<uint64_t>(rng());
          break;
        case 3:
          // Dividing by 7 mostly gives fractions that do not end, so the text carries many digits
          // and both readers must round them to the same double.
          record[text()] = static_cast<double>(rng() % 100000) / 7.0;
          break;
        case 4:
          record[text()] = Json::array({text(), nullptr, true});
          break;
        default:
          record[text()] = Json::object({{text(), Json::array()}});
      }
    }
    const std::string dumped = record.dump();
    auto quick = parse_stored_json(dumped);
    ASSERT_TRUE(quick) << dumped;
    // Both readers start from the dumped text, and the record itself is not compared. A
    // non-negative signed number reads back as unsigned, so the strict type check would fail
    // against the original.
    EXPECT_TRUE(same_value(*quick, *parse_json(dumped))) << dumped;
  }
}

}  // namespace
}  // namespace quillory
