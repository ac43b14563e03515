#pragma once
// The browser-extension bridge as a service: its commands, and the loopback server that runs
// while the application runs. A bridge that cannot start is logged; the application goes on.
#include "shell/service.h"

namespace quillory::browser_extension {

struct BrowserExtensionManagerState;

class BrowserExtensionService : public Service {
 public:
  std::string_view name() const override { return "browser-extension"; }
  void register_commands(CommandTable& table) const override;
  Status start(AppContext& app) override;
  void stop() override;

 private:
  BrowserExtensionManagerState* state_ = nullptr;
};

}  // namespace quillory::browser_extension
