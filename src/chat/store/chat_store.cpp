/*
 * Keeps chats in SQLite through a connection the caller supplies: filtered lists of conversations,
 * cursor pages of messages, upserts keyed by id, and a bulk import into an empty store. Reads go
 * from a fixed SELECT through a row reader that addresses columns by position, so each query and
 * its reader must change together. Those readers throw on an unexpected storage class, and
 * store_try turns that into a failed result; plain writes go through sqlite_try alone. Only the
 * import opens a transaction of its own.
 */
#include "chat/store/chat_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "repositories/chat_title_search.h"
#include "support/text.h"

namespace quillory::chat {
namespace {

// A column read as text or integer takes only that storage class; anything else fails the
// whole read, so a list never comes back with a made-up value.
struct ColumnTypeError : std::exception {
  // Owned here so that the pointer what() returns stays valid as long as the exception does.
  std::string text;
  explicit ColumnTypeError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// The names appear only in error texts; the default branch covers SQLITE_NULL.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Builds a message such as "invalid column type at index 3 (created_at): text, expected integer".
// It never returns, so the readers need no value after calling it.
[[noreturn]] void column_type_error(SQLite::Statement& stmt, int index, const char* expected) {
  throw ColumnTypeError(fmt::format("invalid column type at index {} ({}): {}, expected {}", index,
                                    stmt.getColumnName(index), storage_class_name(stmt.getColumn(index).getType()),
                                    expected));
}

// SQLite types each value rather than each column, and getString would quietly turn an integer 5
// into "5". The type is therefore tested first, before any conversion can take place.
std::string text_column(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() != SQLITE_TEXT) column_type_error(stmt, index, "text");
  return col.getString();
}

// NULL becomes an empty optional and stays distinct from an empty string, which comes back as a
// present value.
std::optional<std::string> nullable_text_column(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() == SQLITE_NULL) return std::nullopt;
  if (col.getType() != SQLITE_TEXT) column_type_error(stmt, index, "text");
  return col.getString();
}

// A REAL such as 1.5 is refused here, where getInt64 alone would cut it to 1.
int64_t integer_column(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() != SQLITE_INTEGER) column_type_error(stmt, index, "integer");
  return col.getInt64();
}

std::optional<int64_t> nullable_integer_column(SQLite::Statement& stmt, int index) {
  auto col = stmt.getColumn(index);
  if (col.getType() == SQLITE_NULL) return std::nullopt;
  if (col.getType() != SQLITE_INTEGER) column_type_error(stmt, index, "integer");
  return col.getInt64();
}

// Binds an explicit NULL for an absent value. SQLite keeps bindings across a reset, so the
// parameter is set on both branches rather than left as it was.
template <class T>
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<T>& v) {
  if (v)
    stmt.bind(index, *v);
  else
    stmt.bind(index);
}

// sqlite_try, with the readers' own type error passed on as its text.
template <class F>
auto store_try(F&& fn) {
  // The catch sits inside the callback given to sqlite_try, so a type error arrives there as an
  // ordinary returned failure with its own text. For that, the callback's return type must be
  // constructible from fail(...), which is why the callers return a Result themselves.
  return sqlite_try([&]() -> decltype(auto) {
    try {
      return fn();
    } catch (const ColumnTypeError& e) {
      using R = std::invoke_result_t<F&>;
      if constexpr (std::is_void_v<R>) {
        // A void callback has no return value that could carry the text, so the exception travels
        // on to sqlite_try.
        throw;
      } else {
        return R(fail(e.text));
      }
    }
  });
}

// Positions 0 to 5 follow the column list shared by kListConversations and kSearchConversations;
// reordering either one alone would put values in the wrong fields or fail the type check.
ChatConversationRecord read_chat_conversation_row(SQLite::Statement& s) {
  ChatConversationRecord r;
  r.id = text_column(s, 0);
  r.title = text_column(s, 1);
  r.model = text_column(s, 2);
  r.created_at = integer_column(s, 3);
  r.updated_at = integer_column(s, 4);
  // Any non-zero integer reads as archived, though the writes here store only 0 or 1.
  r.archived = integer_column(s, 5) != 0;
  return r;
}

// Leaves attachments and tool_calls empty; list_messages fills them with separate queries.
ChatMessageRecord read_chat_message_row(SQLite::Statement& s) {
  ChatMessageRecord r;
  r.id = text_column(s, 0);
  r.conversation_id = text_column(s, 1);
  r.role = text_column(s, 2);
  r.content = text_column(s, 3);
  r.status = text_column(s, 4);
  r.created_at = integer_column(s, 5);
  return r;
}

// Follows the column order of kAttachmentsOfMessage. Only the thumbnail path, MIME type and
// metadata may be NULL; a NULL elsewhere fails the read.
ChatAttachmentRecord read_chat_attachment_row(SQLite::Statement& s) {
  ChatAttachmentRecord r;
  r.id = text_column(s, 0);
  r.message_id = text_column(s, 1);
  r.type = text_column(s, 2);
  r.path = text_column(s, 3);
  r.thumbnail_path = nullable_text_column(s, 4);
  r.mime_type = nullable_text_column(s, 5);
  r.metadata_json = nullable_text_column(s, 6);
  r.created_at = integer_column(s, 7);
  return r;
}

// Follows the column order of kToolCallsOfMessage. A call without a result or completion time is
// valid and reads as empty optionals.
ChatToolCallRecord read_chat_tool_call_row(SQLite::Statement& s) {
  ChatToolCallRecord r;
  r.id = text_column(s, 0);
  r.message_id = text_column(s, 1);
  r.tool_name = text_column(s, 2);
  r.arguments_json = text_column(s, 3);
  r.result_json = nullable_text_column(s, 4);
  r.status = text_column(s, 5);
  r.created_at = integer_column(s, 6);
  r.completed_at = nullable_integer_column(s, 7);
  return r;
}

// ?2 is the trimmed search text and ?3 its LIKE pattern; an empty ?2 switches the title filter
// off. The id breaks ties between equal update times, so that LIMIT and OFFSET cut a fully defined
// order.
constexpr const char* kListConversations =
    "SELECT id, title, model, created_at, updated_at, archived FROM chat_conversations "
    "WHERE archived = ?1 AND (?2 = '' OR title LIKE ?3 ESCAPE '\\') "
    "ORDER BY updated_at DESC, id DESC LIMIT ?4 OFFSET ?5";

// The same rows through the titles' trigram index: it gives the candidates, the LIKE decides.
constexpr const char* kSearchConversations =
    "SELECT c.id, c.title, c.model, c.created_at, c.updated_at, c.archived "
    "FROM chat_title_search s CROSS JOIN chat_conversations c ON c.id = s.id "
    "WHERE s.chat_title_search MATCH ?6 AND c.archived = ?1 AND (?2 = '' OR c.title LIKE ?3 ESCAPE '\\') "
    "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?4 OFFSET ?5";

// Sorts newest first so that LIMIT keeps the messages nearest to the cursor; list_messages turns
// the page round afterwards.
constexpr const char* kMessagesBeforeTime =
    "SELECT id, conversation_id, role, content, status, created_at FROM chat_messages "
    "WHERE conversation_id = ?1 AND created_at < ?2 ORDER BY created_at DESC, id DESC LIMIT ?3";

// The composite cursor: strictly older than (time, id) in the page order.
constexpr const char* kMessagesBeforeTimeAndId =
    "SELECT id, conversation_id, role, content, status, created_at FROM chat_messages "
    "WHERE conversation_id = ?1 AND (created_at, id) < (?2, ?4) ORDER BY created_at DESC, id DESC LIMIT ?3";

constexpr const char* kAttachmentsOfMessage =
    "SELECT id, message_id, type, path, thumbnail_path, mime_type, metadata_json, created_at "
    "FROM chat_attachments WHERE message_id = ?1 ORDER BY created_at ASC";

constexpr const char* kToolCallsOfMessage =
    "SELECT id, message_id, tool_name, arguments_json, result_json, status, created_at, completed_at "
    "FROM chat_tool_calls WHERE message_id = ?1 ORDER BY created_at ASC";

// Absent, empty and whitespace-only values all count as blank.
bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

// An integer of the signed 64-bit range, as the legacy records hold times.
std::optional<int64_t> legacy_i64(const Json& obj, std::string_view key) {
  // Expects an object: the callers test is_object before they get here.
  const Json* v = json::find(obj, key);
  if (!v) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // A value above 9223372036854775807 would turn negative in the cast; it counts as absent
    // instead.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  // Fractional numbers, strings and null also count as absent, which lets the caller apply its
  // fallback time.
  return std::nullopt;
}

std::optional<std::string> legacy_text(const Json& obj, std::string_view key) {
  // Tested here because entries of a legacy message list may be of any JSON type; for a non-object
  // every field reads as absent.
  if (!obj.is_object()) return std::nullopt;
  const Json* v = json::find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// For example, 50%_a becomes %50\%\_a%, and empty text gives %%. The backslash must match the
// ESCAPE clause of the queries. Going byte by byte is fine for UTF-8, whose multi-byte sequences
// contain no ASCII bytes.
std::string title_search_pattern(std::string_view trimmed) {
  std::string out = "%";
  for (char c : trimmed) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

Result<std::vector<ChatConversationRecord>> list_conversations(LibraryConnection& conn,
                                                              const ChatConversationListOptions& options) {
  const std::string search(trim_unicode(options.search));
  // A missing limit becomes 80, 0 or -5 becomes 1, and 1000 becomes 200. The lower bound matters
  // because SQLite reads a negative LIMIT as no limit at all.
  const int64_t limit = std::clamp<int64_t>(options.limit.value_or(kDefaultConversationLimit), 1, kMaxConversationLimit);
  const int64_t offset = std::max<int64_t>(options.offset.value_or(0), 0);
  // The index is used only if the text yields a match query and the index is ready. Otherwise the
  // plain scan answers, with the same LIKE test deciding the rows.
  std::optional<std::string> match = chat_title_match_query(search);
  if (match) {
    QY_TRY(ready, chat_title_search_ready(conn));
    if (!ready) match.reset();
  }
  return store_try([&] {
    // In the search query CROSS JOIN makes SQLite take the index table as the outer loop, so the
    // conversations are looked up by candidate id.
    auto stmt = conn.cached(match ? kSearchConversations : kListConversations);
    stmt->bind(1, options.archived ? 1 : 0);
    stmt->bind(2, search);
    stmt->bind(3, title_search_pattern(search));
    stmt->bind(4, limit);
    stmt->bind(5, offset);
    // Only the search query has a sixth parameter; binding it on the plain one would be a range
    // error.
    if (match) stmt->bind(6, *match);
    std::vector<ChatConversationRecord> out;
    while (stmt->executeStep()) out.push_back(read_chat_conversation_row(*stmt));
    // Wrapped explicitly so that the callback's type is a Result, which store_try needs to return
    // a column type error.
    return Result<std::vector<ChatConversationRecord>>(std::move(out));
  });
}

// Counts archived conversations as well. COUNT(*) without GROUP BY yields exactly one row even for
// an empty table, so the step's result needs no test.
Result<int64_t> count_chat_conversations(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached("SELECT COUNT(*) FROM chat_conversations");
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

// On a known id created_at is left out of the update: a row created at 100 and sent again with 200
// keeps 100. The conflict clause changes the row in place, whereas a REPLACE would delete and
// reinsert the row that messages refer to.
Status upsert_conversation(LibraryConnection& conn, const ChatConversationRecord& r) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO chat_conversations (id, title, model, created_at, updated_at, archived) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
        "model = excluded.model, updated_at = excluded.updated_at, archived = excluded.archived");
    stmt->bind(1, r.id);
    stmt->bind(2, r.title);
    stmt->bind(3, r.model);
    stmt->bind(4, r.created_at);
    stmt->bind(5, r.updated_at);
    stmt->bind(6, r.archived ? 1 : 0);
    stmt->exec();
  });
}

// An unknown id is not an error: no row changes and the result is false.
Result<bool> delete_conversation(LibraryConnection& conn, const std::string& id) {
  return sqlite_try([&] {
    auto stmt = conn.cached("DELETE FROM chat_conversations WHERE id = ?1");
    stmt->bind(1, id);
    return stmt->exec() > 0;
  });
}

Result<ChatMessagePage> list_messages(LibraryConnection& conn, const ChatMessageListOptions& options) {
  const int64_t limit = std::clamp<int64_t>(options.limit.value_or(kDefaultMessageLimit), 1, kMaxMessageLimit);
  // Without a given time the bound is the largest 64-bit value, so the first page starts from the
  // newest messages.
  const int64_t before = options.before_created_at.value_or(std::numeric_limits<int64_t>::max());
  return store_try([&]() -> Result<ChatMessagePage> {
    ChatMessagePage page;
    {
      // With a cursor of (100, "m5"), the composite query takes (100, "m4") and (99, "z") but not
      // (100, "m6"); the time-only query takes nothing at 100. Both share parameters 1 to 3, and
      // only the composite one has a fourth.
      auto stmt = conn.cached(options.before_id ? kMessagesBeforeTimeAndId : kMessagesBeforeTime);
      stmt->bind(1, options.conversation_id);
      stmt->bind(2, before);
      // One row more than asked for shows whether an older page exists, without a count query: a
      // limit of 50 fetches up to 51.
      stmt->bind(3, limit + 1);
      if (options.before_id) stmt->bind(4, *options.before_id);
      while (stmt->executeStep()) page.messages.push_back(read_chat_message_row(*stmt));
    }
    // Must come before the reversal: while the order is newest first, the surplus row is the last
    // one and the oldest.
    if (static_cast<int64_t>(page.messages.size()) > limit) {
      page.has_more = true;
      page.messages.resize(static_cast<size_t>(limit));
    }
    // Two queries per message, run after the trim so that the surplus row costs none. At the
    // largest page of 100 messages this makes 200 queries.
    for (auto& m : page.messages) {
      {
        auto stmt = conn.cached(kAttachmentsOfMessage);
        stmt->bind(1, m.id);
        while (stmt->executeStep()) m.attachments.push_back(read_chat_attachment_row(*stmt));
      }
      auto stmt = conn.cached(kToolCallsOfMessage);
      stmt->bind(1, m.id);
      while (stmt->executeStep()) m.tool_calls.push_back(read_chat_tool_call_row(*stmt));
    }
    // Callers receive the page oldest first, so its first message is the one the next cursor comes
    // from.
    std::reverse(page.messages.begin(), page.messages.end());
    return page;
  });
}

// For a known id only content and status change; role, conversation and creation time stay as
// first stored. The record's attachments and tool calls are not written here, as they have their
// own upserts.
Status upsert_message(LibraryConnection& conn, const ChatMessageRecord& r) {
  QY_CHECK(sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO chat_messages (id, conversation_id, role, content, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET content = excluded.content, "
        "status = excluded.status");
    stmt->bind(1, r.id);
    stmt->bind(2, r.conversation_id);
    stmt->bind(3, r.role);
    stmt->bind(4, r.content);
    stmt->bind(5, r.status);
    stmt->bind(6, r.created_at);
    stmt->exec();
  }));
  return sqlite_try([&] {
    // The two-argument MAX keeps the conversation's time from moving back: at 500, a message from
    // 300 leaves 500, and one from 700 makes it 700.
    auto stmt = conn.cached("UPDATE chat_conversations SET updated_at = MAX(updated_at, ?2) WHERE id = ?1");
    stmt->bind(1, r.conversation_id);
    stmt->bind(2, r.created_at);
    stmt->exec();
  });
}

// For a known id the owning message, type and creation time stay. The path and the three optional
// fields are replaced, so an absent one clears the stored value to NULL.
Status upsert_attachment(LibraryConnection& conn, const ChatAttachmentRecord& r) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO chat_attachments (id, message_id, type, path, thumbnail_path, mime_type, metadata_json, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET path = excluded.path, "
        "thumbnail_path = excluded.thumbnail_path, mime_type = excluded.mime_type, "
        "metadata_json = excluded.metadata_json");
    stmt->bind(1, r.id);
    stmt->bind(2, r.message_id);
    stmt->bind(3, r.type);
    stmt->bind(4, r.path);
    bind_optional(*stmt, 5, r.thumbnail_path);
    bind_optional(*stmt, 6, r.mime_type);
    bind_optional(*stmt, 7, r.metadata_json);
    stmt->bind(8, r.created_at);
    stmt->exec();
  });
}

// A call can be stored before it finishes and sent again under the same id with its result, status
// and completion time. Tool name, owning message and creation time keep their first values, while
// an absent result or completion time overwrites a stored one with NULL.
Status upsert_tool_call(LibraryConnection& conn, const ChatToolCallRecord& r) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO chat_tool_calls (id, message_id, tool_name, arguments_json, result_json, status, created_at, "
        "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
        "arguments_json = excluded.arguments_json, result_json = excluded.result_json, status = excluded.status, "
        "completed_at = excluded.completed_at");
    stmt->bind(1, r.id);
    stmt->bind(2, r.message_id);
    stmt->bind(3, r.tool_name);
    stmt->bind(4, r.arguments_json);
    bind_optional(*stmt, 5, r.result_json);
    stmt->bind(6, r.status);
    stmt->bind(7, r.created_at);
    bind_optional(*stmt, 8, r.completed_at);
    stmt->exec();
  });
}

// Separates a failed read from a conversation without a summary, which is a success holding an
// empty optional. One step is enough: the conflict target of upsert_summary requires
// conversation_id to be unique.
Result<std::optional<ChatSummaryRecord>> get_summary(LibraryConnection& conn, const std::string& conversation_id) {
  return store_try([&]() -> Result<std::optional<ChatSummaryRecord>> {
    auto stmt = conn.cached(
        "SELECT conversation_id, summary, through_message_id, updated_at FROM chat_summaries "
        "WHERE conversation_id = ?1");
    stmt->bind(1, conversation_id);
    if (!stmt->executeStep()) return std::optional<ChatSummaryRecord>{};
    ChatSummaryRecord r;
    r.conversation_id = text_column(*stmt, 0);
    r.summary = text_column(*stmt, 1);
    r.through_message_id = nullable_text_column(*stmt, 2);
    r.updated_at = integer_column(*stmt, 3);
    return std::optional<ChatSummaryRecord>(std::move(r));
  });
}

// Keeps one summary per conversation and replaces all its other fields. Here updated_at is taken
// as given, so unlike a conversation's time after a new message it may move back.
Status upsert_summary(LibraryConnection& conn, const ChatSummaryRecord& r) {
  return sqlite_try([&] {
    auto stmt = conn.cached(
        "INSERT INTO chat_summaries (conversation_id, summary, through_message_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(conversation_id) DO UPDATE SET summary = excluded.summary, "
        "through_message_id = excluded.through_message_id, updated_at = excluded.updated_at");
    stmt->bind(1, r.conversation_id);
    stmt->bind(2, r.summary);
    bind_optional(*stmt, 3, r.through_message_id);
    stmt->bind(4, r.updated_at);
    stmt->exec();
  });
}

// Reads leniently but writes all or nothing: unusable entries are skipped and missing fields get
// defaults, while a database error undoes the whole import.
Result<int64_t> migrate_legacy_conversations(LibraryConnection& conn, const Json& conversations,
                                             const std::optional<std::string>& default_model,
                                             int64_t (*now_ms)()) {
  QY_TRY(existing, count_chat_conversations(conn));
  if (existing > 0) return int64_t{0};
  // SQLite refuses a BEGIN inside an open transaction, so the caller must not hold one on this
  // connection.
  QY_CHECK(sqlite_try([&] { conn.exec("BEGIN"); }));
  auto rollback = [&] {
    // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail, hence
    // the autocommit test. The outcome is dropped so that the first error is the one reported.
    if (!sqlite3_get_autocommit(conn.handle())) (void)sqlite_try([&] { conn.exec("ROLLBACK"); });
  };
  const bool use_default_model = !blank(default_model);
  auto imported = sqlite_try([&] {
    int64_t count = 0;
    for (const Json& item : conversations) {
      if (!item.is_object()) continue;
      auto raw_id = legacy_text(item, "id");
      if (!raw_id) continue;
      // The trimmed form is both stored and used for the messages' conversation_id, so the two
      // agree: " a1 " becomes "a1".
      const std::string id(trim_unicode(*raw_id));
      if (id.empty()) continue;
      // The default covers a missing or non-text title; an empty string is kept.
      const std::string title = legacy_text(item, "title").value_or("旧 Agent 对话");
      std::string model;
      // The order of choice is the caller's default model, the entry's model, its provider, then
      // "default".
      if (use_default_model) {
        model = *default_model;
      } else if (auto m = legacy_text(item, "model")) {
        model = *m;
      } else {
        model = legacy_text(item, "provider").value_or("default");
      }
      const auto given_created = legacy_i64(item, "createdAt");
      // Written as a conditional so that the clock is read only when the time is missing; value_or
      // would call now_ms every time.
      const int64_t created_at = given_created ? *given_created : now_ms();
      const int64_t updated_at = legacy_i64(item, "updatedAt").value_or(created_at);
      {
        // If an id occurs twice in the payload, the first entry's row stays, and the messages of
        // the later entry still join that conversation.
        auto stmt = conn.cached(
            "INSERT OR IGNORE INTO chat_conversations (id, title, model, created_at, updated_at, archived) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 0)");
        stmt->bind(1, id);
        stmt->bind(2, title);
        stmt->bind(3, model);
        stmt->bind(4, created_at);
        stmt->bind(5, updated_at);
        stmt->exec();
      }
      const Json* messages = json::find(item, "messages");
      // A missing or non-array list is passed over, and the conversation is still imported without
      // messages.
      if (messages && messages->is_array()) {
        int64_t i = 0;
        for (const Json& m : *messages) {
          // The position makes the generated id unique within the conversation, such as
          // legacy-a1-0 for the first message of a1. Entries that are not objects also get a row,
          // filled with the defaults below.
          const std::string message_id = legacy_text(m, "id").value_or(fmt::format("legacy-{}-{}", id, i));
          std::string role = legacy_text(m, "role").value_or("assistant");
          if (role == "agent") role = "assistant";
          const std::string content = legacy_text(m, "content").value_or("");
          const std::string status = legacy_text(m, "status").value_or("completed");
          // Wraps like the 64-bit sum it is rather than overflowing.
          const int64_t fallback_time = static_cast<int64_t>(static_cast<uint64_t>(created_at) + static_cast<uint64_t>(i));
          // Messages without a time follow their position: with a creation time of 1000 the third
          // gets 1002, so sorting by time keeps their order.
          const int64_t time = m.is_object() ? legacy_i64(m, "timestamp").value_or(fallback_time) : fallback_time;
          // Message ids are unique across the whole table, so one already imported, even under
          // another conversation, keeps its first row.
          auto stmt = conn.cached(
              "INSERT OR IGNORE INTO chat_messages (id, conversation_id, role, content, status, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
          stmt->bind(1, message_id);
          stmt->bind(2, id);
          stmt->bind(3, role);
          stmt->bind(4, content);
          stmt->bind(5, status);
          stmt->bind(6, time);
          stmt->exec();
          ++i;
        }
      }
      // Counts the entries with a usable id; skipped ones do not add to the result.
      ++count;
    }
    return count;
  });
  if (!imported) {
    rollback();
    return imported;
  }
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
  // rolled back before the error is returned.
  auto committed = sqlite_try([&] { conn.exec("COMMIT"); });
  if (!committed) {
    rollback();
    return fail(std::move(committed).error());
  }
  return imported;
}

}  // namespace quillory::chat
