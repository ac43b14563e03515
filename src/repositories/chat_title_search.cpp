#include "repositories/chat_title_search.h"

namespace quillory {
namespace {

// The id is stored beside the title: the conversations' rowids are not stable (no INTEGER
// PRIMARY KEY), so the index cannot lean on them. A rename or delete finds its row by id.
constexpr const char* kChatTitleSearchBatch = R"sql(
CREATE VIRTUAL TABLE chat_title_search USING fts5(title, id UNINDEXED, tokenize = 'trigram');
INSERT INTO chat_title_search (title, id) SELECT title, id FROM chat_conversations;
CREATE TRIGGER IF NOT EXISTS chat_title_search_after_insert AFTER INSERT ON chat_conversations BEGIN
  INSERT INTO chat_title_search (title, id) VALUES (new.title, new.id);
END;
CREATE TRIGGER IF NOT EXISTS chat_title_search_after_delete AFTER DELETE ON chat_conversations BEGIN
  DELETE FROM chat_title_search WHERE id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS chat_title_search_after_update AFTER UPDATE OF title, id ON chat_conversations
WHEN old.title IS NOT new.title OR old.id IS NOT new.id BEGIN
  DELETE FROM chat_title_search WHERE id = old.id;
  INSERT INTO chat_title_search (title, id) VALUES (new.title, new.id);
END;
)sql";

Result<bool> table_exists(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    stmt->bind(1, kChatTitleSearchTable);
    stmt->executeStep();
    return stmt->getColumn(0).getInt64() > 0;
  });
}

bool trigram_available(LibraryConnection& conn) {
  // Compile options name FTS5; the trigram tokenizer came later, so ask for it directly.
  auto probe = sqlite_try([&] {
    conn.exec("CREATE VIRTUAL TABLE temp.chat_title_probe USING fts5(t, tokenize = 'trigram')");
    conn.exec("DROP TABLE temp.chat_title_probe");
  });
  return bool(probe);
}

}  // namespace

Status apply_chat_title_search(LibraryConnection& conn) {
  QY_TRY(present, table_exists(conn));
  if (present || !trigram_available(conn)) return {};
  return create_schema_once(conn, kChatTitleSearchTable, kChatTitleSearchBatch);
}

Result<bool> chat_title_search_ready(LibraryConnection& conn) { return table_exists(conn); }

std::optional<std::string> chat_title_match_query(std::string_view text) {
  size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters < 3) return std::nullopt;
  // One phrase: the text's trigrams in a row, that is the text as a substring.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace quillory
