#pragma once
// The agent as one service: its commands, and at start and stop its shared state (the records
// of wallet sends an earlier launch left, the running requests that must end with the process).
#include <utility>

#include "agent/agent_config.h"
#include "shell/service.h"

namespace quillory::agent {

class AgentService : public Service {
 public:
  explicit AgentService(AgentConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "agent"; }
  void register_commands(CommandTable& table) const override;
  void lend_config(ServiceConfigs& configs) override { configs.lend(config_); }
  Status start(AppContext& app) override;
  // Ends running transfers and waits between polls, so no request outlives the application.
  void stop() override;

 private:
  AgentConfig config_;
  AppContext* app_ = nullptr;
};

}  // namespace quillory::agent
