// The asset repository over the legacy JSON files: lookups, refusals, folder writes, queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "repositories/json_asset_repository.h"
#include "repositories/legacy_files.h"
#include "repositories/record_ids.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Runs a JsonAssetRepository against a temporary directory created afresh for each test. The
// helpers write raw text into the items and folders files, a test calls the repository, and the
// reply is then compared with expectations or with the bytes left on disk. The repository reads
// its files at call time, so a test may write them after the fixture is built and rewrite them
// between calls. Writes to assets and canvas nodes are refused, while folder replacement and moves
// do change the folder file.
Json J(const char* text) {
  return Json::parse(text);
}

class JsonRepositoryTest : public ::testing::Test {
 protected:
  // Takes raw text rather than a Json value, so a test can store broken JSON or odd entries just
  // as easily as a proper list.
  void items(const char* text) { write_text(dir_ / "mobrel_items.json", text); }
  void folders(const char* text) { write_text(dir_ / "mobrel_folders.json", text); }
  // Reads the file directly instead of asking the repository, so assertions see what was
  // persisted, including deleted folders that replies leave out.
  Json stored_folders() { return Json::parse(read_text(dir_ / "mobrel_folders.json")); }
  // Returns a JSON null when no entry has the id. Indexing that null gives another null, so a
  // comparison with an expected value fails instead of throwing.
  Json stored_folder(const std::string& id) {
    for (const auto& f : stored_folders())
      if (f.is_object() && f.value("id", "") == id) return f;
    return nullptr;
  }
  // Reduces a listing to its ids, with "?" for an entry that is not an object or has no id. A
  // failed listing is recorded as a test failure and gives an empty vector, so the caller can
  // carry on with its remaining cases.
  std::vector<std::string> listed_ids(const AssetListOptions& options) {
    auto list = repo_.list_assets(options);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> ids;
    if (list)
      for (const auto& item : *list) ids.push_back(item.is_object() ? item.value("id", "?") : "?");
    return ids;
  }
  // Spells out the move options as optional arguments. Leaving out the library means the default
  // one: the refusal cases below show a "work" folder being rejected without it.
  Result<JsonList> move(std::vector<std::string> ids, std::optional<std::string> parent = std::nullopt,
                        std::optional<int64_t> sort_order = std::nullopt,
                        std::optional<int64_t> insert_position = std::nullopt,
                        std::optional<std::string> library = std::nullopt) {
    MoveFoldersOptions o;
    o.folder_ids = std::move(ids);
    o.new_parent_id = std::move(parent);
    o.sort_order = sort_order;
    o.insert_position = insert_position;
    o.library_id = std::move(library);
    return repo_.move_folders(o);
  }

  // Must stay declared before repo_, because members are initialised in declaration order and
  // repo_ takes its path from here.
  TempDir dir_;
  JsonAssetRepository repo_{dir_.path()};
};

TEST_F(JsonRepositoryTest, WritesRefuseWithTheirTextsAndTouchNothing) {
  // Asset "a" really exists, so the update and delete refusals below cannot come from a failed
  // lookup.
  items(R"([{"id":"a"}])");
  std::string before = read_text(dir_ / "mobrel_items.json");
  // The batch calls get empty input on purpose: even a request with nothing to do must be refused
  // rather than reported as a success.
  std::vector<std::pair<std::string, std::string>> refusals = {
      {repo_.upsert_assets({}).error().text(), std::string(kJsonReadOnlyUpsertAssets)},
      {repo_.update_asset("a", {}).error().text(), std::string(kJsonReadOnlyUpdateAsset)},
      {repo_.update_assets_batch({}).error().text(), std::string(kJsonReadOnlyUpdateAssetsBatch)},
      {repo_.delete_asset("a").error().text(), std::string(kJsonReadOnlyDeleteAsset)},
      {repo_.delete_assets_batch({}).error().text(), std::string(kJsonReadOnlyDeleteAssetsBatch)},
      {repo_.move_assets_from_folders({"f"}, std::nullopt).error().text(), std::string(kJsonReadOnlyMoveAssets)},
      {repo_.upsert_canvas_nodes("default", {}).error().text(), std::string(kJsonReadOnlyCanvasNodes)},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
  EXPECT_EQ(read_text(dir_ / "mobrel_items.json"), before);
  // The canvas refusal has to come before any file is created, so the directory must still lack a
  // canvas file.
  EXPECT_FALSE(fs::exists(dir_ / "mobrel_canvas.json"));
}

TEST_F(JsonRepositoryTest, LookupsById) {
  // Mixes a duplicated id, an id with a leading space, a numeric id, a bare string and a deleted
  // asset, so the lookups must step over entries of the wrong shape without failing.
  items(R"([{"id":"a","n":1},{"id":" b"},{"id":"a","n":2},{"id":5},"a",{"id":"c","deletedAt":9}])");
  auto first = repo_.get_asset_by_id("a");
  ASSERT_TRUE(first && *first);
  // With two records sharing the id "a", a single lookup gives the one that comes first in the
  // file.
  EXPECT_EQ((**first)["n"], 1);
  auto blank = repo_.get_asset_by_id("b");
  ASSERT_TRUE(blank);
  // Stored ids are compared exactly, so " b" is not found under "b". The call itself succeeds and
  // the inner optional is empty.
  EXPECT_FALSE(*blank);
  auto deleted = repo_.get_asset_by_id("c");
  // A deletion mark does not hide an asset from a lookup by id.
  ASSERT_TRUE(deleted && *deleted);

  // Results follow file order, not request order. Asking for "a" twice adds nothing, yet both
  // stored "a" records come back, and the unknown "zz" is skipped: a(1), a(2), c makes three.
  auto many = repo_.get_assets_by_ids({"c", "a", "a", "zz"});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0]["n"], 1);
  EXPECT_EQ((*many)[1]["n"], 2);
  EXPECT_EQ((*many)[2]["id"], "c");
  auto none = repo_.get_assets_by_ids({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(JsonRepositoryTest, Thumbnails) {
  items(R"([{"id":"num","thumbnail":12},{"id":"empty","thumbnail":""},{"id":"t","thumbnail":"/p/t.png"}])");
  struct Case {
    std::string id;
    // No value means that no thumbnail row is expected, which differs from an empty string, where
    // a row with an empty path is expected.
    std::optional<std::string> path;
  } cases[] = {{"num", std::nullopt}, {"missing", std::nullopt}, {"empty", ""}, {"t", "/p/t.png"}};
  for (const auto& c : cases) {
    auto thumbs = repo_.get_asset_thumbnails(c.id);
    ASSERT_TRUE(thumbs) << c.id;
    if (!c.path) {
      // A numeric thumbnail and an unknown asset id give the same answer: success with an empty
      // list.
      EXPECT_TRUE(thumbs->empty()) << c.id;
      continue;
    }
    ASSERT_EQ(thumbs->size(), 1u) << c.id;
    Json want = Json::object();
    want["asset_id"] = c.id;
    want["path"] = *c.path;
    // The size is the same for both rows found here, although the items themselves hold no size.
    want["size"] = 512;
    EXPECT_EQ((*thumbs)[0], want);
  }
}

TEST_F(JsonRepositoryTest, ReadErrorsPassThrough) {
  // An opened but unfinished list is the smallest input that fails to parse.
  items("[");
  // Callers see the parser's message word for word, so its wording and position format are part of
  // what is checked.
  EXPECT_EQ(repo_.list_assets({}).error().text(), "EOF while parsing a list at line 1 column 1");
  // The thumbnail lookup must report the broken file too, instead of answering with an empty list
  // as it does for an unknown asset.
  EXPECT_FALSE(repo_.get_asset_thumbnails("a"));
}

TEST_F(JsonRepositoryTest, MissingFolderFile) {
  // A folder file that does not exist reads as an empty list, not as an error.
  auto list = repo_.list_folders(std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The move also treats the absent file as empty, then stops at the first id it cannot find, so
  // f2 is not mentioned.
  EXPECT_EQ(move({"f1", "f2"}).error().text(), "folder not found: f1");
  TempDir other;
  // Neither "not" nor "yet" exists, so the write has to create the whole directory chain before it
  // can store the file.
  JsonAssetRepository fresh(other / "not" / "yet");
  ASSERT_TRUE(fresh.replace_folders(std::nullopt, {J(R"({"id":"a","name":"A"})")}));
  EXPECT_TRUE(fs::is_regular_file(other / "not" / "yet" / "mobrel_folders.json"));
}

TEST_F(JsonRepositoryTest, ReplaceStoresEverythingAndRepliesLiveOnes) {
  // One live folder, one deleted folder and one entry that is not an object. The first has its
  // keys out of alphabetical order to show how they are stored.
  JsonList list = {J(R"({"name":"A","id":"a","libraryId":"x"})"), J(R"({"id":"d","name":"D","deletedAt":3})"),
                   J(R"("odd")")};
  auto reply = repo_.replace_folders(std::string("default"), list);
  ASSERT_TRUE(reply);
  // The reply drops the deleted "d" and nothing else: the odd string has no deletion mark, so it
  // stays and moves up to index 1.
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)[1], "odd");
  // The file keeps all three entries in the given order, written without spaces and with each
  // object's keys sorted.
  EXPECT_EQ(read_text(dir_ / "mobrel_folders.json"),
            R"([{"id":"a","libraryId":"x","name":"A"},{"deletedAt":3,"id":"d","name":"D"},"odd"])");
  // Listing ignores the library here: asking for "other" still returns the folder of library "x",
  // and the deleted folder as well.
  auto listed = repo_.list_folders(std::string("other"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(JsonRepositoryTest, ReplaceNeverRemovesTheOldFileFirst) {
  folders(R"([{"id":"old","name":"Old"}])");
  std::string seen;
  // The hook runs just before the new file takes the target's place. Reading the target at that
  // moment proves the old content is still there, so an interrupted write would not leave the
  // folder list missing.
  legacy::set_before_replace_hook([&](const fs::path&, const fs::path& target) { seen = read_text(target); });
  ASSERT_TRUE(repo_.replace_folders(std::nullopt, {J(R"({"id":"new","name":"New"})")}));
  // The hook is set through a free function and captures the local variable by reference, so it
  // must be cleared before the test returns.
  legacy::set_before_replace_hook(nullptr);
  EXPECT_EQ(seen, R"([{"id":"old","name":"Old"}])");
}

TEST_F(JsonRepositoryTest, ReplaceKeepsADamagedFolderFileAside) {
  // The text stops in the middle of a string, as a write cut short would leave it, so it cannot be
  // parsed.
  const std::string damaged = R"([{"id":"a","name":"A"},{"id":"b","na)";
  folders(damaged.c_str());
  // Damage in the old file does not block the replacement. The new list becomes the folder file
  // and the old bytes move to a separate name.
  ASSERT_TRUE(repo_.replace_folders(std::nullopt, {J(R"({"id":"new","name":"New"})")}));
  EXPECT_EQ(read_text(dir_ / "mobrel_folders.json"), R"([{"id":"new","name":"New"}])");
  std::vector<std::string> kept;
  // The rest of the file name is not fixed, so the copy is found by its prefix. Comparing the
  // whole vector also proves that exactly one copy was made and that its bytes are unchanged.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("mobrel_folders.damaged.")) kept.push_back(read_text(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{damaged});
}

TEST_F(JsonRepositoryTest, MoveIdsAreTrimmedDedupedAndPlacedInOrder) {
  folders(R"([{"id":"a","name":"A","sortOrder":0},{"id":"b","name":"B","sortOrder":1},
              {"id":"p","name":"P","sortOrder":2}])");
  // The ids become "b", "a" after trimming, dropping the repeated "b" and dropping the empty one.
  // Positions then count up from 10 in request order: b gets 10 and a gets 11.
  auto reply = move({" b", "a", "b", ""}, std::string("p"), 10);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(stored_folder("b")["sortOrder"], 10);
  EXPECT_EQ(stored_folder("a")["sortOrder"], 11);
  EXPECT_EQ(stored_folder("a")["parentId"], "p");
  // The stored folder had no libraryId; the move writes the default one into it.
  EXPECT_EQ(stored_folder("a")["libraryId"], "default");
  EXPECT_TRUE(stored_folder("a")["updatedAt"].is_number_integer());
  // The whole list is stored in folder order.
  std::vector<std::string> order;
  // The positions are now p 2, b 10 and a 11, so p comes first although it was last in the
  // original file.
  for (const auto& f : stored_folders()) order.push_back(f["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"p", "b", "a"}));

  // When trimming leaves no id at all, the move is refused instead of succeeding with nothing
  // done.
  EXPECT_EQ(move({" ", ""}).error().text(), "folder_ids cannot be empty");
}

TEST_F(JsonRepositoryTest, EmptyIdsFailBeforeReadingTheFile) {
  // Reading this content would give a parse error, so getting the message about ids shows that
  // they are checked first.
  folders("not json");
  EXPECT_EQ(move({"  "}).error().text(), "folder_ids cannot be empty");
}

TEST_F(JsonRepositoryTest, MoveToTopLevelRemovesParent) {
  // "all", an empty string, blanks and no value at all each mean the top level.
  for (std::optional<std::string> parent : {std::optional<std::string>("all"), std::optional<std::string>(""),
                                            std::optional<std::string>("  "), std::optional<std::string>()}) {
    // Written anew on each pass, because a successful move has already taken the parent away from
    // c.
    folders(R"([{"id":"p","name":"P"},{"id":"c","name":"C","parentId":"p"}])");
    ASSERT_TRUE(move({"c"}, parent));
    // The key itself must be gone. A parentId of null would still count as contained and fail
    // here.
    EXPECT_FALSE(stored_folder("c").contains("parentId")) << parent.value_or("<none>");
  }
}

// Checks where the first moved folder lands. An explicit sort order wins over an insert position,
// and without either the folders go after the highest sibling: positions 3 and 7 give 8. The
// result is 0 when no sibling counts, which is so for a fractional position, a deleted folder, a
// folder of another library or one under a different parent. A sort order of -4 is raised to 0.
TEST_F(JsonRepositoryTest, BasePositionTable) {
  struct Case {
    const char* siblings;
    std::optional<int64_t> sort_order;
    std::optional<int64_t> insert_position;
    // Expected position of m, the first id moved; n, the second, must get the next number.
    int64_t first;
  } cases[] = {
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":3},{"id":"s2","name":"S2","parentId":"p","sortOrder":7})",
       std::nullopt, std::nullopt, 8},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":2.5})", std::nullopt, std::nullopt, 0},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":9,"deletedAt":1})", std::nullopt, std::nullopt,
       0},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":9,"libraryId":"work"})", std::nullopt,
       std::nullopt, 0},
      {R"({"id":"s1","name":"S1","sortOrder":9})", std::nullopt, std::nullopt, 0},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":3})", -4, std::nullopt, 0},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":3})", 5, 20, 5},
      {R"({"id":"s1","name":"S1","parentId":"p","sortOrder":3})", std::nullopt, 20, 20},
  };
  for (const auto& c : cases) {
    // The target p and the moved folders m and n are the same in each case. m starts at position 4
    // to show that its old place has no effect on the new one.
    std::string list = std::string(R"([{"id":"p","name":"P"},{"id":"m","name":"M","sortOrder":4},)") +
                       R"({"id":"n","name":"N"},)" + c.siblings + "]";
    folders(list.c_str());
    auto reply = move({"m", "n"}, std::string("p"), c.sort_order, c.insert_position);
    ASSERT_TRUE(reply) << reply.error().text() << " " << c.siblings;
    EXPECT_EQ(stored_folder("m")["sortOrder"], c.first) << c.siblings;
    EXPECT_EQ(stored_folder("n")["sortOrder"], c.first + 1) << c.siblings;
  }
}

TEST_F(JsonRepositoryTest, MoveRefusals) {
  // Covers both spellings of the deletion mark, a folder without a name, a folder from another
  // library, and l1 and l2, which name each other as parent.
  const char* list = R"([
    {"id":"a","name":"A"},
    {"id":"b","name":"B","parentId":"a"},
    {"id":"x","name":" Gone ","deletedAt":4},
    {"id":"y","deleted_at":4},
    {"id":"w","name":"W","libraryId":"work"},
    {"id":"l1","name":"L1","parentId":"l2"},
    {"id":"l2","name":"L2","parentId":"l1"}
  ])";
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> parent;
    std::optional<std::string> library;
    // The deletion message uses the trimmed name, so " Gone " becomes "Gone", and falls back to
    // the id for y, which has no name. One unknown id refuses the whole request, even beside a
    // valid one. Moving a under l1 is refused as a descendant move although neither l1 nor l2
    // leads to a: climbing the parents there goes round in a circle and has to stop.
    std::string error;
  } cases[] = {
      {{"a", "nope"}, std::nullopt, std::nullopt, "folder not found: nope"},
      {{"x"}, std::nullopt, std::nullopt, "folder has been deleted: Gone"},
      {{"y"}, std::nullopt, std::nullopt, "folder has been deleted: y"},
      {{"a"}, std::nullopt, std::string("work"), "folders must belong to the same library"},
      {{"w"}, std::nullopt, std::nullopt, "folders must belong to the same library"},
      {{"a"}, std::string("a"), std::nullopt, "cannot move a folder into itself"},
      {{"a"}, std::string("zz"), std::nullopt, "target folder not found"},
      {{"a"}, std::string("x"), std::nullopt, "target folder has been deleted"},
      {{"a"}, std::string("w"), std::nullopt, "target folder belongs to a different library"},
      {{"a"}, std::string("b"), std::nullopt, "cannot move a folder into its own descendant"},
      {{"a"}, std::string("l1"), std::nullopt, "cannot move a folder into its own descendant"},
  };
  for (const auto& c : cases) {
    folders(list);
    // Taken from disk after the write, so the last check compares byte for byte and would notice
    // even a rewrite with equal content but different spacing.
    std::string before = read_text(dir_ / "mobrel_folders.json");
    auto reply = move(c.ids, c.parent, std::nullopt, std::nullopt, c.library);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error().text(), c.error);
    EXPECT_EQ(read_text(dir_ / "mobrel_folders.json"), before);
  }
}

TEST_F(JsonRepositoryTest, MoveWithinAnotherLibraryAndReplyWithoutDeleted) {
  // The library of w is stored with blanks around it, yet it must match "work" and be accepted.
  folders(R"([{"id":"w","name":"W","libraryId":" work "},{"id":"d","name":"D","deletedAt":1},
              {"id":"v","name":"V","libraryId":"work"}])");
  auto reply = move({"w"}, std::string("v"), std::nullopt, std::nullopt, std::string("work"));
  ASSERT_TRUE(reply) << reply.error().text();
  // The reply leaves out the deleted d, while the file checked below still holds all three
  // folders.
  EXPECT_EQ(reply->size(), 2u);
  // The move stores the library id in its trimmed form.
  EXPECT_EQ(stored_folder("w")["libraryId"], "work");
  EXPECT_EQ(stored_folders().size(), 3u);
}

// ---- queries ----

const char* kItems = R"([
  {"id":"1","type":"image","folderId":"f1","rating":5,"isQuickAccess":true,"name":"Black cat"},
  {"id":"2","type":"image","folderId":" f1 ","rating":4.5,"isQuickAccess":"true","sourceUrl":"http://x/Cat.png"},
  {"id":"3","type":"video","folderId":"f2","remarks":["#sky","# sky","##sky","sky","#"]},
  {"id":"4","type":"image","folderId":"","glimraAnalysisFailure":null,"remark":"no"},
  {"id":"5","type":"image","folderId":7,"glimraAnalysisFailure":{"attempts":3}},
  {"id":"6","type":"image","glimraAnalysisFailure":{"attempts":3},"glimraProfile":{"analysisVersion":2}},
  {"id":"7","type":"image","glimraProfile":{"aiTags":[{"name":" tree "}]},"remarks":["#Sky"]},
  {"id":"8","type":"image","glimraProfile":{"aiTags":["tree"],"analysisVersion":2.0}},
  "not an object"
])";

// Applies one filter at a time to the shared items, which include near misses for each rule: a
// folder id with blanks, a fractional rating, a text "true", a numeric folder id and an entry that
// is not an object.
TEST_F(JsonRepositoryTest, FilterTable) {
  items(kItems);
  struct Case {
    const char* what;
    AssetListOptions options;
    // Expected ids in file order; "not" stands for the bare string at the end of the items.
    std::vector<std::string> ids;
  };
  // Builds options from a lambda that sets just the fields under test, leaving the others at their
  // defaults.
  auto opts = [](auto fill) {
    AssetListOptions o;
    fill(o);
    return o;
  };
  using V = std::vector<std::string>;
  // Stored values are matched strictly: item 2 is missed by folder f1 because of its blanks, and
  // its rating 4.5 counts as 0. For the analysis status, item 6 is analyzed through its
  // whole-number version although it also has a failure, and item 7 through a tag with a name.
  // Item 8 has only a plain string tag and version 2.0, so it stays unprocessed. A status in
  // another case is no known status and filters nothing.
  std::vector<Case> cases = {
      {"blank folder ids fall back to folder id",
       opts([](auto& o) {
         o.folder_ids = V{" ", ""};
         o.folder_id = "f1";
       }),
       {"1"}},
      {"folder ids win over all",
       opts([](auto& o) {
         o.folder_ids = V{"f1"};
         o.folder_id = "all";
       }),
       {"1"}},
      {"all lists items without folder",
       opts([](auto& o) { o.folder_id = "all"; }),
       {"4", "5", "6", "7", "8", "not"}},
      {"folder id is trimmed, stored one is not", opts([](auto& o) { o.folder_id = " f1 "; }), {"1"}},
      {"type", opts([](auto& o) { o.file_type = " video "; }), {"3"}},
      {"rating 0 includes missing and fractional",
       opts([](auto& o) { o.rating = 0; }),
       {"2", "3", "4", "5", "6", "7", "8", "not"}},
      {"quick access true", opts([](auto& o) { o.quick_access = true; }), {"1"}},
      {"quick access false keeps text true",
       opts([](auto& o) { o.quick_access = false; }),
       {"2", "3", "4", "5", "6", "7", "8", "not"}},
      {"analyzed", opts([](auto& o) { o.glimra_status = "analyzed"; }), {"6", "7"}},
      {"unprocessed", opts([](auto& o) { o.glimra_status = "unprocessed"; }), {"1", "2", "3", "8", "not"}},
      {"retryable includes null failure", opts([](auto& o) { o.glimra_status = " retryable "; }), {"4"}},
      {"skipped", opts([](auto& o) { o.glimra_status = "skipped"; }), {"5"}},
      {"other case filters nothing",
       opts([](auto& o) { o.glimra_status = "Analyzed"; }),
       {"1", "2", "3", "4", "5", "6", "7", "8", "not"}},
      {"keyword lower-cased and trimmed", opts([](auto& o) { o.keyword = "  CAT "; }), {"1", "2"}},
      {"keyword does not search remarks", opts([](auto& o) { o.keyword = "sky"; }), {}},
      {"keyword searches remark", opts([](auto& o) { o.keyword = "NO"; }), {"4"}},
  };
  for (auto& c : cases) {
    V want;
    // The helper reports an entry without an id as "?", so the placeholder is translated before
    // comparing.
    for (const auto& id : c.ids) want.push_back(id == "not" ? "?" : id);
    EXPECT_EQ(listed_ids(c.options), want) << c.what;
  }
}

TEST_F(JsonRepositoryTest, PagingAndCount) {
  Json many = Json::array();
  // 1205 items are more than the largest page of 1000, and leave a short last page of 5 after
  // offset 1200.
  for (int i = 0; i < 1205; ++i) many.push_back({{"id", std::to_string(i)}});
  items(many.dump().c_str());
  struct Case {
    // The limit is held between 1 and 1000 and is 200 when absent: 0 gives 1 and 5000 gives 1000.
    // A negative offset starts at 0, and one past the end gives an empty page, not an error.
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    size_t size;
    std::string first;
  } cases[] = {
      {0, std::nullopt, 1, "0"}, {5000, std::nullopt, 1000, "0"}, {std::nullopt, std::nullopt, 200, "0"},
      {10, -3, 10, "0"},         {10, 1200, 5, "1200"},           {10, 99999, 0, ""},
  };
  for (const auto& c : cases) {
    AssetListOptions o;
    o.limit = c.limit;
    o.offset = c.offset;
    auto list = repo_.list_assets(o);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.size);
    if (!list->empty()) {
      EXPECT_EQ((*list)[0]["id"], c.first);
    }
  }
  AssetListOptions one;
  one.limit = 1;
  // The count covers all matches, so a limit of 1 does not reduce it.
  EXPECT_EQ(*repo_.count_assets(one), 1205);
}

TEST_F(JsonRepositoryTest, FolderCounts) {
  items(kItems);
  // The library argument has no effect on the counts; this name appears in none of the items.
  auto counts = repo_.get_folder_asset_counts(std::string("ignored"));
  ASSERT_TRUE(counts);
  std::map<std::string, int64_t> got;
  for (const auto& row : *counts)
    got[row["folderId"].is_null() ? "<none>" : row["folderId"].get<std::string>()] = row["count"];
  // Counting trims the stored folder id, unlike the folder filter, so " f1 " joins "f1" for 2. The
  // six without a folder are items 4 to 8, including the empty and the numeric id, plus the bare
  // string.
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"f1", 2}, {"f2", 1}, {"<none>", 6}}));
}

TEST_F(JsonRepositoryTest, TagCounts) {
  items(kItems);
  auto counts = repo_.get_tag_asset_counts(std::nullopt);
  ASSERT_TRUE(counts);
  std::map<std::string, int64_t> got;
  for (const auto& row : *counts) got[row["tagId"]] = row["count"];
  // An item counts once per tag however often its remarks repeat it, so item 3 adds 1 to "sky". A
  // lone "#" gives no tag, case is kept, which makes "Sky" a separate tag, and the AI tags of
  // items 7 and 8 are not counted.
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"tag-" + stable_hash_hex("sky"), 1},
                                                 {"tag-" + stable_hash_hex("Sky"), 1}}));
}

TEST_F(JsonRepositoryTest, AnalysisCounts) {
  items(kItems);
  auto counts = repo_.get_glimra_analysis_counts(std::nullopt);
  ASSERT_TRUE(counts);
  // Only images are counted: the video and the bare string are left out, giving 7. Items 6 and 7
  // are analyzed, 4 waits for a retry and 5 is skipped; the remaining 1, 2 and 8 appear only in
  // the total.
  EXPECT_EQ(*counts, J(R"({"total":7,"analyzed":2,"waitingRetry":1,"skipped":1})"));
  // The same null failure that made item 4 wait for a retry adds nothing on a video.
  items(R"([{"type":"video","glimraAnalysisFailure":null}])");
  EXPECT_EQ(*repo_.get_glimra_analysis_counts(std::nullopt),
            J(R"({"total":0,"analyzed":0,"waitingRetry":0,"skipped":0})"));
}

TEST_F(JsonRepositoryTest, CanvasNodeView) {
  // Without a canvas file the view is still complete, with the default canvas id and no nodes.
  auto missing = repo_.debug_list_canvas_nodes({});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, J(R"({"mode":"json","canvasId":"default","count":0,"nodes":[]})"));

  Json state = {{"items", Json::array()}};
  for (int i = 0; i < 250; ++i) state["items"].push_back({{"id", i}});
  write_text(dir_ / "mobrel_canvas.json", state.dump());
  struct Case {
    // The number of nodes shown is 20 by default and is held between 1 and 200.
    std::optional<int64_t> limit;
    size_t shown;
  } cases[] = {{std::nullopt, 20}, {0, 1}, {1000, 200}, {7, 7}};
  for (const auto& c : cases) {
    DebugCanvasNodesOptions o;
    // The id is echoed with its blanks and does not select anything: the nodes of the one canvas
    // file are returned under it.
    o.canvas_id = " other ";
    o.limit = c.limit;
    auto view = repo_.debug_list_canvas_nodes(o);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["canvasId"], " other ");
    // The count is the full number of nodes, not the number shown.
    EXPECT_EQ((*view)["count"], 250);
    EXPECT_EQ((*view)["nodes"].size(), c.shown);
  }
  // The viewport query gives an empty success although the canvas file now holds 250 nodes.
  EXPECT_TRUE(repo_.get_assets_in_viewport({})->empty());
  EXPECT_TRUE(repo_.list_tags(std::nullopt)->empty());
}

TEST(JsonRepositorySelection, JsonModeOpensTheJsonRepository) {
  TempDir dir;
  // Has to run before the repository is opened, since the open call takes only a directory and
  // depends on what was installed.
  install_json_asset_repository();
  write_text(dir / "mobrel_folders.json", R"([{"id":"a","name":"A"}])");
  auto repo = open_asset_repository(dir.path());
  ASSERT_TRUE(repo);
  auto list = (*repo)->list_folders(std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Opening in this mode must not create a database as a side effect.
  EXPECT_FALSE(fs::exists(dir / "library.db"));
}

}  // namespace
}  // namespace quillory
