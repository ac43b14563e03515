// The chat store through its commands, as the chat panel calls them.
#include <gtest/gtest.h>

#include <set>

#include "repositories/library_database.h"
#include "support/time.h"
#include "testing/test_app.h"

namespace quillory {
namespace {

// Writes conversations and messages through the app's commands and compares the JSON that the
// list, count, summary, delete and import commands return. Calls that should succeed go through
// ok(), while tests of a failure use app.call directly to look at the error. Where no command can
// show or cause a state, a test opens the database in app.data_dir() and runs SQL beside the app.
// GoogleTest builds a new fixture, and with it a new app, for each test, and the exact counts rely
// on a store that starts empty. A conversation has to be written before the messages that name it.
class ChatStore : public ::testing::Test {
 protected:
  testing::TestApp app;

  // A failed command is recorded as a test failure but does not stop the test: the caller gets a
  // null Json and goes on, so the first failure reported is the one to read.
  Json ok(const std::string& name, const Json& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text());
    return r ? *r : Json();
  }
  // createdAt is always 1 and the model "m", so tests tell conversations apart by id, title,
  // updated time and archive flag.
  void conversation(const std::string& id, const std::string& title, int64_t updated, bool archived = false) {
    ok("chat_upsert_conversation", {{"conversation", {{"id", id}, {"title", title}, {"model", "m"}, {"createdAt", 1},
                                                      {"updatedAt", updated}, {"archived", archived}}}});
  }
  void message(const std::string& id, const std::string& conv, int64_t at, const std::string& content = "") {
    ok("chat_upsert_message", {{"message", {{"id", id}, {"conversationId", conv}, {"role", "user"},
                                            {"content", content}, {"status", "done"}, {"createdAt", at}}}});
  }
  // Returns the titles in the order the command lists them, so callers can check sorting as well
  // as content.
  std::vector<std::string> titles(const Json& options) {
    std::vector<std::string> out;
    for (const Json& c : ok("chat_list_conversations", {{"options", options}})) out.push_back(c["title"]);
    return out;
  }
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& m : page["messages"]) out.push_back(m["id"]);
    return out;
  }
};

TEST_F(ChatStore, OlderPagesByTimeAndIdLoseNoMessageThatSharesATime) {
  conversation("c", "t", 1);
  // Times as the legacy import makes them: many messages share one millisecond.
  std::vector<std::string> all;
  // Ids m100 to m122 sort as text in the order they are written, and i / 5 puts five on each
  // millisecond from 1000 to 1003 and the last three on 1004. Groups of five against pages of four
  // make page ends fall inside a group.
  for (int i = 0; i < 23; ++i) {
    const std::string id = "m" + std::to_string(100 + i);
    message(id, "c", 1000 + i / 5);
    all.push_back(id);
  }
  std::vector<std::string> seen;
  Json options = {{"conversationId", "c"}, {"limit", 4}};
  // Six pages are enough for 23 messages; the bound of 20 only ends the loop if hasMore never
  // turns false.
  for (int pages = 0; pages < 20; ++pages) {
    Json page = ok("chat_list_messages", {{"options", options}});
    auto got = ids(page);
    // Paging walks back in time but each page runs oldest first, so a page goes in front of what
    // was already seen.
    seen.insert(seen.begin(), got.begin(), got.end());
    if (!page["hasMore"].get<bool>()) break;
    // Both halves of the cursor are needed. The first page is m119 to m122 and its cursor is 1003
    // with m119; a bound on the time alone would skip m115 to m118, which also have 1003.
    options["beforeCreatedAt"] = page["nextBeforeCreatedAt"];
    options["beforeId"] = page["nextBeforeId"];
  }
  EXPECT_EQ(seen, all);
}

TEST_F(ChatStore, APageRunsOldestFirstWithItsCursor) {
  conversation("c", "t", 1);
  // "b" is written before "a" at the same time, so the expected order a, b can only come from the
  // id and not from insertion.
  message("b", "c", 10);
  message("a", "c", 10);
  message("z", "c", 5);
  Json page = ok("chat_list_messages", {{"options", {{"conversationId", "c"}, {"limit", 2}}}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(page["hasMore"].get<bool>());
  // The cursor names the oldest message of the page, here "a" at 10, which is where the next older
  // page ends.
  EXPECT_EQ(page["nextBeforeCreatedAt"], 10);
  EXPECT_EQ(page["nextBeforeId"], "a");
  // Without an id the bound is on the time alone: strictly older.
  page = ok("chat_list_messages", {{"options", {{"conversationId", "c"}, {"beforeCreatedAt", 10}}}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"z"}));
  EXPECT_FALSE(page["hasMore"].get<bool>());
  page = ok("chat_list_messages", {{"options", {{"conversationId", "none"}}}});
  EXPECT_EQ(page, Json::parse(R"({"messages": [], "hasMore": false, "nextBeforeCreatedAt": null, "nextBeforeId": null})"));
}

TEST_F(ChatStore, TitleSearchTakesEveryCharacterLiterally) {
  // Each title is also the id, so the nine stay separate rows. Several are decoys: "5000" would
  // match "50%" if the percent sign were a wildcard, and "axb" would match "a_b" if the underscore
  // were one.
  for (const char* t : {"50% off", "5000", "a_b", "axb", "xABCx", "abc%", "abc\\x", "back\\slash", "c:\\_dir"})
    conversation(t, t, 1);
  struct Case {
    std::string search;
    // A set, because all titles share one updated time and their order is not the point here.
    std::set<std::string> found;
  } cases[] = {
      {"50%", {"50% off"}},
      {"a_b", {"a_b"}},
      {"abc", {"xABCx", "abc%", "abc\\x"}},
      // A backslash is a backslash: "abc\" is no escaped "%".
      {"abc\\", {"abc\\x"}},
      {"k\\s", {"back\\slash"}},
      {"\\_", {"c:\\_dir"}},
      {"  a_b \t", {"a_b"}},
  };
  for (const auto& c : cases) {
    auto got = titles({{"search", c.search}});
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.found) << c.search;
  }
  // Blanks are trimmed away, and an empty search filters nothing, so all nine titles come back.
  EXPECT_EQ(titles({{"search", "   "}}).size(), 9u);
}

TEST_F(ChatStore, ListOrderLimitsAndArchive) {
  conversation("a", "A", 5);
  conversation("b", "B", 7);
  conversation("c", "C", 7);
  conversation("d", "D", 9, true);
  // Newest update first, and equal times by descending id: C and B share 7, so C leads. The
  // archived D is left out unless asked for.
  EXPECT_EQ(titles(Json::object()), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(titles({{"archived", true}}), (std::vector<std::string>{"D"}));
  // A limit of 0 still gives one row, so it does not mean "none" or "no limit".
  EXPECT_EQ(titles({{"limit", 0}}), (std::vector<std::string>{"C"}));
  // A negative offset starts at the first row instead of failing.
  EXPECT_EQ(titles({{"offset", -5}, {"limit", 1000}}).size(), 3u);
  EXPECT_EQ(titles({{"offset", 2}}), (std::vector<std::string>{"A"}));
  // The count takes in the archived conversation, unlike the default list.
  EXPECT_EQ(ok("chat_conversation_count", Json::object()), 4);
}

TEST_F(ChatStore, UpsertsKeepWhatTheFirstInsertFixed) {
  conversation("c", "t", 100);
  // An update may move updatedAt back, here from 100 to 50, but createdAt stays at the 1 of the
  // first insert.
  ok("chat_upsert_conversation", {{"conversation", {{"id", "c"}, {"title", "t2"}, {"model", "m2"}, {"createdAt", 9},
                                                    {"updatedAt", 50}, {"archived", false}}}});
  Json c = ok("chat_list_conversations", {{"options", Json::object()}})[0];
  EXPECT_EQ(c, Json::parse(R"({"id":"c","title":"t2","model":"m2","createdAt":1,"updatedAt":50,"archived":false})"));

  conversation("d", "other", 1);
  message("m", "c", 70, "first");
  // Every field but the id differs from the first write. Only content and status are taken over;
  // the conversation, role and time stay, so the message is still found under "c".
  ok("chat_upsert_message", {{"message", {{"id", "m"}, {"conversationId", "d"}, {"role", "assistant"},
                                          {"content", "second"}, {"status", "failed"}, {"createdAt", 20}}}});
  Json page = ok("chat_list_messages", {{"options", {{"conversationId", "c"}}}});
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["content"], "second");
  EXPECT_EQ(page["messages"][0]["status"], "failed");
  EXPECT_EQ(page["messages"][0]["role"], "user");
  EXPECT_EQ(page["messages"][0]["createdAt"], 70);
  // updated_at moved forward to 70 with the first write and never back.
  EXPECT_EQ(ok("chat_list_conversations", {{"options", Json::object()}})[0]["updatedAt"], 70);
}

TEST_F(ChatStore, DeletingAConversationTakesEverythingThatHangsOnIt) {
  conversation("c", "t", 1);
  message("m", "c", 5);
  ok("chat_upsert_attachment", {{"attachment", {{"id", "a"}, {"messageId", "m"}, {"type", "image"}, {"path", "/p"},
                                                {"createdAt", 1}}}});
  ok("chat_upsert_tool_call", {{"call", {{"id", "t"}, {"messageId", "m"}, {"toolName", "x"}, {"argumentsJson", "{}"},
                                         {"status", "ok"}, {"createdAt", 1}}}});
  ok("chat_upsert_summary", {{"summary", {{"conversationId", "c"}, {"summary", "s"}, {"updatedAt", 3}}}});
  Json page = ok("chat_list_messages", {{"options", {{"conversationId", "c"}}}});
  // Shows that the children exist before the delete; otherwise the zero counts below would prove
  // nothing.
  EXPECT_EQ(page["messages"][0]["attachments"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["toolCalls"].size(), 1u);
  EXPECT_EQ(ok("chat_delete_conversation", {{"id", "c"}}), true);
  // The result tells whether a row was removed, so a repeated delete is false and not an error.
  EXPECT_EQ(ok("chat_delete_conversation", {{"id", "c"}}), false);
  EXPECT_EQ(ok("chat_get_summary", {{"conversationId", "c"}}), nullptr);
  // Rows left without a parent would not show in any list, so the tables are counted directly.
  auto conn = open_library_database(app.data_dir());
  ASSERT_TRUE(conn);
  for (const char* table : {"chat_messages", "chat_attachments", "chat_tool_calls", "chat_summaries"}) {
    auto stmt = conn->cached(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(stmt->executeStep());
    EXPECT_EQ(stmt->getColumn(0).getInt64(), 0) << table;
  }
}

TEST_F(ChatStore, AStoredValueOfTheWrongClassFailsTheWholeList) {
  conversation("c", "t", 1);
  conversation("d", "u", 2);
  {
    auto conn = open_library_database(app.data_dir());
    ASSERT_TRUE(conn);
    conn->exec("UPDATE chat_conversations SET archived = 7 WHERE id = 'c'");
    // X'6D' holds the very byte of "m", so only the storage class, blob instead of text, is wrong.
    // That one row makes the whole list fail rather than being skipped.
    conn->exec("UPDATE chat_conversations SET model = X'6D' WHERE id = 'd'");
  }
  auto r = app.call("chat_list_conversations", {{"options", Json::object()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("expected text"), std::string::npos) << r.error();
  {
    auto conn = open_library_database(app.data_dir());
    conn->exec("UPDATE chat_conversations SET model = 'm' WHERE id = 'd'");
  }
  // Any non-zero archive flag reads as true (though only 0 and 1 are listed by the flag).
  auto conn = open_library_database(app.data_dir());
  auto stmt = conn->cached("UPDATE chat_conversations SET archived = 1 WHERE id = 'c'");
  stmt->exec();
  EXPECT_EQ(titles({{"archived", true}}), (std::vector<std::string>{"t"}));
}

class LegacyImport : public ChatStore {
 protected:
  Json import(const Json& payload) { return ok("chat_migrate_legacy", {{"payload", payload}}); }
  // Runs a query on the database file and gives an array of rows, each an array of columns.
  // Integers stay numbers and any other class is read as text, so expected values can be written
  // as plain JSON.
  Json row(const std::string& sql) {
    auto conn = open_library_database(app.data_dir());
    auto stmt = conn->cached(sql);
    Json out = Json::array();
    while (stmt->executeStep()) {
      Json r = Json::array();
      for (int i = 0; i < stmt->getColumnCount(); ++i) {
        auto col = stmt->getColumn(i);
        if (col.isInteger())
          r.push_back(col.getInt64());
        else
          r.push_back(col.getString());
      }
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(LegacyImport, ReadsEachKeyWithItsFallback) {
  // The clock is read on both sides of the import because a conversation without a usable
  // createdAt gets the current time, which can only be checked as a range.
  const int64_t before = now_ms();
  const Json payload = Json::parse(R"({"conversations": [
    {"id": "  c1 ", "title": "", "model": "gpt", "createdAt": 100, "updatedAt": 200,
     "messages": [{"role": "agent", "content": "hi"}, "text", null, {"role": "user", "timestamp": 7, "id": ""},
                  {"id": "shared"}]},
    {"id": 5}, {"id": ""}, {"id": "   "}, "no object",
    {"id": "c1", "title": "again", "messages": [{"content": "more"}]},
    {"id": "c2", "provider": "prov", "createdAt": 1.5, "messages": [{"id": "shared", "content": "dup"}]},
    {"id": "c3"}
  ], "defaultModel": "  "})");
  // Counts the elements with a usable id, not the rows: c1, c1 again, c2 and c3 make 4, though
  // only three conversations are stored. The number 5, the empty and blank ids and the bare string
  // are passed over.
  EXPECT_EQ(import(payload), 4);
  const int64_t after = now_ms();
  EXPECT_EQ(row("SELECT id, title, model, created_at, updated_at, archived FROM chat_conversations WHERE id = 'c1'"),
            Json::parse(R"([["c1", "", "gpt", 100, 200, 0]])"));
  // A message without a time gets the conversation's createdAt plus its index, so "shared" at
  // index 4 has 104. A missing id is built from the conversation id and the index, while an id
  // given as "" is kept.
  EXPECT_EQ(row("SELECT id, role, content, status, created_at FROM chat_messages WHERE conversation_id = 'c1' "
                "ORDER BY id"),
            Json::parse(R"([["", "user", "", "completed", 7],
                           ["legacy-c1-0", "assistant", "hi", "completed", 100],
                           ["legacy-c1-1", "assistant", "", "completed", 101],
                           ["legacy-c1-2", "assistant", "", "completed", 102],
                           ["shared", "assistant", "", "completed", 104]])"));
  // The second element with id c1 added no row of its own: its message "legacy-c1-0" was taken.
  const Json c2 = row("SELECT model, created_at, updated_at FROM chat_conversations WHERE id = 'c2'")[0];
  // With no model the provider is used, and the blank defaultModel counts as absent. The createdAt
  // of 1.5 is no integer, so it falls back to the clock, and updatedAt follows it.
  EXPECT_EQ(c2[0], "prov");
  EXPECT_GE(c2[1].get<int64_t>(), before);
  EXPECT_LE(c2[1].get<int64_t>(), after);
  EXPECT_EQ(c2[2], c2[1]);
  EXPECT_EQ(row("SELECT title, model FROM chat_conversations WHERE id = 'c3'"), Json::parse(R"([["旧 Agent 对话", "default"]])"));
  // The id "shared" already belongs to c1, so c2's message is dropped without failing the import.
  EXPECT_EQ(row("SELECT COUNT(*) FROM chat_messages WHERE conversation_id = 'c2'"), Json::parse("[[0]]"));
  // Once the store holds a conversation the import does nothing.
  EXPECT_EQ(import(payload), 0);
}

TEST_F(LegacyImport, ADefaultModelNamesEveryConversation) {
  EXPECT_EQ(import(Json::parse(R"({"conversations": [{"id": "a", "model": "x"}, {"id": "b"}], "defaultModel": " m "})")), 2);
  // A defaultModel that is not blank wins even over a conversation's own model "x", and is stored
  // with its spaces.
  EXPECT_EQ(row("SELECT model FROM chat_conversations ORDER BY id"), Json::parse(R"([[" m "], [" m "]])"));
  EXPECT_EQ(import(Json::parse(R"({"conversations": []})")), 0);
}

TEST_F(LegacyImport, AFailedInsertRollsBackTheWholeImport) {
  {
    auto conn = open_library_database(app.data_dir());
    ASSERT_TRUE(conn);
    // The trigger is part of the database's schema, so it also fires for the app's own connection.
    conn->exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON chat_messages WHEN NEW.content = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  }
  auto r = app.call("chat_migrate_legacy",
                    {{"payload", Json::parse(R"({"conversations": [
                        {"id": "first", "messages": [{"content": "fine"}]},
                        {"id": "second", "messages": [{"content": "boom"}]}]})")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "boom refused");
  // "first" and its message come before the refused one, so zero rows show that the import is a
  // single transaction.
  EXPECT_EQ(row("SELECT COUNT(*) FROM chat_conversations"), Json::parse("[[0]]"));
  EXPECT_EQ(row("SELECT COUNT(*) FROM chat_messages"), Json::parse("[[0]]"));
}

}  // namespace
}  // namespace quillory
