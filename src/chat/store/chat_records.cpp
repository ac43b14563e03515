/*
 * Converts chat records between JSON and C++ structs. Each decoder first checks that it was given
 * an object, then reads its keys one by one and returns the first error, so a caller gets a full
 * record or none. Messages carry their attachments and tool calls as nested lists, decoded and
 * encoded by the functions for those records. The to_json overloads write the same camelCase keys
 * the record decoders read, so a key must be changed on both sides. The list options are only
 * decoded and the message page is only encoded.
 */
#include "chat/store/chat_records.h"

#include <utility>

namespace quillory::chat {
namespace {

using json::field;
using json::optional_field;

// Returns a reference to the caller's value, not a copy, so that value must outlive the result.
// The record name is used only in the error text.
Result<std::reference_wrapper<const Json>> object_of(const Json& v, std::string_view record) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct " + std::string(record)));
  return std::cref(v);
}

// A list key that may be absent (an empty list) but, when present, must be an array: null is
// refused like any other non-array.
template <class T, class F>
Result<std::vector<T>> optional_list(const Json& obj, std::string_view key, F&& decode) {
  std::vector<T> out;
  const Json* v = json::find(obj, key);
  if (!v) return out;
  if (!v->is_array()) return fail(json::invalid_type(*v, "a sequence"));
  out.reserve(v->size());
  for (const Json& item : *v) {
    auto r = decode(item);
    // The first bad element ends the whole list with its own error; elements decoded before it are
    // discarded with the local vector.
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// An unset value is written as an explicit null, so the key stays present in the output.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json nullable(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Sets the pattern for the decoders below: values are read into locals first, and the record is
// filled only once all of them have succeeded. All six keys are required here.
Result<ChatConversationRecord> decode_conversation(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatConversationRecord"));
  const Json& o = obj.get();
  ChatConversationRecord r;
  QY_TRY(id, field<std::string>(o, "id", json::to_string));
  QY_TRY(title, field<std::string>(o, "title", json::to_string));
  QY_TRY(model, field<std::string>(o, "model", json::to_string));
  QY_TRY(created_at, field<int64_t>(o, "createdAt", json::to_i64));
  QY_TRY(updated_at, field<int64_t>(o, "updatedAt", json::to_i64));
  QY_TRY(archived, field<bool>(o, "archived", json::to_bool));
  r.id = std::move(id);
  r.title = std::move(title);
  r.model = std::move(model);
  r.created_at = created_at;
  r.updated_at = updated_at;
  r.archived = archived;
  return r;
}

// thumbnailPath, mimeType and metadataJson may be missing; the other keys are required. The type
// is accepted as any string, without a check against known kinds.
Result<ChatAttachmentRecord> decode_attachment(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatAttachmentRecord"));
  const Json& o = obj.get();
  ChatAttachmentRecord r;
  QY_TRY(id, field<std::string>(o, "id", json::to_string));
  QY_TRY(message_id, field<std::string>(o, "messageId", json::to_string));
  QY_TRY(type, field<std::string>(o, "type", json::to_string));
  QY_TRY(path, field<std::string>(o, "path", json::to_string));
  QY_TRY(thumbnail_path, optional_field<std::string>(o, "thumbnailPath", json::to_string));
  QY_TRY(mime_type, optional_field<std::string>(o, "mimeType", json::to_string));
  // Kept as the text it arrives as. It is not parsed here, so malformed JSON inside the string
  // does not cause an error.
  QY_TRY(metadata_json, optional_field<std::string>(o, "metadataJson", json::to_string));
  QY_TRY(created_at, field<int64_t>(o, "createdAt", json::to_i64));
  r.id = std::move(id);
  r.message_id = std::move(message_id);
  r.type = std::move(type);
  r.path = std::move(path);
  r.thumbnail_path = std::move(thumbnail_path);
  r.mime_type = std::move(mime_type);
  r.metadata_json = std::move(metadata_json);
  r.created_at = created_at;
  return r;
}

// Arguments and result are JSON carried inside strings and pass through unparsed. resultJson and
// completedAt are optional, so a call that has not finished can be represented; nothing here ties
// them to the status.
Result<ChatToolCallRecord> decode_tool_call(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatToolCallRecord"));
  const Json& o = obj.get();
  ChatToolCallRecord r;
  QY_TRY(id, field<std::string>(o, "id", json::to_string));
  QY_TRY(message_id, field<std::string>(o, "messageId", json::to_string));
  QY_TRY(tool_name, field<std::string>(o, "toolName", json::to_string));
  QY_TRY(arguments_json, field<std::string>(o, "argumentsJson", json::to_string));
  QY_TRY(result_json, optional_field<std::string>(o, "resultJson", json::to_string));
  QY_TRY(status, field<std::string>(o, "status", json::to_string));
  QY_TRY(created_at, field<int64_t>(o, "createdAt", json::to_i64));
  QY_TRY(completed_at, optional_field<int64_t>(o, "completedAt", json::to_i64));
  r.id = std::move(id);
  r.message_id = std::move(message_id);
  r.tool_name = std::move(tool_name);
  r.arguments_json = std::move(arguments_json);
  r.result_json = std::move(result_json);
  r.status = std::move(status);
  r.created_at = created_at;
  r.completed_at = completed_at;
  return r;
}

// Decodes the message together with its children, so one malformed attachment or tool call rejects
// the entire message. Role and status are taken as any string.
Result<ChatMessageRecord> decode_message(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatMessageRecord"));
  const Json& o = obj.get();
  ChatMessageRecord r;
  QY_TRY(id, field<std::string>(o, "id", json::to_string));
  QY_TRY(conversation_id, field<std::string>(o, "conversationId", json::to_string));
  QY_TRY(role, field<std::string>(o, "role", json::to_string));
  QY_TRY(content, field<std::string>(o, "content", json::to_string));
  QY_TRY(status, field<std::string>(o, "status", json::to_string));
  QY_TRY(created_at, field<int64_t>(o, "createdAt", json::to_i64));
  // A missing key gives an empty list, so a message without children decodes the same way whether
  // the key is left out or holds an empty array.
  QY_TRY(attachments, optional_list<ChatAttachmentRecord>(o, "attachments", decode_attachment));
  QY_TRY(tool_calls, optional_list<ChatToolCallRecord>(o, "toolCalls", decode_tool_call));
  r.id = std::move(id);
  r.conversation_id = std::move(conversation_id);
  r.role = std::move(role);
  r.content = std::move(content);
  r.status = std::move(status);
  r.created_at = created_at;
  r.attachments = std::move(attachments);
  r.tool_calls = std::move(tool_calls);
  return r;
}

// A summary has no id of its own and is tied to its conversation by conversationId.
// throughMessageId may be missing, which stays distinct from an empty string.
Result<ChatSummaryRecord> decode_summary(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatSummaryRecord"));
  const Json& o = obj.get();
  ChatSummaryRecord r;
  QY_TRY(conversation_id, field<std::string>(o, "conversationId", json::to_string));
  QY_TRY(summary, field<std::string>(o, "summary", json::to_string));
  QY_TRY(through_message_id, optional_field<std::string>(o, "throughMessageId", json::to_string));
  QY_TRY(updated_at, field<int64_t>(o, "updatedAt", json::to_i64));
  r.conversation_id = std::move(conversation_id);
  r.summary = std::move(summary);
  r.through_message_id = std::move(through_message_id);
  r.updated_at = updated_at;
  return r;
}

// All keys are optional, so an empty object is valid, but a value that isn't an object is still
// refused.
Result<ChatConversationListOptions> decode_conversation_list_options(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatConversationListOptions"));
  const Json& o = obj.get();
  ChatConversationListOptions r;
  QY_TRY(archived, optional_field<bool>(o, "archived", json::to_bool));
  QY_TRY(search, optional_field<std::string>(o, "search", json::to_string));
  QY_TRY(limit, optional_field<int64_t>(o, "limit", json::to_i64));
  QY_TRY(offset, optional_field<int64_t>(o, "offset", json::to_i64));
  // A missing archived means false and a missing search means an empty string, so callers can't
  // tell these from values given explicitly. Limit and offset stay optional, which leaves their
  // defaults to the caller; no range is checked here.
  r.archived = archived.value_or(false);
  r.search = search.value_or("");
  r.limit = limit;
  r.offset = offset;
  return r;
}

// Only the conversation is required. The two cursor values correspond to nextBeforeCreatedAt and
// nextBeforeId in an encoded page. They are read independently, so one can arrive without the
// other.
Result<ChatMessageListOptions> decode_message_list_options(const Json& v) {
  QY_TRY(obj, object_of(v, "ChatMessageListOptions"));
  const Json& o = obj.get();
  ChatMessageListOptions r;
  QY_TRY(conversation_id, field<std::string>(o, "conversationId", json::to_string));
  QY_TRY(limit, optional_field<int64_t>(o, "limit", json::to_i64));
  QY_TRY(before_created_at, optional_field<int64_t>(o, "beforeCreatedAt", json::to_i64));
  QY_TRY(before_id, optional_field<std::string>(o, "beforeId", json::to_string));
  r.conversation_id = std::move(conversation_id);
  r.limit = limit;
  r.before_created_at = before_created_at;
  r.before_id = std::move(before_id);
  return r;
}

Json to_json(const ChatConversationRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["title"] = r.title;
  o["model"] = r.model;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["archived"] = r.archived;
  return o;
}

Json to_json(const ChatAttachmentRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["messageId"] = r.message_id;
  o["type"] = r.type;
  o["path"] = r.path;
  // The optional fields go through nullable, so readers of the output find the same set of keys
  // for each attachment.
  o["thumbnailPath"] = nullable(r.thumbnail_path);
  o["mimeType"] = nullable(r.mime_type);
  o["metadataJson"] = nullable(r.metadata_json);
  o["createdAt"] = r.created_at;
  return o;
}

Json to_json(const ChatToolCallRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["messageId"] = r.message_id;
  o["toolName"] = r.tool_name;
  o["argumentsJson"] = r.arguments_json;
  // Both JSON texts are written as strings, not as nested objects, which matches how
  // decode_tool_call reads them.
  o["resultJson"] = nullable(r.result_json);
  o["status"] = r.status;
  o["createdAt"] = r.created_at;
  o["completedAt"] = nullable(r.completed_at);
  return o;
}

Json to_json(const ChatMessageRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["conversationId"] = r.conversation_id;
  o["role"] = r.role;
  o["content"] = r.content;
  o["status"] = r.status;
  o["createdAt"] = r.created_at;
  // The list is written even when it is empty. It must be an array and not null, because
  // decode_message refuses null for this key.
  Json attachments = Json::array();
  for (const auto& a : r.attachments) attachments.push_back(to_json(a));
  o["attachments"] = std::move(attachments);
  Json calls = Json::array();
  for (const auto& c : r.tool_calls) calls.push_back(to_json(c));
  o["toolCalls"] = std::move(calls);
  return o;
}

Json to_json(const ChatSummaryRecord& r) {
  Json o = Json::object();
  o["conversationId"] = r.conversation_id;
  o["summary"] = r.summary;
  // Written as null when unset, like the other optional fields, so the key is present in each
  // summary.
  o["throughMessageId"] = nullable(r.through_message_id);
  o["updatedAt"] = r.updated_at;
  return o;
}

// Encodes the page along with the cursor for the following request. The cursor comes from the
// first message, so paging backwards relies on the page being ordered oldest first.
Json to_json(const ChatMessagePage& page) {
  Json o = Json::object();
  Json messages = Json::array();
  for (const auto& m : page.messages) messages.push_back(to_json(m));
  o["messages"] = std::move(messages);
  o["hasMore"] = page.has_more;
  // front() on an empty vector is undefined behaviour, so an empty page gets null cursors through
  // its own branch.
  if (page.messages.empty()) {
    o["nextBeforeCreatedAt"] = nullptr;
    o["nextBeforeId"] = nullptr;
  } else {
    // For messages created at 100, 200 and 300, the cursor is 100 plus the id of the first one.
    // The id goes along because several messages can share a timestamp. The cursor is filled in
    // even when hasMore is false, so hasMore alone tells whether to continue.
    o["nextBeforeCreatedAt"] = page.messages.front().created_at;
    o["nextBeforeId"] = page.messages.front().id;
  }
  return o;
}

}  // namespace quillory::chat
