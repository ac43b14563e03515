#include "browser_extension/browser_extension_service.h"

#include "browser_extension/bridge_server.h"
#include "browser_extension/bridge_state.h"
#include "browser_extension/browser_extension_commands.h"
#include "media/vips_support.h"
#include "shell/shell.h"
#include "support/task_runtime.h"
#include "support/log.h"

namespace quillory::browser_extension {

void BrowserExtensionService::register_commands(CommandTable& table) const {
  register_browser_extension_commands(table);
}

Status BrowserExtensionService::start(AppContext& app) {
  state_ = app.shell ? app.shell->states().try_get<BrowserExtensionManagerState>() : nullptr;
  if (!state_) {
    log_info("browser-extension", "browser extension bridge init failed: no bridge state is registered");
    return {};
  }
  if (auto started = start_bridge(*state_, app.shell); !started) {
    log_info("browser-extension", "browser extension bridge init failed: {}", started.error());
    return {};
  }
  // The image library's first start (its modules) took longer than storing a dropped image:
  // it happens now, off the main thread, rather than inside the first drop.
  if (app.runtime) app.runtime->spawn_blocking([] { media::ensure_vips(); });
  return {};
}

void BrowserExtensionService::stop() {
  if (state_) stop_bridge(*state_);
}

}  // namespace quillory::browser_extension
