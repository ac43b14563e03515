/*
 * Sends canvas nodes as JSON through upsert_canvas_node_row into a library database of the test's
 * own, then compares the columns and the JSON kept in canvas_nodes. Each row is read back under
 * the id the upsert returned, which can differ from the id sent. Asset matching looks at the
 * assets table on the same connection, so a test writes its assets before the nodes that should
 * find them.
 */
#include "repositories/canvas_node_rows.h"

#include <gtest/gtest.h>

#include <regex>

#include "repositories/asset_records.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/record_ids.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {

constexpr int64_t kNow = 1700000000000;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json parse(const std::string& text) {
  return *parse_json(text);
}

class NodeRows : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir: members are built in this order and destroyed in reverse, so the directory
  // exists before the connection opens and outlasts it.
  LibraryConnection conn = open_library_or_die(dir.path());

  // A failed upsert is recorded without stopping the test, and "" is returned. The default z of 7
  // is a value no node here sends, so a 7 in z_index means the default was used.
  std::string write(const std::string& canvas, const std::string& node, int64_t now = kNow,
                    int64_t default_z = 7) {
    auto id = upsert_canvas_node_row(conn, canvas, parse(node), now, default_z);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }
  Json stored(const std::string& id, const std::string& canvas) {
    return parse(query_text(conn, "SELECT metadata_json FROM canvas_nodes WHERE id = '" + id +
                                      "' AND canvas_id = '" + canvas + "'"));
  }
  // A NULL asset_id reads back as the text "NULL", which the expectations compare against.
  std::string asset_of(const std::string& id) {
    return query_text(conn, "SELECT asset_id FROM canvas_nodes WHERE id = '" + id + "'");
  }
};

TEST_F(NodeRows, NodeWithoutIdGetsStableHashId) {
  std::string id = write("c", R"({"x":1,"item":{"kind":"note"}})");
  EXPECT_TRUE(std::regex_match(id, std::regex("canvas-node-[0-9a-f]{16}"))) << id;
  // The hash covers the node's text with its keys sorted, item before x although x was sent first,
  // and without any id.
  EXPECT_EQ(id, "canvas-node-" + stable_hash_hex(R"({"item":{"kind":"note"},"x":1})"));
  // The same node in another key order is the same node.
  EXPECT_EQ(write("c", R"({"item":{"kind":"note"},"x":1})"), id);
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM canvas_nodes"), 1);
  // Stored as last received, with the final id.
  EXPECT_EQ(stored(id, "c"), parse(R"({"item":{"kind":"note"},"x":1,"id":")" + id + "\"}"));
}

TEST_F(NodeRows, IdTakenOnAnotherCanvas) {
  ASSERT_EQ(write("A", R"({"id":"N","x":1})"), "N");
  std::string on_b = write("B", R"({"id":" N ","x":2})");
  // The spaces of " N " are gone before hashing, so the hashed text is "N:B".
  EXPECT_EQ(on_b, "B-" + stable_hash_hex("N:B"));
  EXPECT_EQ(write("B", R"({"id":"N","x":3})"), on_b);  // finds the same derived id again
  // Three writes so far but two rows: the third updated B's row, taking x from 2 to 3.
  EXPECT_EQ(query_rows(conn, "SELECT id, canvas_id, x FROM canvas_nodes ORDER BY canvas_id"),
            (std::vector<std::string>{"N|A|1.0", on_b + "|B|3.0"}));
  EXPECT_EQ(stored(on_b, "B")["id"], on_b);
  EXPECT_EQ(write("A", R"({"id":"N","x":4})"), "N");  // its own canvas keeps the id
}

TEST_F(NodeRows, GeometryAndStacking) {
  struct Case {
    const char* node;
    const char* columns;  // x|y|width|height|rotation|z_index
  };
  // Only JSON numbers count: x "1" gives 0.0. A stacking value must also be an integer, with
  // zIndex tried before z_index: 3.5 is passed over for 4, -1 wins over 9, and "2" or 2.0 leaves
  // the default 7.
  const Case cases[] = {
      {R"({"id":"g1","x":1,"y":-2.5,"width":300,"height":200.25,"rotation":90,"zIndex":3})",
       "1.0|-2.5|300.0|200.25|90.0|3"},
      {R"({"id":"g2","x":"1","zIndex":3.5,"z_index":4})", "0.0|0.0|0.0|0.0|0.0|4"},
      {R"({"id":"g3","zIndex":"2"})", "0.0|0.0|0.0|0.0|0.0|7"},
      {R"({"id":"g4","z_index":9,"zIndex":-1})", "0.0|0.0|0.0|0.0|0.0|-1"},
      {R"({"id":"g5","x":1e2,"z_index":2.0})", "100.0|0.0|0.0|0.0|0.0|7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    std::string id = write("c", c.node);
    EXPECT_EQ(query_text(conn,
                         "SELECT x, y, width, height, rotation, z_index FROM canvas_nodes "
                         "WHERE id = '" +
                             id + "'"),
              c.columns);
  }
}

TEST_F(NodeRows, AssetMatchCascade) {
  const char* assets[] = {
      R"({"id":"src","name":"s.png"})",
      R"({"id":"byid","name":"i.png"})",
      R"({"id":"bypath","path":"/p/x.png"})",
      R"({"id":"byurl","url":"https://h/u.png"})",
      R"({"id":"hash-old","hash":"H","updatedAt":1})",
      R"({"id":"hash-new","hash":"H","updatedAt":2})",
      R"({"id":"quick","fingerprint":"Q"})",
      R"({"id":"named","name":"n.png","fileSize":10})",
      R"({"id":"unsized","name":"z.png"})",
      R"({"id":"trashed","path":"/p/trash.png"})",
  };
  // Two rows share hash H; hash-new is expected, with updatedAt 2 against 1.
  for (const char* a : assets) ASSERT_TRUE(write_asset_row(conn, parse(a), kNow));
  // The row stays in the table, so its path case shows that a deleted asset is still matched.
  conn.exec("UPDATE assets SET deleted_at = 1 WHERE id = 'trashed'");

  struct Case {
    const char* item;
    const char* asset;   // "NULL" when none
    const char* orphan;  // orphanAssetId, or "" for none
  };
  // A key that finds nothing passes the search on to the next, but a quickHash that is present
  // keeps fingerprint from being tried. A name needs an agreeing size: n.png is stored with 10 and
  // is missed without it, while z.png has none and matches a missing size or 0.0. Orphan keys
  // appear only when an id was given and nothing matched.
  const Case cases[] = {
      {R"({"sourceItemId":"src","id":"byid"})", "src", ""},
      {R"({"sourceItemId":"gone","id":"byid"})", "byid", ""},
      {R"({"id":"gone","path":"/p/x.png"})", "bypath", ""},
      {R"({"path":" ","url":"https://h/u.png"})", "byurl", ""},
      {R"({"path":"/nowhere","hash":"H"})", "hash-new", ""},
      {R"({"quickHash":"Q"})", "quick", ""},
      {R"({"quickHash":"nope","fingerprint":"Q"})", "NULL", ""},
      {R"({"fingerprint":"Q"})", "quick", ""},
      {R"({"name":"n.png","fileSize":10})", "named", ""},
      {R"({"content":"n.png","fileSize":10})", "named", ""},
      {R"({"name":"n.png"})", "NULL", ""},
      {R"({"name":"z.png"})", "unsized", ""},
      {R"({"name":"z.png","fileSize":0.0})", "unsized", ""},
      {R"({"path":"/p/trash.png"})", "trashed", ""},
      {R"({"id":"BYID"})", "NULL", "BYID"},
      {R"({"id":" lost ","name":"missing.png"})", "NULL", "lost"},
      {R"({"name":"missing.png"})", "NULL", ""},
      {R"("not an object")", "NULL", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // A new node id for each case, so no case updates a row left by an earlier one.
    std::string node_id = "node" + std::to_string(n++);
    std::string id = write("c", R"({"id":")" + node_id + R"(","item":)" + c.item + "}");
    EXPECT_EQ(asset_of(id), c.asset);
    Json node = stored(id, "c");
    if (*c.orphan) {
      EXPECT_EQ(node["orphanAssetId"], c.orphan);
      EXPECT_EQ(node["orphanReason"], "canvas asset id could not be matched to assets table");
    } else {
      EXPECT_FALSE(node.contains("orphanAssetId"));
      EXPECT_FALSE(node.contains("orphanReason"));
    }
  }
  // No item at all: no asset and no orphan keys.
  std::string bare = write("c", R"({"id":"bare"})");
  EXPECT_EQ(asset_of(bare), "NULL");
  EXPECT_EQ(stored(bare, "c"), parse(R"({"id":"bare"})"));
}

TEST_F(NodeRows, OrphanKeysStayOnceMatched) {
  write("c", R"({"id":"o","item":{"id":"later"}})");
  ASSERT_EQ(stored("o", "c")["orphanAssetId"], "later");
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"later"})"), kNow));
  Json again = stored("o", "c");  // the page sends the node back as it holds it
  write("c", dump_json(again));
  EXPECT_EQ(asset_of("o"), "later");
  // Matching fills asset_id but leaves the orphan keys in the JSON, so their presence does not
  // prove that the asset is missing; the column decides.
  EXPECT_EQ(stored("o", "c")["orphanAssetId"], "later");
}

TEST_F(NodeRows, RewriteRevivesAndKeepsCreatedAt) {
  write("c", R"({"id":"r","x":1})", 100);
  conn.exec("UPDATE canvas_nodes SET deleted_at = 150");
  write("c", R"({"id":"r","x":2})", 200);
  // The second write clears deleted_at and moves updated_at to 200, while created_at keeps the 100
  // of the first.
  EXPECT_EQ(query_text(conn, "SELECT x, created_at, updated_at, deleted_at FROM canvas_nodes"),
            "2.0|100|200|NULL");
}

TEST_F(NodeRows, NodeThatIsNotAnObjectIsStoredUnchanged) {
  std::string id = write("c", R"([1,2])");
  EXPECT_EQ(id, "canvas-node-" + stable_hash_hex("[1,2]"));
  // An array has no place for an id, so the derived one is only in the id column.
  EXPECT_EQ(query_text(conn, "SELECT metadata_json, z_index FROM canvas_nodes"), "[1,2]|7");
}

TEST_F(NodeRows, ErrorsAreSqliteTexts) {
  conn.exec("INSERT INTO canvas_nodes (id, canvas_id) VALUES ('x', NULL)");
  // The row without a canvas keeps its id, so the insert meets its key.
  auto clash = upsert_canvas_node_row(conn, "c", parse(R"({"id":"x"})"), kNow, 0);
  ASSERT_FALSE(clash);
  // The id is not swapped for a derived one here, as it is when another canvas holds it, and
  // SQLite's message arrives with nothing added.
  EXPECT_EQ(clash.error().text(), "UNIQUE constraint failed: canvas_nodes.id");
}

}  // namespace
}  // namespace quillory::testing
