// The search text against the plain LIKE statement: random and adversarial rows (case, CJK,
// emoji, embedded NUL, NULL and non-text columns, invalid UTF-8, "%", "_", "\\"), keywords cut
// from them (also across two columns), before and after writes of every kind.
#include "repositories/asset_search_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "repositories/asset_row_sets.h"
#include "repositories/asset_search_keeper.h"
#include "repositories/library_database.h"
#include "repositories/library_db_fixtures.h"
#include "repositories/sqlite_asset_repository.h"
#include "testing/test_support.h"

namespace quillory {
namespace {

using testing::ids_of;
using testing::TempDir;

// Pieces of text, valid UTF-8 unless marked: rows are made of a few of them.
const std::vector<std::string> kPieces = {
    "Sunset", "sunset", "SUNSET", "Zebra", "海报",         "夏日", "参考", "🎨", "É",  "é", "ä",
    "Ä",      "ß",      "%",      "_",     "\\",           "ab",   "AB",   "a", "x",  " ", "-",
    "50",     "IMG_",   "\u212A", "ＡＢ",  "\xEF\xBF\xBD", "\"",   "'",    "/", "鲸", "1"};
// Only in the rows whose records are not listed (the other library): bytes LIKE reads its own way.
const std::vector<std::string> kOddPieces = {std::string("a\0b", 3), "\xC3(",    "\xE4\xB8",
                                             "\xEF\xBF\xBE",         "\xC0\xAF", "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",     "\xFF"};

constexpr int kRows = 5000;  // past the candidates at which a scan is chosen

class AssetSearchTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_kept_row_sets();
    forget_asset_search_text_maps();
    auto opened = open_library_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    repo_ = std::make_unique<SqliteAssetRepository>(std::move(*opened));
    ASSERT_TRUE(repo_->has_query_aids());
    conn().exec("BEGIN");
    for (int i = 0; i < kRows; ++i) insert_row(fmt::format("r{:05}", i), i);
    conn().exec("COMMIT");
  }
  void TearDown() override {
    forget_kept_row_sets();
    forget_asset_search_text_maps();
  }

  LibraryConnection& conn() { return repo_->connection(); }

  std::string text(bool odd) {
    std::string out;
    for (size_t n = 1 + rng_() % 4; n > 0; --n) {
      out +=
          odd && rng_() % 3 == 0 ? kOddPieces[rng_() % kOddPieces.size()] : kPieces[rng_() % kPieces.size()];
    }
    return out;
  }

  // A row of library "default" (listed: its record is JSON) or, one in eight, of library "odd"
  // (counted only), with any column NULL, not text, or holding bytes of every kind.
  void insert_row(const std::string& id, int created) {
    const bool odd = rng_() % 8 == 0;
    SQLite::Statement s(
        conn().db(),
        "INSERT INTO assets (id, library_id, folder_id, file_name, file_type, note, source_url, "
        "created_at, imported_at, deleted_at, mobrel_visible, metadata_json) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, 0, ?9, ?10, CASE WHEN json_valid(?11) THEN ?11 ELSE json_object('id', ?1) "
        "END)");
    s.bind(1, id);
    s.bind(2, odd ? "odd" : "default");
    const int folder = static_cast<int>(rng_() % 4);
    if (folder == 0)
      s.bind(3);
    else
      s.bind(3, folder == 1 ? std::string() : fmt::format("f{}", folder));
    auto column = [&](int at) {
      const int kind = static_cast<int>(rng_() % 12);
      if (kind == 0) {
        s.bind(at);
      } else if (odd && kind == 1) {
        const std::string blob = text(false);
        s.bind(at, blob.data(), static_cast<int>(blob.size()));
      } else if (odd && kind == 2) {
        s.bind(at, static_cast<int64_t>(rng_() % 100));
      } else {
        s.bind(at, text(odd));
      }
    };
    column(4);
    s.bind(5, rng_() % 3 == 0 ? "video" : "image");
    column(6);
    column(7);
    s.bind(8, created);
    if (rng_() % 10 == 0)
      s.bind(9, 5);
    else
      s.bind(9);
    s.bind(10, rng_() % 10 == 0 ? 0 : 1);
    if (odd) {
      // The record stays JSON (an index reads it), with any bytes inside its strings.
      const int kind = static_cast<int>(rng_() % 6);
      if (kind == 0) {
        s.bind(11);
      } else if (kind == 1) {
        s.bind(11, int64_t{7});
      } else {
        std::string t;
        for (char c : text(true))
          if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) t += c;
        s.bind(11, "{\"id\":\"" + id + "\",\"t\":\"" + t + "\"}");
      }
    } else {
      s.bind(11, Json{{"id", id}, {"text", text(false)}}.dump());
    }
    s.exec();
  }

  std::vector<std::string> plain_list(const AssetListOptions& o) {
    AssetFilterSql f = build_asset_filter_sql(o);
    SQLite::Statement s(conn().db(), "SELECT id FROM assets " + f.where + " ORDER BY " +
                                         asset_order_by_sql(o.sort) + " LIMIT ? OFFSET ?");
    bind_sql_values(s, f.values);
    s.bind(static_cast<int>(f.values.size()) + 1, o.limit.value_or(200));
    s.bind(static_cast<int>(f.values.size()) + 2, o.offset.value_or(0));
    std::vector<std::string> out;
    while (s.executeStep()) out.push_back(s.getColumn(0).getString());
    return out;
  }
  int64_t plain_count(const AssetListOptions& o) { return testing::plain_asset_count(conn().db(), o); }

  // Keywords: fixed hard ones, then pieces of the rows' own text (within a column and across the
  // end of one and the start of the next), with their case turned at random.
  std::vector<std::string> keywords() {
    std::vector<std::string> out = {
        "a",  "A",  "%",   "_",      "\\",   "ab",  "海",           "海报", "🎨",      "é",
        "É",  "ß",  "k",   "\u212A", "ＡＢ", "ｂ",  "\xEF\xBF\xBD", "\"",   "sunset", "IMG_",
        "50", "_1", "a%b", "zzz",    "鲸1",  "x x", "\xEF\xBF\xBE", "\xC3"};
    SQLite::Statement s(conn().db(),
                        "SELECT CAST(file_name AS BLOB), CAST(note AS BLOB) FROM assets WHERE library_id = "
                        "'default' ORDER BY random() LIMIT 30");
    while (s.executeStep()) {
      const std::string name = s.getColumn(0).getString(), note = s.getColumn(1).getString();
      std::string k = name.size() > 2 ? name.substr(rng_() % (name.size() - 1)) : name;
      if (rng_() % 2) k += note.substr(0, 3);  // may run into the next column, or cut a character
      for (char& c : k)
        if (rng_() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!k.empty()) out.push_back(k);
    }
    return out;
  }

  // Every keyword with every kind of rest: counted on their first ask and listed, as the plain
  // statement counts and lists them. Returns how many of the sets the search text made.
  int64_t expect_all_same(const std::vector<std::string>& words, const std::string& label) {
    int64_t seeded = 0;
    for (const auto& k : words) {
      for (int rest = 0; rest < 5; ++rest) {
        AssetListOptions o;
        o.keyword = k;
        if (rest == 1) o.file_type = "video";
        if (rest == 2) o.library_id = "odd";
        if (rest == 3) o.rating = 0;  // not on the text's keys: the kept rest of the filter decides
        if (rest == 4) o.quick_access = false;
        forget_kept_row_sets();
        auto counted = repo_->count_assets(o);
        seeded += kept_row_set_stats().seeded;
        EXPECT_TRUE(counted) << label << " count of \"" << k << "\": " << counted.error().text();
        if (!counted) return seeded;
        EXPECT_EQ(*counted, plain_count(o)) << label << " count of \"" << k << "\" rest " << rest;
        if (rest == 2) continue;
        o.sort = rest == 1 ? "file_name_asc" : "created_at_desc";
        o.limit = 40;
        o.offset = rest == 3 ? 7 : 0;
        forget_kept_row_sets();
        auto listed = repo_->list_assets(o);
        seeded += kept_row_set_stats().seeded;
        EXPECT_TRUE(listed) << label << " list of \"" << k << "\": " << listed.error().text();
        if (!listed) return seeded;
        EXPECT_EQ(ids_of(*listed), plain_list(o)) << label << " list of \"" << k << "\" rest " << rest;
      }
    }
    return seeded;
  }

  TempDir dir_;
  std::unique_ptr<SqliteAssetRepository> repo_;
  std::mt19937_64 rng_{11};
};

TEST_F(AssetSearchTextTest, AStoppedBuildIsCancelledAndLeavesNoFile) {
  std::atomic<bool> cancel{true};
  auto built = build_asset_search_text(conn(), &cancel);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code(), ErrorCode::Cancelled) << built.error();
  auto due = asset_search_text_due(conn());
  ASSERT_TRUE(due) << due.error();
  EXPECT_TRUE(*due);  // nothing was written in its place
}

TEST_F(AssetSearchTextTest, ScanAnswersAsThePlainLikeBeforeAndAfterWrites) {
  auto due = asset_search_text_due(conn());
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_TRUE(*due);
  auto built = build_asset_search_text(conn());
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_GT(built->undecided, 0);
  EXPECT_EQ(built->rows + built->undecided, kRows);
  due = asset_search_text_due(conn());
  ASSERT_TRUE(due && !*due);

  const std::vector<std::string> words = keywords();
  // The scan made the sets (not the statement): most keywords are ones it decides.
  EXPECT_GT(expect_all_same(words, "fresh text"), static_cast<int64_t>(words.size()));

  // Writes of every kind since the text was written: the sets made from it are brought forward.
  conn().exec(
      "UPDATE assets SET file_name = 'SUNSET 海报 a_b%\\' WHERE id IN ('r00001', 'r00002', 'r00400')");
  conn().exec("UPDATE assets SET note = NULL, source_url = NULL, file_name = 'x' WHERE id = 'r00003'");
  conn().exec("UPDATE assets SET file_type = 'video', folder_id = 'f2' WHERE id IN ('r00010', 'r00011')");
  conn().exec("UPDATE assets SET deleted_at = 9 WHERE id = 'r00012'");
  conn().exec(
      "UPDATE assets SET deleted_at = NULL, mobrel_visible = 1 WHERE deleted_at IS NOT NULL AND rowid < 300");
  conn().exec("UPDATE assets SET library_id = 'odd' WHERE id = 'r00013'");
  conn().exec(
      "UPDATE assets SET metadata_json = json_object('id', id, 'text', 'É鲸1 IMG_') WHERE id = 'r00014'");
  conn().exec("DELETE FROM assets WHERE id IN ('r00020', 'r00021')");
  conn().exec("UPDATE assets SET rowid = 900000 WHERE id = 'r00022'");
  conn().exec("BEGIN");
  for (int i = 0; i < 40; ++i) insert_row(fmt::format("n{:03}", i), 100 + i);
  conn().exec("COMMIT");
  EXPECT_GT(expect_all_same(words, "after writes"), static_cast<int64_t>(words.size()));
  due = asset_search_text_due(conn(), 10);
  ASSERT_TRUE(due && *due);

  // Written anew, it answers alike.
  built = build_asset_search_text(conn());
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_GT(expect_all_same(words, "rewritten text"), static_cast<int64_t>(words.size()));
}

TEST_F(AssetSearchTextTest, DamagedOrForeignTextIsNotUsed) {
  const auto file = asset_search_text_path(conn().path());
  const auto left = std::filesystem::path(file.string() + ".tmp-1-dead");
  testing::write_text(left, "half");
  ASSERT_TRUE(build_asset_search_text(conn()));
  EXPECT_FALSE(std::filesystem::exists(left));  // a writer that never finished
  EXPECT_GT(expect_all_same({"a"}, "whole text"), 0);
  EXPECT_TRUE(map_asset_search_text(conn().path()));
  // Cut short: refused, and the statement answers.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 3);
  EXPECT_FALSE(map_asset_search_text(conn().path()));
  EXPECT_EQ(expect_all_same({"a", "海报", "_"}, "damaged text"), 0);
  auto due = asset_search_text_due(conn());
  ASSERT_TRUE(due && *due);

  // The text of another library file at the same path (another change log) is not used.
  ASSERT_TRUE(build_asset_search_text(conn()));
  conn().exec("UPDATE asset_change_origin SET token = 'another'");
  EXPECT_EQ(expect_all_same({"a", "海报"}, "another log"), 0);
  due = asset_search_text_due(conn());
  ASSERT_TRUE(due && *due);
}

// The keeper writes the text when a library is opened without one, and again once the log has
// run far enough past it; a search then finds every row written meanwhile.
TEST_F(AssetSearchTextTest, KeeperWritesTheTextAndWritesItAnewWhenBehind) {
  const auto file = asset_search_text_path(conn().path());
  AssetSearchKeeper keeper;
  ASSERT_TRUE(open_library_database(dir_.path()));
  keeper.wait_idle();
  ASSERT_TRUE(std::filesystem::exists(file));
  auto due = asset_search_text_due(conn());
  ASSERT_TRUE(due && !*due);
  const auto first_write = std::filesystem::last_write_time(file);

  conn().exec("BEGIN");
  for (int i = 0; i < 1100; ++i) insert_row(fmt::format("k{:04}", i), 10 + i);
  conn().exec("COMMIT");
  due = asset_search_text_due(conn());
  ASSERT_TRUE(due && *due);
  ASSERT_TRUE(open_library_database(dir_.path()));
  keeper.wait_idle();
  due = asset_search_text_due(conn());
  ASSERT_TRUE(due && !*due);
  EXPECT_NE(std::filesystem::last_write_time(file), first_write);
  EXPECT_GT(expect_all_same({"a", "海报", "_", "sunset"}, "kept by the keeper"), 0);
}

TEST(AssetSearchNeedle, FoldsAsciiOnlyAndRefusesWhatTheScanCannotDecide) {
  EXPECT_EQ(asset_search_needle("SunSet 海报 É"), "sunset 海报 É");
  EXPECT_EQ(asset_search_needle("%_\\"), "%_\\");
  EXPECT_FALSE(asset_search_needle(""));
  EXPECT_FALSE(asset_search_needle(std::string("a\0b", 3)));
  EXPECT_FALSE(asset_search_needle("\xC3"));
  EXPECT_FALSE(asset_search_needle("\xC0\xAF"));
  EXPECT_FALSE(asset_search_needle("\xEF\xBF\xBE"));
  EXPECT_FALSE(asset_search_needle(std::string(1001, 'a')));
  EXPECT_TRUE(asset_search_needle(std::string(1000, 'a')));
}

}  // namespace
}  // namespace quillory
