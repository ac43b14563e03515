// The canvas-only visibility repair and the embedded-source repair.
#include "commands/migration/legacy_repairs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "migration/migration_fixtures.h"
#include "repositories/asset_records.h"

namespace quillory::migration {
namespace {
namespace fs = std::filesystem;
using namespace quillory::testing;

// Asset rows of every kind the repair distinguishes, each referenced by a canvas node unless
// said otherwise.
class CanvasOnlyRepair : public ::testing::Test {
 protected:
  // Nine rows go in, one for each case. The last four have no canvas node, so whatever happens to
  // them comes from their id and creation time alone. The connection is local and closes when
  // SetUp returns, so each test opens its own.
  void SetUp() override {
    auto conn = open_library_or_die(dir.path());
    auto asset = [&](const std::string& id, const std::string& type, const char* folder, int64_t created,
                     int visible) {
      SQLite::Statement stmt(conn.db(),
                             "INSERT INTO assets (id, library_id, file_type, folder_id, "
                             "created_at, mobrel_visible, metadata_json) "
                             "VALUES (?1, 'default', ?2, ?3, ?4, ?5, '{}')");
      stmt.bind(1, id);
      stmt.bind(2, type);
      // A null folder is stored as SQL NULL, which lets the rows below tell "no folder" apart from
      // a folder id that is a single blank.
      if (folder) {
        stmt.bind(3, folder);
      } else {
        stmt.bind(3);
      }
      stmt.bind(4, created);
      stmt.bind(5, visible);
      stmt.exec();
    };
    auto node = [&](const std::string& asset_id, const std::string& item_json) {
      SQLite::Statement stmt(conn.db(),
                             "INSERT INTO canvas_nodes (id, canvas_id, asset_id, metadata_json) "
                             "VALUES (?1, 'default', ?2, ?3)");
      stmt.bind(1, "node-" + asset_id);
      stmt.bind(2, asset_id);
      // The item text is spliced in as raw JSON, so it must be a valid JSON value itself:
      // {"id":"listed"} is stored as {"item":{"id":"listed"}}.
      stmt.bind(3, R"({"item":)" + item_json + "}");
      stmt.exec();
    };
    asset("text-in-folder", "text", "f1", 100, 1);
    node("text-in-folder", R"({"id":"text-in-folder"})");
    asset("image-in-folder", "image", "f1", 100, 1);
    node("image-in-folder", R"({"id":"image-in-folder"})");
    // The folder id is a blank, not NULL. The first test expects this image to be hidden, while
    // the same kind of image in folder f1 stays visible.
    asset("image-unfiled", "image", " ", 100, 1);
    node("image-unfiled", R"({"id":"image-unfiled"})");
    asset("copied-item", "file", nullptr, 100, 1);
    // The sourceItemId differs from the item's own id, and that keeps the row visible although a
    // canvas node refers to it.
    node("copied-item", R"({"id":"copied-item","sourceItemId":"other"})");
    // This is the one row that starts hidden. A 1 after the repair therefore proves that the
    // repair showed it, even though a canvas node refers to it.
    asset("listed", "text", nullptr, 100, 0);
    node("listed", R"({"id":"listed"})");
    asset("abc1234", "file", nullptr, 100, 1);   // short id, old
    asset("abc9999", "text", nullptr, 5000, 1);  // short id, after the cut-off
    asset("Abc1234", "file", nullptr, 100, 1);   // upper case
    asset("abc-234", "file", nullptr, 100, 1);   // hyphen
  }

  // Maps each asset id to its visibility, read over a separate connection so that only committed
  // changes show. A row arrives as "listed=0" and is cut at the first '=', which works because no
  // id here contains that character.
  std::map<std::string, int> visibility() {
    std::map<std::string, int> out;
    for (const auto& row : rows(dir.path(), "SELECT id || '=' || mobrel_visible FROM assets")) {
      auto eq = row.find('=');
      out[row.substr(0, eq)] = std::stoi(row.substr(eq + 1));
    }
    return out;
  }

  TempDir dir;
};

TEST_F(CanvasOnlyRepair, HidesCanvasReferencesAndShowsListedItems) {
  // The padded id must still match the row "listed", so ids are compared without surrounding
  // blanks. A numeric id and an entry that is no object must be passed over without failing the
  // repair.
  JsonList items = {Json{{"id", "  listed "}}, Json{{"id", 5}}, Json("not an object")};
  auto conn = open_library_or_die(dir.path());
  ASSERT_TRUE(separate_canvas_only_assets(conn, items, 1000));
  auto v = visibility();
  EXPECT_EQ(v["text-in-folder"], 0);
  EXPECT_EQ(v["image-in-folder"], 1);
  EXPECT_EQ(v["image-unfiled"], 0);
  EXPECT_EQ(v["copied-item"], 1);
  EXPECT_EQ(v["listed"], 1);
  // With the cut-off at 1000, abc1234 (created at 100) is hidden and abc9999 (created at 5000) is
  // kept. The other two are just as old as the first but stay visible because of a capital letter
  // and a hyphen.
  EXPECT_EQ(v["abc1234"], 0);
  EXPECT_EQ(v["abc9999"], 1);
  EXPECT_EQ(v["Abc1234"], 1);
  EXPECT_EQ(v["abc-234"], 1);
  // Temporary tables belong to one connection, so this has to ask the connection that ran the
  // repair. A leftover table would show up here as 1.
  EXPECT_EQ(query_i64(conn,
                      "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = "
                      "'legacy_mobrel_asset_ids'"),
            0);
}

// Each pass withholds one of the two conditions: first the item list is empty with a cut-off of
// 1000, then there is an item but no cut-off. Either way abc1234 must stay visible. Both passes
// use the same database, so the second starts from the rows the first left.
TEST_F(CanvasOnlyRepair, ShortIdStepNeedsItemsAndACutOff) {
  for (bool with_items : {false, true}) {
    auto conn = open_library_or_die(dir.path());
    JsonList items;
    if (with_items) items.push_back(Json{{"id", "elsewhere"}});
    ASSERT_TRUE(
        separate_canvas_only_assets(conn, items, with_items ? std::nullopt : std::optional<int64_t>(1000)));
    auto v = visibility();
    EXPECT_EQ(v["abc1234"], 1) << with_items;
    EXPECT_EQ(v["text-in-folder"], 0) << with_items;  // canvas references are hidden regardless
  }
}

TEST_F(CanvasOnlyRepair, AFailingStepChangesNothing) {
  // The trigger aborts any update that sets the flag to 1, so hiding rows still works and showing
  // "listed" fails.
  exec_sql(dir.path(),
           "CREATE TRIGGER refuse_show BEFORE UPDATE OF mobrel_visible ON assets "
           "WHEN NEW.mobrel_visible = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto before = visibility();
  auto conn = open_library_or_die(dir.path());
  auto repaired = separate_canvas_only_assets(conn, {Json{{"id", "listed"}}}, 1000);
  ASSERT_FALSE(repaired);
  EXPECT_NE(repaired.error().text().find("refused"), std::string::npos) << repaired.error().text();
  // Equality with the earlier snapshot means that rows hidden before or after the refused step are
  // back at their old values, so the repair is all or nothing.
  EXPECT_EQ(visibility(), before);
}

// ---- embedded sources ----

constexpr const char* kPictureA = "data:image/png;base64,QUFB";  // "AAA"
// The bytes differ from those of kPictureA, so a test can tell which of the two pictures ended up
// in a file.
constexpr const char* kPictureB = "data:image/png;base64,QkJC";  // "BBB"

Json stored_record(const fs::path& dir, const std::string& id) {
  auto texts = rows(dir, "SELECT metadata_json FROM assets WHERE id = '" + id + "'");
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. The next line therefore has to handle an empty result itself, and gives back a
  // null Json.
  EXPECT_EQ(texts.size(), 1u);
  return texts.empty() ? Json() : *parse_json(texts[0]);
}

TEST(EmbeddedSourceRepair, MovesPicturesIntoFilesAndKeepsOtherValues) {
  TempDir dir;
  {
    auto conn = open_library_or_die(dir.path());
    // A failed ASSERT leaves only this lambda, so the test is marked as failed but the remaining
    // records are still written.
    auto put = [&](const Json& record) { ASSERT_TRUE(write_asset_row(conn, record, 1)); };
    // The path is an ordinary file path and the picture sits in url. Afterwards url must be gone
    // and path must lead to the stored file.
    put(legacy_item("url-only", {{"path", "/pics/x.png"}, {"url", kPictureA}}));
    put(legacy_item("path-and-web", {{"path", kPictureA}, {"sourceUrl", "https://example.com/a"}}));
    put(legacy_item("blank-name", {{"path", kPictureB}, {"name", "  "}}));
    put(legacy_item("upper", {{"path", "DATA:IMAGE/PNG;base64,QUFB"}}));
    put(legacy_item("video", {{"type", "video"}, {"path", kPictureA}}));
    put(legacy_item("gone", {{"path", kPictureA}}));
    // The row is marked as deleted after it was written, and its picture must then stay where it
    // is.
    conn.exec("UPDATE assets SET deleted_at = 5 WHERE id = 'gone'");
  }
  auto conn = open_library_or_die(dir.path());
  auto moved = move_embedded_sources_to_files(dir.path(), conn);
  ASSERT_TRUE(moved) << moved.error().text();
  // The three are url-only, path-and-web and blank-name. The capitalised prefix, the video and the
  // deleted row do not count.
  EXPECT_EQ(*moved, 3);

  Json url_only = stored_record(dir.path(), "url-only");
  EXPECT_FALSE(url_only.contains("url"));
  EXPECT_EQ(read_text(url_only["path"].get<std::string>()), "AAA");

  Json web = stored_record(dir.path(), "path-and-web");
  EXPECT_EQ(web["sourceUrl"], "https://example.com/a");
  EXPECT_EQ(fs::path(web["path"].get<std::string>()).parent_path(), dir / "uploads");
  // The file_path column repeats the path in the JSON record, so the repair has to update both
  // together.
  EXPECT_EQ(query_text(conn, "SELECT file_path FROM assets WHERE id = 'path-and-web'"),
            web["path"].get<std::string>());

  Json blank = stored_record(dir.path(), "blank-name");
  EXPECT_TRUE(blank["path"].get<std::string>().ends_with("_embedded_image.png"));

  for (const char* untouched : {"upper", "video", "gone"}) {
    // Comparing with a std::string compares the characters; two const char pointers would compare
    // addresses.
    EXPECT_TRUE(stored_record(dir.path(), untouched)["path"].get<std::string>().starts_with(
        untouched == std::string("upper") ? "DATA:" : "data:"))
        << untouched;
  }
}

TEST(EmbeddedSourceRepair, KeepsOtherEmbeddedPicturesOfTheSameAsset) {
  TempDir dir;
  {
    auto conn = open_library_or_die(dir.path());
    ASSERT_TRUE(write_asset_row(
        conn, legacy_item("two", {{"path", kPictureA}, {"url", kPictureB}, {"originalUrl", kPictureA}}), 1));
  }
  auto conn = open_library_or_die(dir.path());
  ASSERT_TRUE(move_embedded_sources_to_files(dir.path(), conn));
  Json record = stored_record(dir.path(), "two");
  EXPECT_EQ(read_text(record["path"].get<std::string>()), "AAA");
  EXPECT_FALSE(record.contains("originalUrl"));  // the same picture, now in the file
  EXPECT_EQ(record["url"], kPictureB);           // a different one: still there
}

TEST(EmbeddedSourceRepair, StopsAtAPictureThatCannotBeStoredAndResumesLater) {
  TempDir dir;
  {
    auto conn = open_library_or_die(dir.path());
    for (int i = 0; i < 5; ++i) {
      // "QUF" is the valid payload without its last character. Base64 works in groups of four, so
      // e2 cannot be decoded while its four neighbours can.
      std::string source = i == 2 ? "data:image/png;base64,QUF" : kPictureA;
      ASSERT_TRUE(write_asset_row(conn, legacy_item("e" + std::to_string(i), {{"path", source}}), 1));
    }
  }
  const char* embedded =
      "SELECT COUNT(*) FROM assets WHERE json_extract(metadata_json, '$.path') "
      "LIKE 'data:image/%'";
  {
    auto conn = open_library_or_die(dir.path());
    auto moved = move_embedded_sources_to_files(dir.path(), conn);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "Invalid padding");
  }
  // Five pictures less e0 and e1 leaves three. What was moved before the failure stays moved, and
  // nothing after e2 was tried.
  EXPECT_EQ(count_rows(dir.path(), embedded), 3);

  exec_sql(dir.path(),
           "UPDATE assets SET metadata_json = json_set(metadata_json, '$.path', "
           "'data:image/png;base64,QUFB') WHERE id = 'e2'");
  auto conn = open_library_or_die(dir.path());
  auto moved = move_embedded_sources_to_files(dir.path(), conn);
  ASSERT_TRUE(moved) << moved.error().text();
  // The second run counts e2, e3 and e4 only, because e0 and e1 no longer hold an embedded
  // picture.
  EXPECT_EQ(*moved, 3);
  EXPECT_EQ(count_rows(dir.path(), embedded), 0);
}

}  // namespace
}  // namespace quillory::migration
