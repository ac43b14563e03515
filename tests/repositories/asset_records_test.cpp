/*
 * Checks conversion between JSON records and SQLite rows in both directions. One group of tests
 * passes parsed records to write_asset_row and queries the asset, tag and thumbnail tables to see
 * what was stored. The reader tests go the other way: they select literal values and hand the
 * current row to a function that builds JSON. Tests on the AssetRows fixture share its open
 * library connection within one test, while the name, tag and field rules are tested without a
 * database.
 */
#include "repositories/asset_records.h"

#include <gtest/gtest.h>

#include "repositories/library_db_fixtures.h"
#include "repositories/record_ids.h"
#include "support/paths.h"
#include "testing/test_support.h"

namespace quillory::testing {
namespace {

// Passed to the writer as the current time, so expected timestamps can be computed exactly. Later
// writes add small offsets to show which write a value came from.
constexpr int64_t kNow = 1700000000123;

// Dereferences the parse result unchecked, so the text has to be valid JSON. Malformed JSON
// reaches the readers through SQL literals instead.
Json parse(const std::string& text) {
  return *parse_json(text);
}

// The column order here fixes the order of the fields in the expected strings, so both have to
// change together. metadata_json is left out and compared separately.
const char* kAssetColumns =
    "SELECT id, library_id, folder_id, file_path, file_name, file_ext, file_type, file_size, "
    "width, height, duration, hash, quick_hash, source_url, note, rating, created_at, "
    "updated_at, imported_at, modified_at, deleted_at, mobrel_visible FROM assets";

class AssetRows : public ::testing::Test {
 protected:
  // Has to stay above conn: members are initialised in declaration order and conn opens under
  // dir.path(). Destruction runs in reverse, so the connection goes before the directory.
  TempDir dir;
  LibraryConnection conn = open_library_or_die(dir.path());

  // Takes the id as stored, after trimming: the record with "  a1  " is found under "a1".
  std::string row_of(const std::string& id) {
    return query_text(conn, std::string(kAssetColumns) + " WHERE id = '" + id + "'");
  }
};

TEST_F(AssetRows, ColumnMapping) {
  struct Case {
    const char* record;
    const char* id;
    // id|library|folder|path|name|ext|type|size|w|h|duration|hash|quick|source|note|rating|
    // created|updated|imported|modified|deleted|visible
    std::string row;
  };
  const std::string now = std::to_string(kNow);
  // The cases pin the fallback order. Without updatedAt or importedAt both take the created time,
  // so "full" gives 100|100|100, while a missing modifiedAt gives 0. A blank name falls through to
  // content, which outranks the path: Clip.MOV wins over b.mp4, and the extension follows it as
  // mov. With nothing usable the name is "asset". An absent path is stored as empty text, not
  // NULL, and a width of -1 is stored unchanged.
  const Case cases[] = {
      {R"({"id":"  a1  ","path":"/x/Cat.JPG"})", "a1",
       "a1|default|NULL|/x/Cat.JPG|Cat.JPG|jpg|file|0|0|0|NULL|NULL|NULL|NULL|NULL|0|" + now + "|" + now +
           "|" + now + "|0|NULL|1"},
      {R"({"id":"n","name":"notes"})", "n",
       "n|default|NULL||notes||file|0|0|0|NULL|NULL|NULL|NULL|NULL|0|" + now + "|" + now + "|" + now +
           "|0|NULL|1"},
      {R"({"id":"u","url":""})", "u",
       "u|default|NULL||asset||file|0|0|0|NULL|NULL|NULL|NULL|NULL|0|" + now + "|" + now + "|" + now +
           "|0|NULL|1"},
      // url when path is blank, file name from the url with its query string; fractions and
      // strings are not integers; libraryId and quickHash are not read.
      {R"({"id":"w","path":"  ","url":" https://h.example/p/Img.PNG?s=1 ","width":1200.0,
           "height":"5","fileSize":18446744073709551615,"libraryId":"other","quickHash":"q"})",
       "w",
       "w|default|NULL|https://h.example/p/Img.PNG?s=1|Img.PNG?s=1|png?s=1|file|0|0|0|NULL|NULL|"
       "NULL|NULL|NULL|0|" +
           now + "|" + now + "|" + now + "|0|NULL|1"},
      {R"({"id":"full","folderId":" f1 ","path":"/a/b.mp4","name":"  ","content":"Clip.MOV",
           "type":"video","fileSize":2048,"width":-1,"height":720,"hash":"h1","fingerprint":"fp",
           "sourceUrl":"","originalUrl":"https://o","remark":" hi ","rating":4,
           "createdAt":100,"modifiedAt":90})",
       "full",
       "full|default|f1|/a/b.mp4|Clip.MOV|mov|video|2048|-1|720|NULL|h1|fp|https://o|hi|4|100|"
       "100|100|90|NULL|1"},
      {R"({"id":"t","name":"x","sourceUrl":"https://s","createdAt":1,"updatedAt":2,
           "importedAt":3,"folderId":""})",
       "t", "t|default|NULL||x||file|0|0|0|NULL|NULL|NULL|https://s|NULL|0|1|2|3|0|NULL|1"},
  };
  // The cases write into one database, so each needs its own id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Json record = parse(c.record);
    ASSERT_TRUE(write_asset_row(conn, record, kNow));
    EXPECT_EQ(row_of(c.id), c.row);
    // The record is stored as received.
    EXPECT_EQ(query_text(conn, std::string("SELECT metadata_json FROM assets WHERE id = '") + c.id + "'"),
              dump_json(record));
  }
  // The loop compares against a dump of the same parsed record; this literal shows that the spaces
  // around the id survive in the metadata although the id column is trimmed.
  EXPECT_EQ(query_text(conn, "SELECT metadata_json FROM assets WHERE id = 'a1'"),
            R"({"id":"  a1  ","path":"/x/Cat.JPG"})");
}

// Covers roots that are not objects as well as missing, blank, null and numeric ids. The number 7
// is refused, not turned into text.
TEST_F(AssetRows, RecordsWithoutIdAreRefused) {
  for (const char* text :
       {R"([1])", R"("a")", R"({})", R"({"id":"   "})", R"({"id":7})", R"({"id":null,"path":"/x"})"}) {
    SCOPED_TRACE(text);
    auto written = write_asset_row(conn, parse(text), kNow);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "asset missing id");
  }
  // A refused record must leave no row behind.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(AssetRows, RewriteRevivesKeepsVisibilityAndClearsDuration) {
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","name":"one"})"), kNow));
  // These values differ from what the writer stores for this record, so the query below can tell
  // kept columns from reset ones. Only mobrel_visible keeps its 0; created_at moves to kNow + 1
  // because the record carries no createdAt.
  conn.exec("UPDATE assets SET deleted_at = 5, mobrel_visible = 0, duration = 1.5");
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","name":"two"})"), kNow + 1));
  EXPECT_EQ(query_text(conn,
                       "SELECT file_name, deleted_at, mobrel_visible, duration, created_at "
                       "FROM assets"),
            "two|NULL|0|NULL|" + std::to_string(kNow + 1));
}

TEST_F(AssetRows, TagsFromRemarks) {
  // Eleven remarks yield four tags. Non-string entries and bare marks are skipped, the second 旅行
  // adds no second link, and Cat and cat stay separate because case counts.
  Json record = parse(R"({"id":"a","remarks":["#旅行","plain","#","## 海边 ","##","#  ",5,
                        "  #旅行","#Cat","#cat",{"x":"#no"}]})");
  ASSERT_TRUE(write_asset_row(conn, record, kNow));
  EXPECT_EQ(query_rows(conn,
                       "SELECT t.id, t.name, t.library_id, t.color, t.created_at, "
                       "t.updated_at FROM asset_tags l JOIN tags t ON t.id = l.tag_id "
                       "ORDER BY t.name"),
            (std::vector<std::string>{"tag-" + stable_hash_hex("Cat") + "|Cat|default||" +
                                          std::to_string(kNow) + "|" + std::to_string(kNow),
                                      "tag-" + stable_hash_hex("cat") + "|cat|default||" +
                                          std::to_string(kNow) + "|" + std::to_string(kNow),
                                      "tag-" + stable_hash_hex("旅行") + "|旅行|default||" +
                                          std::to_string(kNow) + "|" + std::to_string(kNow),
                                      "tag-" + stable_hash_hex("海边") + "|海边|default||" +
                                          std::to_string(kNow) + "|" + std::to_string(kNow)}));
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tags WHERE name = ''"), 0);

  // Links are rebuilt; existing tag rows keep their values.
  conn.exec("UPDATE tags SET color = 'red'");
  // 旅行 is found again, so it keeps its red colour and first created_at, while 新 is inserted with
  // an empty colour at kNow + 9.
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","remarks":["#旅行","#新"]})"), kNow + 9));
  EXPECT_EQ(
      query_rows(conn,
                 "SELECT t.name, t.color, t.created_at FROM asset_tags l JOIN tags t "
                 "ON t.id = l.tag_id ORDER BY t.name"),
      (std::vector<std::string>{"新||" + std::to_string(kNow + 9), "旅行|red|" + std::to_string(kNow)}));
  // Four earlier tags plus 新: losing its last link does not delete a tag.
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM tags"), 5);

  // A string in place of the list counts as no tags, and the old links are still removed.
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","remarks":"#notalist"})"), kNow));
  EXPECT_EQ(query_i64(conn, "SELECT COUNT(*) FROM asset_tags"), 0);
}

TEST(TagNames, RemarkRules) {
  // The remark is trimmed and must then start with #. The whole leading run of # is dropped and
  // the rest trimmed again, so " ## 海边 " becomes "## 海边", then "海边". An empty remainder gives no
  // name, later # signs stay, and trimming covers the full-width space U+3000.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"#旅行", "旅行"},    {" ## 海边 ", "海边"},   {"\u3000#全角\u3000", "全角"}, {"#a b", "a b"},
      {"#a#b", "a#b"},      {"plain", std::nullopt}, {"#", std::nullopt},           {"##", std::nullopt},
      {"# ", std::nullopt}, {"", std::nullopt},      {"x#y", std::nullopt},
  };
  for (const auto& [remark, name] : cases) EXPECT_EQ(tag_name_of_remark(remark), name) << remark;
  // The id depends on the name alone, which is how a later record reaches an existing tag row.
  EXPECT_EQ(tag_id_for_name("风景"), "tag-" + stable_hash_hex("风景"));
}

TEST_F(AssetRows, ThumbnailRow) {
  ASSERT_TRUE(write_asset_row(
      conn, parse(R"({"id":"a","width":10,"height":20,"modifiedAt":7,"thumbnail":" /t/a.jpg "})"), kNow));
  const std::string thumbs =
      "SELECT id, asset_id, size, path, width, height, format, file_size, created_at, "
      "source_modified_at FROM thumbnails";
  // The row id joins the asset id and the size, as in a:512. Width, height and source_modified_at
  // come from the asset record.
  EXPECT_EQ(query_rows(conn, thumbs), (std::vector<std::string>{"a:512|a|512|/t/a.jpg|10|20|unknown|0|" +
                                                                std::to_string(kNow) + "|7"}));
  // No thumbnail key: the row stays.
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","thumbnail":"  "})"), kNow + 1));
  EXPECT_EQ(query_rows(conn, "SELECT path FROM thumbnails"), (std::vector<std::string>{"/t/a.jpg"}));
  // A new one replaces it.
  ASSERT_TRUE(write_asset_row(conn, parse(R"({"id":"a","thumbnail":"/t/b.jpg"})"), kNow + 2));
  // The single result shows that the old row was overwritten. Width drops to 0 because this record
  // has none.
  EXPECT_EQ(query_rows(conn, "SELECT path, width, created_at FROM thumbnails"),
            (std::vector<std::string>{"/t/b.jpg|0|" + std::to_string(kNow + 2)}));
}

TEST(FileNames, PathsAndExtensions) {
  // Empty and "." components are skipped, so "a/b/." gives b, but a final ".." gives no name. URLs
  // get no special treatment: a slash inside the query string still splits, hence "c".
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"/x/Cat.JPG", "Cat.JPG"},
      {"a/b/.", "b"},
      {"a/./b", "b"},
      {"./a", "a"},
      {"a//b/", "b"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"https://h/x.png?a=b/c", "c"},
      {"https://h/", "h"},
      {"name", "name"},
  };
  for (const auto& [path, name] : names) EXPECT_EQ(path_file_name(path), name) << path;

  // The extension is taken from the last path component, so "x.y/z" has none. A dot in first place
  // does not start one, yet "..x" gives x because its last dot is second. Lowercasing leaves Ü
  // unchanged.
  const std::pair<const char*, const char*> exts[] = {
      {"Cat.JPG", "jpg"}, {".profile", ""}, {"a.", ""},    {"notes", ""}, {"a.TAR.Gz", "gz"},
      {"..x", "x"},       {"dir/f.Ü", "Ü"}, {"x.y/z", ""}, {"..", ""},    {"a.b/", "b"},
  };
  for (const auto& [name, ext] : exts) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(RecordFields, TextAndIntegerReads) {
  Json r = parse(R"({"s":"  x ","blank":" \u3000 ","n":5,"neg":-3,"f":5.0,"e":1e3,"big":18446744073709551615,
                   "str":"5","num":2.5})");
  EXPECT_EQ(record_text(r, "s"), "x");
  EXPECT_EQ(record_text(r, "blank"), std::nullopt);
  EXPECT_EQ(record_text(r, "n"), std::nullopt);
  EXPECT_EQ(record_text(r, "missing"), std::nullopt);
  EXPECT_EQ(record_integer(r, "n"), 5);
  EXPECT_EQ(record_integer(r, "neg"), -3);
  // Only numbers written as integers count: 5.0 and 1e3 are whole values but parse as floating
  // point.
  EXPECT_EQ(record_integer(r, "f"), std::nullopt);
  EXPECT_EQ(record_integer(r, "e"), std::nullopt);
  // This is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807, so it is refused
  // rather than wrapped.
  EXPECT_EQ(record_integer(r, "big"), std::nullopt);
  EXPECT_EQ(record_integer(r, "str"), std::nullopt);
  EXPECT_EQ(record_number(r, "num"), 2.5);
  // Unlike record_integer, this read accepts both number forms.
  EXPECT_EQ(record_number(r, "n"), 5.0);
  EXPECT_EQ(record_number(r, "str"), std::nullopt);
}

// ---- Readers -------------------------------------------------------------------------------

template <class Reader>
Result<Json> read_one(LibraryConnection& conn, const std::string& sql, Reader reader) {
  // Runs a literal SELECT, so a reader can be given column values, including NULL, without filling
  // tables. The reader gets the statement already positioned on its first row.
  SQLite::Statement stmt(conn.db(), sql);
  if (!stmt.executeStep()) return fail("no row");
  return reader(stmt);
}

TEST_F(AssetRows, FolderReader) {
  struct Case {
    const char* values;  // id, library_id, parent_id, name, sort_order, metadata_json, deleted_at
    const char* json;
  };
  // The stored metadata is the base and the columns override it. When it is NULL, malformed or not
  // an object, a default with the colour #10b981 is used. The last case has usable metadata, so no
  // colour is added, and its old parentId and deletedAt disappear because those columns are blank
  // and NULL.
  const Case cases[] = {
      {"'f', 'lib', NULL, 'N', 3, '[]', NULL",
       R"({"id":"f","name":"N","color":"#10b981","libraryId":"lib","sortOrder":3})"},
      {"'f', 'lib', '  p1 ', 'N', 0, NULL, 44",
       R"({"id":"f","name":"N","color":"#10b981","libraryId":"lib","sortOrder":0,"parentId":"p1","deletedAt":44})"},
      {"'f', 'lib', NULL, 'N', 1, '{not json', NULL",
       R"({"id":"f","name":"N","color":"#10b981","libraryId":"lib","sortOrder":1})"},
      {R"('f', 'lib', ' ', 'New', 2, '{"name":"Old","parentId":"x","deletedAt":1,"extra":true,"id":"g"}', NULL)",
       R"({"name":"New","extra":true,"id":"f","libraryId":"lib","sortOrder":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto json = read_one(conn, std::string("SELECT ") + c.values, folder_row_json);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, parse(c.json));
  }
  // The name is required. The alias is needed because the error text quotes the column name along
  // with its zero-based index.
  auto null_name = read_one(conn, "SELECT 'f', 'lib', NULL, NULL AS name, 0, NULL, NULL", folder_row_json);
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().text(), "Invalid column type Null at index: 3, name: name");
}

TEST_F(AssetRows, OtherReaders) {
  auto asset = read_one(conn, R"(SELECT '{"b":1,"a":2}')", metadata_json_row);
  ASSERT_TRUE(asset);
  // Comparing the dumped text checks that key order is kept, with b before a.
  EXPECT_EQ(dump_json(*asset), R"({"b":1,"a":2})");
  // Here malformed metadata is an error, whereas the folder reader falls back to defaults.
  auto broken = read_one(conn, "SELECT '{oops'", metadata_json_row);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("line 1 column"), std::string::npos) << broken.error().text();
  EXPECT_FALSE(read_one(conn, "SELECT NULL AS metadata_json", metadata_json_row));

  EXPECT_EQ(*read_one(conn, "SELECT 't', 'sea', NULL, 1, 2", tag_row_json),
            parse(R"({"id":"t","name":"sea","color":"","createdAt":1,"updatedAt":2})"));
  EXPECT_EQ(*read_one(conn, "SELECT 't', 4", tag_count_row), parse(R"({"tagId":"t","count":4})"));
  // A NULL folder id is kept as JSON null instead of failing the row.
  EXPECT_EQ(*read_one(conn, "SELECT NULL, 4", folder_count_row), parse(R"({"folderId":null,"count":4})"));
  EXPECT_EQ(*read_one(conn, "SELECT 'a:512', 'a', 512, '/p', 1, 2, 'unknown', 0, 3, 4", thumbnail_row_json),
            parse(R"({"id":"a:512","assetId":"a","size":512,"path":"/p","width":1,"height":2,
                     "format":"unknown","fileSize":0,"createdAt":3,"sourceModifiedAt":4})"));

  auto node = read_one(conn, "SELECT 'n', 'c', NULL, 1, 2.5, 3, 4, NULL, NULL, NULL", canvas_node_row_json);
  ASSERT_TRUE(node);
  // Integer columns come out as floating point for the geometry, so 1 becomes 1.0. NULL rotation,
  // zIndex and metadata turn into 0.0, 0 and an empty object.
  EXPECT_EQ(
      dump_json(*node),
      R"({"id":"n","canvasId":"c","assetId":null,"x":1.0,"y":2.5,"width":3.0,"height":4.0,"rotation":0.0,"zIndex":0,"metadata":{}})");
  auto with_meta =
      read_one(conn, R"(SELECT 'n', 'c', 'a', 0, 0, 0, 0, 9, 2, '{"id":"n"}')", canvas_node_row_json);
  // The metadata is nested under its own key, so its id cannot replace the node's.
  EXPECT_EQ((*with_meta)["metadata"], parse(R"({"id":"n"})"));
  EXPECT_EQ((*with_meta)["assetId"], "a");
  EXPECT_EQ((*with_meta)["zIndex"], 2);
  EXPECT_EQ(
      (*read_one(conn, "SELECT 'n', 'c', NULL, 0, 0, 0, 0, 0, 0, 'x'", canvas_node_row_json))["metadata"],
      Json::object());
  // Unlike rotation, x has no default, so NULL fails the read.
  auto null_x = read_one(conn, "SELECT 'n', 'c', NULL, NULL AS x, 0, 0, 0, 0, 0, NULL", canvas_node_row_json);
  ASSERT_FALSE(null_x);
  EXPECT_EQ(null_x.error().text(), "Invalid column type Null at index: 3, name: x");
}

}  // namespace
}  // namespace quillory::testing
