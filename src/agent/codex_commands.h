#pragma once
// The commands through which the pages drive the Codex app server, and the runtime as a service
// of the application: whatever runs is stopped and reaped when the application ends.
#include "shell/service.h"

namespace quillory::agent {

// agent_codex_status, agent_codex_start, agent_codex_restart, agent_codex_stop,
// agent_codex_request, agent_codex_respond, agent_install_codex, agent_open_auth_url.
void register_codex_commands(CommandTable& table);

class CodexService : public Service {
 public:
  std::string_view name() const override { return "codex"; }
  void register_commands(CommandTable& table) const override { register_codex_commands(table); }
  Status start(AppContext& app) override;
  void stop() override;

 private:
  AppContext* app_ = nullptr;
};

}  // namespace quillory::agent
