#pragma once
// One model turn: `agent_openai_chat` measures the request, picks the route (the user's own
// OpenAI-compatible provider, or the wallet as a background task), streams the reply text as
// "agent-openai-stream" events and answers the whole reply; `agent_cancel_openai` ends a
// running request by its id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime_state.h"
#include "agent/agent_settings.h"
#include "agent/chat_reply.h"
#include "ai_gateway/endpoint.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

struct AgentOpenAiChatRequest {
  std::string request_id;
  Json messages = Json::array();
  Json tools = Json::array();
  std::optional<Json> tool_choice;
  std::optional<std::string> reasoning_effort;
  bool stream = false;
  std::optional<std::string> model;
};
Result<AgentOpenAiChatRequest> decode_chat_request(const Json& value);

struct ChatRequestStats {
  uint64_t request_bytes = 0;
  uint64_t message_count = 0;
  uint64_t vision_image_count = 0;
  uint64_t inline_image_bytes = 0;
};

inline constexpr uint64_t kMaxInlineImageBytes = 2621440;  // 2.5 MiB
inline constexpr uint64_t kRequestSizeWarningBytes = 1048576;
// The longest event-stream line (and plain body) a reply may carry; more ends the request.
inline constexpr size_t kMaxStreamLineBytes = 8u << 20;
inline constexpr size_t kMaxPlainBodyBytes = 64u << 20;
inline constexpr uint64_t kChatTimeoutSecs = 600;

// Decoded size of a data URL from its base64 length, without decoding.
uint64_t estimate_data_url_bytes(std::string_view url);
// Counts image parts of one message (recursively) and sizes the inline ones; fails with
// "单张图片附件超过 2.5 MB，请压缩后重试。" for one above kMaxInlineImageBytes.
Status scan_vision_image_parts(const Json& node, ChatRequestStats& stats);
// The measurement of the whole request (request bytes, messages, images).
Result<ChatRequestStats> measure_chat_request(const AgentOpenAiChatRequest& request);

bool is_wallet_provider(std::string_view provider);

// The body sent to POST {base}/v1/chat/completions, or the key / model refusal.
Result<Json> build_chat_completion_body(const AgentOpenAiChatRequest& request, const ai_gateway::AiProviderSettings& access);

// The user API route, on the calling thread (a blocking-pool thread).
Result<AgentChatResult> agent_chat_http_request(const ai_gateway::AiProviderSettings& access,
                                                const AgentOpenAiChatRequest& request, AppContext& app,
                                                AgentRuntimeState& state, const StreamEventSink& sink);

Result<AgentChatResult> run_agent_chat_request(AgentRuntimeState& state, AppContext& app,
                                               const AgentOpenAiChatRequest& request);

// Adds the id to the cancel set and has a wallet task of it cancelled remotely.
Status cancel_agent_request(AgentRuntimeState& state, AppContext& app, const std::string& request_id);

// The stream event sink of the application's shell (every window).
StreamEventSink shell_event_sink(AppContext& app);
// The agent's shared state of the application (registered at start-up).
Result<AgentRuntimeState*> agent_state_of(AppContext& app);

}  // namespace quillory::agent
