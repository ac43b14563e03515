/*
 * Registers the agent's commands and ties its shared state to the application's life. start clears
 * the stopping flag before adopting wallet records, and stop raises it again.
 */
#include "agent/agent_service.h"

#include "agent/agent_api_access.h"
#include "agent/agent_settings.h"
#include "agent/chat_request.h"
#include "agent/wallet_chat.h"

namespace quillory::agent {

void AgentService::register_commands(CommandTable& table) const {
  register_agent_commands(table);
  register_agent_model_commands(table);
}

Status AgentService::start(AppContext& app) {
  app_ = &app;
  // No state without a shell: the commands then say so themselves.
  if (auto state = agent_state_of(app)) {
    (*state)->resume();
    adopt_wallet_records_at_start(**state, app);
  }
  return {};
}

void AgentService::stop() {
  if (!app_) return;
  if (auto state = agent_state_of(*app_)) (*state)->begin_stopping();
  // A second stop then does nothing until start sets the pointer again.
  app_ = nullptr;
}

}  // namespace quillory::agent
