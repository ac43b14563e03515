// The SQLite canvas repository over a real library.db in a temporary folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "repositories/canvas_node_rows.h"
#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/sqlite_canvas_repository.h"
#include "testing/test_support.h"

namespace quillory {
namespace {

using testing::ids_of;
using testing::query_i64;
using testing::query_rows;
using testing::query_text;
using testing::TempDir;

std::string id_of(const Json& v) {
  return v.value("id", std::string("?"));
}

class CanvasRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = open_library_database(dir_.path());
    ASSERT_TRUE(conn) << conn.error().text();
    repo_ = std::make_unique<SqliteCanvasRepository>(std::move(*conn));
  }
  LibraryConnection& conn() { return repo_->connection(); }
  void exec(const std::string& sql) { conn().exec(sql); }

  CanvasScope scope(std::optional<std::string> p, std::optional<std::string> l) {
    return {std::move(p), std::move(l)};
  }
  Json create(const CanvasScope& s, const std::string& name) {
    auto r = repo_->create_canvas(s, name);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
  std::vector<std::string> active_ids(const CanvasScope& s) {
    std::vector<std::string> out;
    auto list = *repo_->list_canvases(s);
    for (const auto& c : list)
      if (c["isActive"].get<bool>()) out.push_back(id_of(c));
    return out;
  }
  Json node(const std::string& id, std::optional<int64_t> z = std::nullopt) {
    Json n = Json::object();
    n["id"] = id;
    n["x"] = 1;
    if (z) n["zIndex"] = *z;
    return n;
  }
  std::string z_of(const std::string& canvas, const std::string& id) {
    return query_text(
        conn(),
        fmt::format("SELECT z_index FROM canvas_nodes WHERE canvas_id = '{}' AND id = '{}'", canvas, id));
  }
  std::vector<std::string> live_nodes(const std::string& canvas) {
    return query_rows(
        conn(),
        fmt::format("SELECT id FROM canvas_nodes WHERE canvas_id = '{}' AND deleted_at IS NULL ORDER BY id",
                    canvas));
  }

  TempDir dir_;
  std::unique_ptr<SqliteCanvasRepository> repo_;
};

TEST_F(CanvasRepositoryTest, RecordShape) {
  auto list = *repo_->list_canvases({});
  ASSERT_EQ(list.size(), 1u);  // the schema's own default canvas
  const Json& c = list[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "projectId", "libraryId", "name", "description", "thumbnailPath",
                                      "sortOrder", "isActive", "isSnapshot", "sourceCanvasId", "createdAt",
                                      "updatedAt", "lastOpenedAt", "deletedAt"}));
  EXPECT_EQ(c["id"], "default");
  EXPECT_EQ(c["name"], "默认画布");
  EXPECT_TRUE(c["thumbnailPath"].is_null());
  EXPECT_TRUE(c["isActive"].get<bool>());

  exec("UPDATE canvases SET name = NULL, project_id = NULL, is_snapshot = 7 WHERE id = 'default'");
  auto raw = *repo_->get_canvas_record("default", true);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["name"], "默认画布");
  EXPECT_EQ((*raw)["projectId"], "default");
  EXPECT_TRUE((*raw)["isSnapshot"].get<bool>());
  exec("UPDATE canvases SET sort_order = 1.5 WHERE id = 'default'");
  auto bad = repo_->get_canvas_record("default", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid column type Real at index: 6, name: sort_order");
}

TEST_F(CanvasRepositoryTest, EmptyScopeGetsAnActiveDefaultCanvas) {
  auto list = *repo_->list_canvases(scope(" p1 ", "lib"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "默认画布");
  EXPECT_EQ(list[0]["sortOrder"], 0);
  EXPECT_TRUE(list[0]["isActive"].get<bool>());
  EXPECT_EQ(list[0]["projectId"], "p1");
  EXPECT_TRUE(id_of(list[0]).starts_with("canvas-default-")) << id_of(list[0]);
  // Listing again creates nothing more; blank scope parts read as "default".
  EXPECT_EQ(repo_->list_canvases(scope("p1", " lib"))->size(), 1u);
  EXPECT_EQ(ids_of(*repo_->list_canvases(scope("  ", std::nullopt))), (std::vector<std::string>{"default"}));
  EXPECT_EQ(repo_->list_deleted_canvases(scope("p2", std::nullopt))->size(), 0u);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM canvases WHERE project_id = 'p2'"), 0);
}

TEST_F(CanvasRepositoryTest, CreateRenameAndSortOrders) {
  const CanvasScope s = scope("p", "l");
  EXPECT_EQ(repo_->create_canvas(s, "   ").error().text(), "canvas name cannot be empty");
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM canvases WHERE project_id = 'p'"), 0);

  Json a = create(s, "  Board A ");
  EXPECT_EQ(a["name"], "Board A");
  EXPECT_EQ(a["sortOrder"], 1);
  EXPECT_FALSE(a["isActive"].get<bool>());
  EXPECT_EQ(a["description"], "");
  EXPECT_TRUE(id_of(a).starts_with("canvas-"));
  auto list = *repo_->list_canvases(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["sortOrder"], 0);
  EXPECT_TRUE(list[0]["isActive"].get<bool>());

  // Trashed canvases and snapshots count for the next sort order.
  ASSERT_TRUE(repo_->save_canvas_snapshot(id_of(a), "snap"));
  ASSERT_TRUE(repo_->soft_delete_canvas(id_of(a)));
  EXPECT_EQ(create(s, "next")["sortOrder"], 3);

  // Rename: trimmed; trashed and unknown canvases give none.
  Json b = create(s, "B");
  auto renamed = repo_->rename_canvas(id_of(b), "  New  ");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((**renamed)["name"], "New");
  EXPECT_EQ((**renamed)["lastOpenedAt"], b["lastOpenedAt"]);
  EXPECT_EQ(repo_->rename_canvas(id_of(b), " ").error().text(), "canvas name cannot be empty");
  EXPECT_FALSE(*repo_->rename_canvas(id_of(a), "x"));
  EXPECT_EQ(query_text(conn(), "SELECT name FROM canvases WHERE id = '" + id_of(a) + "'"), "Board A");
  EXPECT_FALSE(*repo_->rename_canvas("nope", "x"));
  EXPECT_FALSE(*repo_->get_canvas(id_of(a)));
  EXPECT_FALSE(*repo_->get_canvas("nope"));
}

TEST_F(CanvasRepositoryTest, ActivationAndTrash) {
  const CanvasScope s = scope("p", "l");
  Json a = create(s, "A");
  Json b = create(s, "B");
  Json c = create(s, "C");
  const std::string def = id_of((*repo_->list_canvases(s))[0]);

  EXPECT_EQ(repo_->set_active_canvas(s, "nope").error().text(), "canvas not found");
  auto active_b = repo_->set_active_canvas({}, id_of(b));  // the canvas's own scope is used
  ASSERT_TRUE(active_b) << active_b.error().text();
  EXPECT_TRUE((*active_b)["isActive"].get<bool>());
  EXPECT_GT((*active_b)["lastOpenedAt"].get<int64_t>(), 0);
  EXPECT_EQ(active_ids(s), (std::vector<std::string>{id_of(b)}));
  EXPECT_EQ(active_ids({}), (std::vector<std::string>{"default"}));  // other scope untouched

  // Trashing an inactive canvas leaves the active one.
  auto del_c = *repo_->soft_delete_canvas(id_of(c));
  EXPECT_EQ(del_c["deletedCanvasId"], id_of(c));
  EXPECT_TRUE(del_c["activeCanvasId"].is_null());
  EXPECT_EQ(active_ids(s), (std::vector<std::string>{id_of(b)}));

  // Trashing the active one activates the most recently opened of the rest.
  exec(fmt::format("UPDATE canvases SET last_opened_at = 10 WHERE id = '{}'", def));
  exec(fmt::format("UPDATE canvases SET last_opened_at = 20 WHERE id = '{}'", id_of(a)));
  auto del_b = *repo_->soft_delete_canvas(id_of(b));
  EXPECT_EQ(del_b["activeCanvasId"], id_of(a));
  auto now_a = **repo_->get_canvas(id_of(a));
  EXPECT_TRUE(now_a["isActive"].get<bool>());
  EXPECT_EQ(now_a["lastOpenedAt"],
            query_i64(conn(), "SELECT deleted_at FROM canvases WHERE id = '" + id_of(b) + "'"));
  EXPECT_EQ(repo_->soft_delete_canvas(id_of(b)).error().text(), "canvas not found");

  // Trash: newest first; count.
  EXPECT_EQ(*repo_->get_canvas_trash_count(s), 2);
  exec(fmt::format("UPDATE canvases SET deleted_at = 1 WHERE id = '{}'", id_of(c)));
  EXPECT_EQ(ids_of(*repo_->list_deleted_canvases(s)), (std::vector<std::string>{id_of(b), id_of(c)}));

  // Restore: live, inactive, same sort order; restoring a live canvas changes nothing.
  auto restored = **repo_->restore_canvas(id_of(b));
  EXPECT_TRUE(restored["deletedAt"].is_null());
  EXPECT_FALSE(restored["isActive"].get<bool>());
  EXPECT_EQ(restored["sortOrder"], b["sortOrder"]);
  EXPECT_EQ(SortedJson(**repo_->restore_canvas(id_of(b))), SortedJson(**repo_->get_canvas(id_of(b))));
  EXPECT_FALSE(*repo_->restore_canvas("nope"));
}

TEST_F(CanvasRepositoryTest, TrashingTheOnlyActiveCanvasCreatesANewDefault) {
  const CanvasScope s = scope("solo", std::nullopt);
  const std::string only = id_of((*repo_->list_canvases(s))[0]);
  auto r = repo_->soft_delete_canvas(only);
  ASSERT_TRUE(r) << r.error().text();
  const std::string next = (*r)["activeCanvasId"];
  EXPECT_NE(next, only);
  auto list = *repo_->list_canvases(s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(id_of(list[0]), next);
  EXPECT_EQ(list[0]["name"], "默认画布");
  EXPECT_TRUE(list[0]["isActive"].get<bool>());
}

TEST_F(CanvasRepositoryTest, GetActiveActivatesTheBestLiveCanvasWhenNoneIsActive) {
  const CanvasScope s = scope("p", std::nullopt);
  Json a = create(s, "A");
  exec("UPDATE canvases SET is_active = 0 WHERE project_id = 'p'");
  exec(fmt::format("UPDATE canvases SET last_opened_at = 9999999999999 WHERE id = '{}'", id_of(a)));
  auto active = repo_->get_active_canvas(s);
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(id_of(*active), id_of(a));
  EXPECT_TRUE((*active)["isActive"].get<bool>());
  EXPECT_LT((*active)["lastOpenedAt"].get<int64_t>(), 9999999999999);
  // With one active, nothing is written.
  EXPECT_EQ(SortedJson(*repo_->get_active_canvas(s)), SortedJson(**repo_->get_canvas(id_of(a))));
}

TEST_F(CanvasRepositoryTest, PermanentDeletion) {
  const CanvasScope s = scope("p", std::nullopt);
  Json a = create(s, "A");
  ASSERT_TRUE(repo_->update_canvas_nodes(id_of(a), {node("n1"), node("n2"), node("n3")}));
  ASSERT_TRUE(repo_->update_canvas_nodes(id_of(a), {node("n1"), node("n2")}));  // n3 soft-deleted
  EXPECT_EQ(repo_->permanently_delete_canvas(id_of(a)).error().text(), "canvas is not in trash");
  EXPECT_EQ(repo_->permanently_delete_canvas("nope").error().text(), "canvas not found");
  ASSERT_TRUE(repo_->soft_delete_canvas(id_of(a)));
  auto r = repo_->permanently_delete_canvas(id_of(a));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(SortedJson(*r), SortedJson({{"deletedCanvasId", id_of(a)}, {"deletedNodeCount", 3}}));
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM canvases WHERE id = '" + id_of(a) + "'"), 0);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = '" + id_of(a) + "'"), 0);
}

TEST_F(CanvasRepositoryTest, DuplicateAndSnapshotCopyNodesAndRemapInputs) {
  const CanvasScope s = scope("p", "l");
  Json src = create(s, "Source");
  const std::string sid = id_of(src);
  Json a = Json::parse(R"({"id":"A","zIndex":1,"x":5,"item":{"id":"asset-x"}})");
  Json b = Json::parse(R"({"id":"B","zIndex":2,"inputs":["A","gone",7,"C","elsewhere"],"ref":"A"})");
  Json c = Json::parse(R"({"id":"C","zIndex":3})");
  Json gone = Json::parse(R"({"id":"gone","zIndex":0})");
  ASSERT_TRUE(repo_->update_canvas_nodes(sid, {gone, a, b, c}));
  ASSERT_TRUE(repo_->update_canvas_nodes(sid, {a, b, c}));  // "gone" is soft-deleted
  exec("UPDATE canvas_nodes SET metadata_json = 'not json' WHERE id = 'C'");

  for (bool snapshot : {false, true}) {
    auto made =
        snapshot ? repo_->save_canvas_snapshot(sid, " Snap ") : repo_->duplicate_canvas(sid, " Copy ");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)["name"], snapshot ? "Snap" : "Copy");
    EXPECT_EQ((*made)["isSnapshot"].get<bool>(), snapshot);
    EXPECT_EQ((*made)["sourceCanvasId"], sid);
    EXPECT_FALSE((*made)["isActive"].get<bool>());
    EXPECT_EQ((*made)["projectId"], "p");
    EXPECT_TRUE(id_of(*made).starts_with(snapshot ? "canvas-snapshot-" : "canvas-"));

    auto nodes = *repo_->list_canvas_nodes(id_of(*made));
    ASSERT_EQ(nodes.size(), 3u);
    std::map<std::string, Json> by_source;
    for (const auto& n : nodes) by_source[n["sourceCanvasNodeId"]] = n;
    const std::string new_a = by_source["A"]["id"], new_c = by_source["C"]["id"];
    EXPECT_TRUE(new_a.starts_with("A-copy-")) << new_a;
    EXPECT_EQ(by_source["A"]["x"], 5);
    EXPECT_EQ(by_source["B"]["inputs"],
              Json::parse(fmt::format(R"(["{}","gone",7,"{}","elsewhere"])", new_a, new_c)));
    EXPECT_EQ(by_source["B"]["ref"], "A");  // only inputs are remapped
    EXPECT_EQ(SortedJson(by_source["C"]), SortedJson({{"id", new_c}, {"sourceCanvasNodeId", "C"}}));
    // Columns come from the source rows.
    EXPECT_EQ(query_text(conn(), "SELECT z_index || ',' || x FROM canvas_nodes WHERE id = '" + new_a + "'"),
              "1,5.0");
  }
  EXPECT_EQ(live_nodes(sid), (std::vector<std::string>{"A", "B", "C"}));  // the source is unchanged
  EXPECT_EQ(repo_->duplicate_canvas(sid, "  ").error().text(), "canvas name cannot be empty");
  EXPECT_EQ(repo_->duplicate_canvas("nope", "x").error().text(), "canvas not found");
}

TEST_F(CanvasRepositoryTest, FullReplaceAgainstPatch) {
  Json cv = create(scope("p", std::nullopt), "Nodes");
  const std::string id = id_of(cv);
  ASSERT_EQ(*repo_->update_canvas_nodes(id, {node("A"), node("B", 9), node("C")}), 3);
  EXPECT_EQ(z_of(id, "A"), "0");
  EXPECT_EQ(z_of(id, "B"), "9");
  EXPECT_EQ(z_of(id, "C"), "2");

  // Full replace: C left out is soft-deleted; positions are the fallback order.
  exec("UPDATE canvases SET updated_at = 1 WHERE id = '" + id + "'");
  ASSERT_EQ(*repo_->update_canvas_nodes(id, {node("B"), node("A"), node("A")}), 3);
  EXPECT_EQ(live_nodes(id), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(z_of(id, "B"), "0");
  EXPECT_EQ(z_of(id, "A"), "2");
  EXPECT_GT((**repo_->get_canvas(id))["updatedAt"].get<int64_t>(), 1);

  // Patch: only the given nodes; a node without a stacking order keeps its stored one.
  exec("UPDATE canvas_nodes SET z_index = 7 WHERE id = 'B'");
  exec("UPDATE canvases SET updated_at = 1 WHERE id = '" + id + "'");
  ASSERT_EQ(*repo_->patch_canvas_nodes(id, {node("B"), node("new")}), 2);
  EXPECT_EQ(z_of(id, "B"), "7");
  EXPECT_EQ(z_of(id, "new"), "8");  // above every live node
  EXPECT_EQ(live_nodes(id), (std::vector<std::string>{"A", "B", "new"}));
  EXPECT_GT((**repo_->get_canvas(id))["updatedAt"].get<int64_t>(), 1);

  // A patch revives a soft-deleted node at its stored order.
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("C")}));
  EXPECT_EQ(z_of(id, "C"), "2");

  exec("UPDATE canvases SET updated_at = 1 WHERE id = '" + id + "'");
  EXPECT_EQ(*repo_->patch_canvas_nodes(id, {}), 0);
  EXPECT_EQ((**repo_->get_canvas(id))["updatedAt"], 1);

  EXPECT_EQ(*repo_->update_canvas_nodes(id, {}), 0);
  EXPECT_TRUE(live_nodes(id).empty());
  EXPECT_TRUE(repo_->list_canvas_nodes(id)->empty());
}

TEST_F(CanvasRepositoryTest, NodeWritesRefuseACanvasThatIsNotLive) {
  Json cv = create(scope("p", std::nullopt), "Gone");
  ASSERT_TRUE(repo_->update_canvas_nodes(id_of(cv), {node("A")}));
  ASSERT_TRUE(repo_->soft_delete_canvas(id_of(cv)));
  EXPECT_EQ(repo_->update_canvas_nodes(id_of(cv), {node("B")}).error().text(), "canvas not found");
  EXPECT_EQ(repo_->patch_canvas_nodes(id_of(cv), {node("B")}).error().text(), "canvas not found");
  EXPECT_EQ(repo_->patch_canvas_nodes("nope", {}).error().text(), "canvas not found");
  // Listing does not look at the canvas.
  EXPECT_EQ(ids_of(*repo_->list_canvas_nodes(id_of(cv))), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(repo_->list_canvas_nodes("nope")->empty());
}

TEST_F(CanvasRepositoryTest, PatchedNewNodesAreListedAfterEveryOlderNode) {
  Json cv = create(scope("p", std::nullopt), "Order");
  const std::string id = id_of(cv);
  // An empty canvas: the first patched node takes order 0.
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("first")}));
  EXPECT_EQ(z_of(id, "first"), "0");
  ASSERT_TRUE(repo_->update_canvas_nodes(id, {node("first"), node("A"), node("B"), node("C")}));
  // Several new nodes in one patch follow one another; a known node keeps its place.
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("D"), node("A"), node("E")}));
  EXPECT_EQ(z_of(id, "D"), "4");
  EXPECT_EQ(z_of(id, "A"), "1");
  EXPECT_EQ(z_of(id, "E"), "5");
  // A soft-deleted node with the highest order does not count: the next new node follows the live ones.
  ASSERT_TRUE(repo_->update_canvas_nodes(id, {node("first"), node("A"), node("B"), node("C"), node("D")}));
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("F")}));
  EXPECT_EQ(z_of(id, "F"), "5");
  // A node's own order still wins.
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("G", 1)}));
  EXPECT_EQ(z_of(id, "G"), "1");
  ASSERT_TRUE(repo_->update_canvas_nodes(id, {node("first"), node("G"), node("B")}));
  ASSERT_TRUE(repo_->patch_canvas_nodes(id, {node("H")}));
  EXPECT_EQ(ids_of(*repo_->list_canvas_nodes(id)), (std::vector<std::string>{"first", "G", "B", "H"}));
}

TEST_F(CanvasRepositoryTest, PatchKeepsTheOrderOfANodeWhoseIdBelongsToAnotherCanvas) {
  Json one = create(scope("p", std::nullopt), "One");
  Json two = create(scope("p", std::nullopt), "Two");
  ASSERT_TRUE(repo_->update_canvas_nodes(id_of(one), {node("N", 1)}));
  ASSERT_TRUE(repo_->patch_canvas_nodes(id_of(two), {node("N", 5)}));
  const std::string scoped = canvas_scoped_node_id("N", id_of(two));
  EXPECT_EQ(z_of(id_of(two), scoped), "5");
  ASSERT_TRUE(repo_->patch_canvas_nodes(id_of(two), {node("N")}));
  EXPECT_EQ(z_of(id_of(two), scoped), "5");
  EXPECT_EQ(z_of(id_of(one), "N"), "1");
}

TEST_F(CanvasRepositoryTest, FullReplaceOfAnySize) {
  Json cv = create(scope("p", std::nullopt), "Big");
  JsonList nodes;
  for (int i = 0; i < 800; ++i) nodes.push_back(node(fmt::format("n{:03}", i)));
  ASSERT_TRUE(repo_->update_canvas_nodes(id_of(cv), nodes));
  sqlite3_limit(conn().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 600);
  JsonList kept(nodes.begin(), nodes.begin() + 700);
  auto r = repo_->update_canvas_nodes(id_of(cv), kept);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 700);
  EXPECT_EQ(live_nodes(id_of(cv)).size(), 700u);
  EXPECT_EQ(query_i64(conn(), "SELECT COUNT(*) FROM canvas_nodes WHERE deleted_at IS NOT NULL"), 100);
}

TEST_F(CanvasRepositoryTest, ViewportThroughTheCanvasStore) {
  Json cv = create(scope("p", std::nullopt), "V");
  ASSERT_TRUE(repo_->update_canvas_nodes(
      id_of(cv), {Json::parse(R"({"id":"near","x":0,"y":0,"width":10,"height":10})"),
                  Json::parse(R"({"id":"far","x":5000,"y":0,"width":10,"height":10})")}));
  auto r = repo_->get_canvas_nodes_in_viewport({id_of(cv), 0, 0, 100, 100, std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"near"}));
}

}  // namespace
}  // namespace quillory
