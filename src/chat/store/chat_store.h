#pragma once
// The chat store's operations on one open library connection: conversations, messages, their
// attachments and tool calls, the rolling summary and the one-time import of older
// conversations. Values are stored as given; the tables' foreign keys keep the tree whole.
#include <cstdint>
#include <optional>
#include <vector>

#include "chat/store/chat_records.h"
#include "repositories/library_connection.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::chat {

inline constexpr int64_t kDefaultConversationLimit = 80;
inline constexpr int64_t kMaxConversationLimit = 200;
inline constexpr int64_t kDefaultMessageLimit = 50;
inline constexpr int64_t kMaxMessageLimit = 100;

// The LIKE pattern of a title search: "%", "_" and the escape character "\" itself are
// escaped, so every character of the text stands for itself; "%" on both sides.
std::string title_search_pattern(std::string_view trimmed);

Result<std::vector<ChatConversationRecord>> list_conversations(LibraryConnection& conn,
                                                              const ChatConversationListOptions& options);
Result<int64_t> count_chat_conversations(LibraryConnection& conn);
Status upsert_conversation(LibraryConnection& conn, const ChatConversationRecord& record);
Result<bool> delete_conversation(LibraryConnection& conn, const std::string& id);
Result<ChatMessagePage> list_messages(LibraryConnection& conn, const ChatMessageListOptions& options);
Status upsert_message(LibraryConnection& conn, const ChatMessageRecord& record);
Status upsert_attachment(LibraryConnection& conn, const ChatAttachmentRecord& record);
Status upsert_tool_call(LibraryConnection& conn, const ChatToolCallRecord& record);
Result<std::optional<ChatSummaryRecord>> get_summary(LibraryConnection& conn, const std::string& conversation_id);
Status upsert_summary(LibraryConnection& conn, const ChatSummaryRecord& record);

// Imports the older conversations into an empty store in one transaction; 0 without touching
// anything when the store already holds a conversation. `conversations` is the payload's array,
// read leniently key by key; `default_model` (when not blank) is every conversation's model.
// `now_ms` gives the time of a conversation without a created time.
Result<int64_t> migrate_legacy_conversations(LibraryConnection& conn, const Json& conversations,
                                             const std::optional<std::string>& default_model,
                                             int64_t (*now_ms)());

}  // namespace quillory::chat
