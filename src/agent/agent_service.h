#pragma once
// The agent as one service: its commands, and at start and stop its shared state (the records
// of wallet sends an earlier launch left, the running requests that must end with the process).
#include "shell/service.h"

namespace quillory::agent {

class AgentService : public Service {
 public:
  std::string_view name() const override { return "agent"; }
  void register_commands(CommandTable& table) const override;
  Status start(AppContext& app) override;
  // Ends running transfers and waits between polls, so no request outlives the application.
  void stop() override;

 private:
  AppContext* app_ = nullptr;
};

}  // namespace quillory::agent
