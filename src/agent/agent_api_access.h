#pragma once
// What the agent settings panel tries on the configured access: the balance, a connection test
// and the model list (the wallet's models for the maker's wallet provider).
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr uint64_t kApiAccessTimeoutSecs = 90;

// GET {cloud}/v1/ai/models with the account's token, one direct retry after a connection failure
// through a proxy from the environment.
Result<std::vector<std::string>> list_wallet_models(AppContext& app);

// `agent_query_api_balance`, `agent_test_api_connection`, `agent_list_openai_models`,
// `agent_openai_chat`, `agent_cancel_openai`, `agent_analyze_glimra`.
void register_agent_model_commands(CommandTable& table);

}  // namespace quillory::agent
