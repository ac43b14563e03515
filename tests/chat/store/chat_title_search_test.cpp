// The chat title search reads a trigram index of the titles; what it returns must stay exactly
// what the plain LIKE scan of every title returns.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "chat/store/chat_store.h"
#include "repositories/library_database.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace quillory {
namespace {

std::vector<std::string> fixture_lines(const char* name) {
  std::ifstream in(std::string(QY_TESTDATA_DIR) + "/chat_titles/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("# ")) out.push_back(line);
  return out;
}

class ChatTitleSearch : public ::testing::Test {
 protected:
  testing::TestApp app;

  Json ok(const std::string& name, const Json& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text());
    return r ? *r : Json();
  }
  void conversation(const std::string& id, const std::string& title, int64_t updated, bool archived = false) {
    ok("chat_upsert_conversation", {{"conversation", {{"id", id}, {"title", title}, {"model", "m"}, {"createdAt", 1},
                                                      {"updatedAt", updated}, {"archived", archived}}}});
  }
  std::vector<std::string> searched(const std::string& text, bool archived, int limit = 200, int offset = 0) {
    std::vector<std::string> out;
    Json options = {{"search", text}, {"archived", archived}, {"limit", limit}, {"offset", offset}};
    for (const Json& c : ok("chat_list_conversations", {{"options", options}})) out.push_back(c["id"]);
    return out;
  }
  // The reference: every title read under LIKE, in the store's order.
  std::vector<std::string> scanned(const std::string& text, bool archived, int limit = 200, int offset = 0) {
    auto conn = open_library_database(app.data_dir());
    EXPECT_TRUE(conn);
    const std::string trimmed(trim_unicode(text));
    auto stmt = conn->cached(
        "SELECT id FROM chat_conversations WHERE archived = ?1 AND (?2 = '' OR title LIKE ?3 ESCAPE '\\') "
        "ORDER BY updated_at DESC, id DESC LIMIT ?4 OFFSET ?5");
    stmt->bind(1, archived ? 1 : 0);
    stmt->bind(2, trimmed);
    stmt->bind(3, chat::title_search_pattern(trimmed));
    stmt->bind(4, limit);
    stmt->bind(5, offset);
    std::vector<std::string> out;
    while (stmt->executeStep()) out.push_back(stmt->getColumn(0).getString());
    return out;
  }
  int64_t count(const std::string& sql) {
    auto conn = open_library_database(app.data_dir());
    EXPECT_TRUE(conn);
    auto stmt = conn->cached(sql);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  }
  void fill_fixture() {
    const auto titles = fixture_lines("titles.txt");
    ASSERT_GT(titles.size(), 30u);
    for (size_t i = 0; i < titles.size(); ++i)
      conversation(fmt::format("c{:03}", i), titles[i], int64_t(1000 + (i * 7) % 13), i % 5 == 0);
  }
  // The index holds one row per conversation, with its present title.
  void expect_index_matches_table() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_title_search"), count("SELECT COUNT(*) FROM chat_conversations"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_conversations c JOIN chat_title_search s "
                    "ON s.id = c.id AND s.title = c.title"),
              count("SELECT COUNT(*) FROM chat_conversations"));
  }
};

TEST_F(ChatTitleSearch, EveryQueryGivesTheRowsOfThePlainScan) {
  fill_fixture();
  // Renames (one to a title of another script), a rewrite with the same title, deletes.
  conversation("c001", "renamed 猫 title", 5000);
  conversation("c002", "如何给猫洗澡", 5001);
  conversation("c003", "Quarterly report Q3 (renamed)", 5002, true);
  ok("chat_delete_conversation", {{"id", "c004"}});
  ok("chat_delete_conversation", {{"id", "c010"}});
  expect_index_matches_table();

  const auto queries = fixture_lines("queries.txt");
  ASSERT_GT(queries.size(), 30u);
  size_t found = 0;
  for (const std::string& q : queries) {
    for (bool archived : {false, true}) {
      const auto want = scanned(q, archived);
      EXPECT_EQ(searched(q, archived), want) << "search \"" << q << "\" archived " << archived;
      found += want.size();
    }
  }
  EXPECT_GT(found, queries.size());  // the fixture's queries do find titles
  // Pages of a search are the scan's pages.
  for (const char* q : {"report", "猫的", "ésu"})
    EXPECT_EQ(searched(q, false, 2, 1), scanned(q, false, 2, 1)) << q;
}

TEST_F(ChatTitleSearch, SearchesOfThreeCharactersOrMoreReadTheIndex) {
  conversation("a", "关于猫的对话", 1);
  conversation("b", "abc and more", 2);
  {
    // Take one row out of the index behind the store's back: a search that reads the index no
    // longer finds it, one too short for trigrams still scans the titles.
    auto conn = open_library_database(app.data_dir());
    ASSERT_TRUE(conn);
    conn->exec("DELETE FROM chat_title_search WHERE id = 'a'");
    conn->exec("DELETE FROM chat_title_search WHERE id = 'b'");
  }
  EXPECT_EQ(searched("关于猫", false), std::vector<std::string>{});
  EXPECT_EQ(searched("abc", false), std::vector<std::string>{});
  EXPECT_EQ(searched("猫的", false), std::vector<std::string>{"a"});
  EXPECT_EQ(searched("ab", false), std::vector<std::string>{"b"});
  EXPECT_EQ(searched("", false), (std::vector<std::string>{"b", "a"}));
}

TEST_F(ChatTitleSearch, ALibraryFromBeforeTheIndexGainsItWithItsTitles) {
  conversation("a", "关于猫的对话", 1);
  conversation("b", "Weekly REPORT", 2);
  {
    auto conn = open_library_database(app.data_dir());
    ASSERT_TRUE(conn);
    conn->exec(
        "DROP TRIGGER chat_title_search_after_insert; DROP TRIGGER chat_title_search_after_delete; "
        "DROP TRIGGER chat_title_search_after_update; DROP TABLE chat_title_search");
  }
  // The next process opens the file afresh.
  forget_opened_library_databases();
  EXPECT_EQ(searched("report", false), std::vector<std::string>{"b"});
  EXPECT_EQ(searched("猫的对", false), std::vector<std::string>{"a"});
  expect_index_matches_table();
  conversation("c", "another report", 3);
  EXPECT_EQ(searched("report", false), (std::vector<std::string>{"c", "b"}));
}

}  // namespace
}  // namespace quillory
