#pragma once
// The agent chat's wallet route: the request as an "agent_chat" background task of the signed-in
// account, one poll per request id, its records kept while it runs, and the task's result read
// as a chat reply.
#include <optional>
#include <string>

#include "agent/agent_runtime_state.h"
#include "agent/agent_settings.h"
#include "agent/chat_reply.h"
#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::agent {

struct AgentOpenAiChatRequest;

// The model the payload names, or none for the wallet's own choice.
std::optional<std::string> wallet_chat_model(const std::optional<std::string>& request_model,
                                             const std::string& stored_model);
Json wallet_chat_payload(const AgentOpenAiChatRequest& request, const std::optional<std::string>& model);

Result<AgentChatResult> run_wallet_chat_route(AgentRuntimeState& state, AppContext& app,
                                              const AgentOpenAiChatRequest& request,
                                              const AgentSettingsStored& settings);

// At start: the records left by sends that never ended. A file last written longer ago than
// kWalletRecordLifetimeMs is emptied; otherwise its records stay for a take-over until that
// long from now.
void adopt_wallet_records_at_start(AgentRuntimeState& state, const AppContext& app);
// Drops the inherited records whose time has passed and that no poll took over.
void expire_inherited_wallet_records(AgentRuntimeState& state, const AppContext& app);

}  // namespace quillory::agent
