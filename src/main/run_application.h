#pragma once
// The body of the program's main routine: single instance, application context, shell,
// windows, setup hook and the event loop.
#include <functional>
#include <memory>

#include "shell/assets.h"
#include "shell/desktop.h"

namespace quillory {

struct Startup {
  shell::DesktopShellFactory make_shell;
  // Builds the embedded web interface (on the context thread).
  std::function<std::unique_ptr<shell::AssetProvider>()> make_assets;
};

// Returns the process exit code: the event loop's own (0 after the tray's quit), 0 for a launch
// that handed itself over to the running instance, 101 when start-up failed.
int run_application(int argc, char** argv, const Startup& startup);

}  // namespace quillory
