#pragma once
// A shell that owns an event loop: the desktop (gtk/) or the in-process one (headless/).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory::shell {

class AssetProvider;
class CommandBridge;
class SingleInstance;

struct DesktopOptions {
  std::filesystem::path data_dir;   // persistent web storage lives below it
  std::filesystem::path cache_dir;
  const AssetProvider* assets = nullptr;  // the application's own origin
  bool automation = false;          // allow a WebDriver session to drive the windows
  std::vector<std::string> argv;    // for a restart
};

class DesktopShell : public Shell {
 public:
  // Page calls go through `bridge` from now on (it outlives the event loop).
  virtual void attach_bridge(CommandBridge* bridge) = 0;
  // Calls `on_activate` on the main thread whenever a second launch hands itself over.
  virtual void watch_single_instance(SingleInstance* lock, std::function<void()> on_activate) = 0;
  // Runs the event loop until exit(); returns the exit code.
  virtual int run() = 0;
  // Whether the loop ended for restart(): the caller starts the application anew once all of it
  // has stopped.
  virtual bool restart_requested() const { return false; }
};

using DesktopShellFactory =
    std::function<Result<std::unique_ptr<DesktopShell>>(const DesktopOptions&)>;

}  // namespace quillory::shell
