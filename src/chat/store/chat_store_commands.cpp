/*
 * Exposes the chat store to the pages as named commands, each registered with a text describing
 * its arguments and reply. A call runs in a fixed order: decode the arguments, open the library
 * database, run one store operation, turn its result into JSON. An argument that fails to decode
 * therefore ends the call before the database is opened. The handlers capture nothing and share no
 * state; each call works on a connection of its own.
 */
#include "chat/store/chat_store_commands.h"

#include <utility>

#include "chat/store/chat_store.h"
#include "repositories/library_database.h"
#include "support/time.h"

namespace quillory {
namespace {

using namespace chat;

// The connection lives only until run returns, so a handler must finish its reply inside the
// callback. If opening fails, run is not called and the error becomes the reply.
template <class F>
CommandReply with_store(CommandCall& call, F&& run) {
  auto conn = open_library_database(call.app.data_dir);
  if (!conn) return fail(std::move(conn).error());
  return run(*conn);
}

// Gives each command here the same mode and the same database lane. Several callers pass c_str()
// of a temporary string, so the shape pointer is valid only until the registration call ends.
void add(CommandTable& table, const char* name, const char* shape, CommandHandler handler) {
  table.add(name, CommandMode::SyncOffMain, shape, std::move(handler), kLibraryDatabaseLane);
}

// Replies: every key written, null for an absent optional value. Arguments: optional keys may be
// missing or null.
constexpr const char* kConversationShape =
    "{id: string, title: string, model: string, createdAt: integer, updatedAt: integer, archived: boolean}";
// The shape texts are plain strings that the compiler cannot compare with the decoders or to_json,
// so a changed field must be changed in all of them.
constexpr const char* kAttachmentShape =
    "{id: string, messageId: string, type: string, path: string, thumbnailPath: string | null, "
    "mimeType: string | null, metadataJson: string | null, createdAt: integer}";
constexpr const char* kAttachmentInput =
    "{id: string, messageId: string, type: string, path: string, thumbnailPath?: string, "
    "mimeType?: string, metadataJson?: string, createdAt: integer}";
constexpr const char* kToolCallShape =
    "{id: string, messageId: string, toolName: string, argumentsJson: string, resultJson: string | null, "
    "status: string, createdAt: integer, completedAt: integer | null}";
constexpr const char* kToolCallInput =
    "{id: string, messageId: string, toolName: string, argumentsJson: string, resultJson?: string, "
    "status: string, createdAt: integer, completedAt?: integer}";
constexpr const char* kSummaryShape =
    "{conversationId: string, summary: string, throughMessageId: string | null, updatedAt: integer}";
constexpr const char* kSummaryInput =
    "{conversationId: string, summary: string, throughMessageId?: string, updatedAt: integer}";
// Deliberately left open after the last comma; message_shape and message_input each add their two
// lists and the closing brace.
constexpr const char* kMessageHead =
    "{id: string, conversationId: string, role: string, content: string, status: string, createdAt: integer, ";

// Starts from a std::string because two character pointers cannot be joined with +; the attachment
// and tool call texts are then reused whole.
std::string message_shape() {
  return std::string(kMessageHead) + "attachments: " + kAttachmentShape + "[], toolCalls: " + kToolCallShape + "[]}";
}
// The lists may be missing, never null.
std::string message_input() {
  return std::string(kMessageHead) + "attachments?: " + kAttachmentInput + "[], toolCalls?: " + kToolCallInput +
         "[]}";
}

}  // namespace

// The two local strings serve only to put the shape texts together. No handler captures them, so
// they may go when registration ends.
void register_chat_store_commands(CommandTable& table) {
  const std::string conversation = kConversationShape;
  const std::string message = message_shape();

  add(table, "chat_list_conversations",
      ("{options: {archived?: boolean, search?: string, limit?: integer, offset?: integer}} -> " + conversation + "[]").c_str(), [](CommandCall& call) -> CommandReply {
        // The options object itself is required although its keys are optional; list_conversations
        // supplies the default limit and offset.
        QY_TRY(options, call.args.required_as<ChatConversationListOptions>("options", decode_conversation_list_options));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_TRY(rows, list_conversations(conn, options));
          Json out = Json::array();
          // Keeps the order of the query, the most recently updated conversation first.
          for (const auto& r : rows) out.push_back(to_json(r));
          return out;
        });
      });
  add(table, "chat_conversation_count", "{} -> integer", [](CommandCall& call) -> CommandReply {
    return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
      QY_TRY(n, count_chat_conversations(conn));
      return Json(n);
    });
  });
  add(table, "chat_upsert_conversation", ("{conversation: " + conversation + "} -> " + conversation).c_str(),
      [](CommandCall& call) -> CommandReply {
        QY_TRY(record, call.args.required_as<ChatConversationRecord>("conversation", decode_conversation));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_CHECK(upsert_conversation(conn, record));
          // Replies with the record as decoded, not with a row read back. For an existing
          // conversation the reply shows the creation time that was sent, while the table keeps
          // the first one.
          return to_json(record);
        });
      });
  add(table, "chat_delete_conversation", "{id: string} -> boolean", [](CommandCall& call) -> CommandReply {
    QY_TRY(id, call.args.string("id"));
    return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
      QY_TRY(deleted, delete_conversation(conn, id));
      // False says that no conversation had this id; it is a normal reply, not an error.
      return Json(deleted);
    });
  });
  add(table, "chat_list_messages",
      ("{options: {conversationId: string, limit?: integer, beforeCreatedAt?: integer, beforeId?: string}} -> {messages: " + message +
       "[], hasMore: boolean, nextBeforeCreatedAt: integer | null, nextBeforeId: string | null}")
          .c_str(),
      [](CommandCall& call) -> CommandReply {
        // To fetch the next older page, the caller sends nextBeforeCreatedAt and nextBeforeId back
        // as beforeCreatedAt and beforeId. Sending both keeps messages that share a time at the
        // boundary.
        QY_TRY(options, call.args.required_as<ChatMessageListOptions>("options", decode_message_list_options));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_TRY(page, list_messages(conn, options));
          return to_json(page);
        });
      });
  add(table, "chat_upsert_message", ("{message: " + message_input() + "} -> " + message).c_str(),
      [](CommandCall& call) -> CommandReply {
        QY_TRY(record, call.args.required_as<ChatMessageRecord>("message", decode_message));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          // Writes the message row and moves the conversation's update time; attachments and tool
          // calls are stored through the two commands that follow.
          QY_CHECK(upsert_message(conn, record));
          return to_json(record);
        });
      });
  add(table, "chat_upsert_attachment", (std::string("{attachment: ") + kAttachmentInput + "} -> " + kAttachmentShape).c_str(),
      [](CommandCall& call) -> CommandReply {
        QY_TRY(record, call.args.required_as<ChatAttachmentRecord>("attachment", decode_attachment));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_CHECK(upsert_attachment(conn, record));
          // As with the other upserts, the reply is the decoded record, with null for optional
          // fields that were not sent.
          return to_json(record);
        });
      });
  add(table, "chat_upsert_tool_call", (std::string("{call: ") + kToolCallInput + "} -> " + kToolCallShape).c_str(),
      [](CommandCall& call) -> CommandReply {
        // The same command serves a call's start and its end: the page sends the id again once
        // result, status and completion time are known.
        QY_TRY(record, call.args.required_as<ChatToolCallRecord>("call", decode_tool_call));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_CHECK(upsert_tool_call(conn, record));
          return to_json(record);
        });
      });
  add(table, "chat_get_summary", (std::string("{conversationId: string} -> ") + kSummaryShape + " | null").c_str(),
      [](CommandCall& call) -> CommandReply {
        QY_TRY(id, call.args.string("conversationId"));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_TRY(summary, get_summary(conn, id));
          // A conversation without a summary answers null, so the page can tell it from a failed
          // read.
          if (!summary) return Json(nullptr);
          return to_json(*summary);
        });
      });
  add(table, "chat_upsert_summary", (std::string("{summary: ") + kSummaryInput + "} -> " + kSummaryShape).c_str(),
      [](CommandCall& call) -> CommandReply {
        QY_TRY(record, call.args.required_as<ChatSummaryRecord>("summary", decode_summary));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          QY_CHECK(upsert_summary(conn, record));
          return to_json(record);
        });
      });
  add(table, "chat_migrate_legacy", "{payload: {conversations: any[], defaultModel?: string}} -> integer",
      [](CommandCall& call) -> CommandReply {
        // Owns its JSON array: the decoder obtains only a reference into the argument, and copying
        // it frees the payload from that value's lifetime.
        struct Payload {
          Json conversations;
          std::optional<std::string> default_model;
        };
        // Checks only that the payload is an object, that conversations is an array and that the
        // default model is text if present. The entries themselves are judged one by one during
        // the import, so a bad one does not refuse the rest.
        auto decode = [](const Json& v) -> Result<Payload> {
          if (!v.is_object()) return fail(json::invalid_type(v, "struct LegacyChatMigrationPayload"));
          QY_TRY(list, json::field<std::reference_wrapper<const Json>>(v, "conversations", json::to_array));
          QY_TRY(model, json::optional_field<std::string>(v, "defaultModel", json::to_string));
          return Payload{list.get(), std::move(model)};
        };
        QY_TRY(payload, call.args.required_as<Payload>("payload", decode));
        return with_store(call, [&](LibraryConnection& conn) -> CommandReply {
          // Passes the clock as a function, to be called just for conversations without a usable
          // creation time. A reply of 0 means that nothing was imported, either because the store
          // already held a conversation or because no entry had a usable id.
          QY_TRY(n, migrate_legacy_conversations(conn, payload.conversations, payload.default_model, now_ms));
          return Json(n);
        });
      });
}

}  // namespace quillory
