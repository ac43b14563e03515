#pragma once
// The reply accumulator of one agent chat request: whatever shape the reply comes in (streamed
// chunks, a whole JSON reply, a plain body of "data:" lines, a wallet task's result) it merges
// into text, tool calls by index, finish reason and usage, and hands each text piece to the
// pages the moment it is merged.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr const char* kAgentStreamEvent = "agent-openai-stream";

// Sends one payload of the stream event (to every window); failures are the sender's.
using StreamEventSink = std::function<void(const Json& payload)>;

struct AgentChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct AgentChatResult {
  std::string request_id;
  std::string content;
  std::vector<AgentChatToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<Json> usage;
};
Json serialize_agent_chat_result(const AgentChatResult& result);

// Control characters other than tab and line breaks become blanks; trimmed; at most 800
// characters, then "…".
std::string clip_error_text(std::string_view text);

// "call_" and the wall clock in nanoseconds as lower-case hex; never the same id twice in one
// process, however fast the calls come.
std::string make_call_id();

class ChatReplyAccumulator {
 public:
  ChatReplyAccumulator(std::string request_id, StreamEventSink sink);

  // Merges one value (a chunk, a whole reply object, a task result); never fails.
  void merge(const Json& value);
  // One "data:" payload: "解析 Agent 流失败：{}；响应片段：{}" when it is no JSON value.
  Status merge_stream_payload(std::string_view payload);
  // A whole body that is no event stream by its content type.
  Status merge_response_body(std::string_view body);

  // The result, with an id made for every call that came without one.
  AgentChatResult finish();

  const std::string& content() const { return content_; }
  size_t delta_count() const { return deltas_; }

 private:
  struct PendingToolCall {
    std::string id, name, arguments;
  };
  std::string request_id_;
  StreamEventSink sink_;
  std::string content_;
  std::map<uint64_t, PendingToolCall> tool_calls_;
  std::optional<std::string> finish_reason_;
  std::optional<Json> usage_;
  size_t deltas_ = 0;
};

}  // namespace quillory::agent
