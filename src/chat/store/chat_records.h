#pragma once
// The records of the chat store as the pages send and read them: strict decoding of the
// argument records (required keys, 64-bit integers, lists that must be arrays) and their JSON
// form, every key written in declaration order, null for an absent optional value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::chat {

struct ChatConversationRecord {
  std::string id;
  std::string title;
  std::string model;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool archived = false;
};

struct ChatAttachmentRecord {
  std::string id;
  std::string message_id;
  std::string type;
  std::string path;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> mime_type;
  std::optional<std::string> metadata_json;
  int64_t created_at = 0;
};

struct ChatToolCallRecord {
  std::string id;
  std::string message_id;
  std::string tool_name;
  std::string arguments_json;
  std::optional<std::string> result_json;
  std::string status;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;
};

struct ChatMessageRecord {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::string status;
  int64_t created_at = 0;
  std::vector<ChatAttachmentRecord> attachments;
  std::vector<ChatToolCallRecord> tool_calls;
};

struct ChatSummaryRecord {
  std::string conversation_id;
  std::string summary;
  std::optional<std::string> through_message_id;
  int64_t updated_at = 0;
};

struct ChatConversationListOptions {
  bool archived = false;
  std::string search;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// The cursor of an older page is the (createdAt, id) of the oldest message of the page before:
// messages that share a time at a page boundary are then neither lost nor repeated. Without
// `before_id` the bound is on the time alone.
struct ChatMessageListOptions {
  std::string conversation_id;
  std::optional<int64_t> limit;
  std::optional<int64_t> before_created_at;
  std::optional<std::string> before_id;
};

struct ChatMessagePage {
  std::vector<ChatMessageRecord> messages;
  bool has_more = false;
};

Result<ChatConversationRecord> decode_conversation(const Json& v);
Result<ChatMessageRecord> decode_message(const Json& v);
Result<ChatAttachmentRecord> decode_attachment(const Json& v);
Result<ChatToolCallRecord> decode_tool_call(const Json& v);
Result<ChatSummaryRecord> decode_summary(const Json& v);
Result<ChatConversationListOptions> decode_conversation_list_options(const Json& v);
Result<ChatMessageListOptions> decode_message_list_options(const Json& v);

Json to_json(const ChatConversationRecord& r);
Json to_json(const ChatMessageRecord& r);
Json to_json(const ChatAttachmentRecord& r);
Json to_json(const ChatToolCallRecord& r);
Json to_json(const ChatSummaryRecord& r);
// {messages, hasMore, nextBeforeCreatedAt, nextBeforeId}: the last two from the oldest message,
// null for an empty page.
Json to_json(const ChatMessagePage& page);

}  // namespace quillory::chat
