/*
 * Lets a test send window commands by name and then inspect the windows and events they leave.
 * Construction wires shell and runtime into the context and fills the command table. A test then
 * arranges windows with place, acts through call, and reads back window and events_for.
 */
#pragma once
// A headless shell with the application's windows, fake monitors and the window commands.
#include <limits>
#include <string>

#include "shell/dispatcher.h"
#include "shell/app_config.h"
#include "shell/headless/headless_shell.h"
#include "support/task_runtime.h"
#include "windows/window_commands.h"
#include "windows/window_state.h"

namespace quillory::windows::testing {

// The scale is only stored; no size is converted by it. A 1920x1080 monitor with a 1920x1040 work
// area keeps 40 units out of use.
inline shell::MonitorInfo monitor(int64_t x, int64_t y, int64_t w, int64_t h, int64_t wx, int64_t wy,
                                  int64_t ww, int64_t wh, double scale = 1) {
  shell::MonitorInfo m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {wx, wy};
  m.work_size = {ww, wh};
  m.scale_factor = scale;
  return m;
}

// These cells outlive a fixture, so it clears them at both ends to keep one test's state from the
// next.
inline void reset_window_cells() {
  post_install_launch_pending().store(false);
  anti_touch_lock().store(false);
  startup_close_lock_deadline().store(0);
  main_workbench_active().store(false);
  set_edge_strip_top(std::nullopt);
}

// The context points at shell and runtime, so both are declared before it and destroyed after it.
struct WindowFixture {
  shell::HeadlessShell shell{shell::window_table()};
  TaskRuntime runtime{2, 8};
  AppContext app;
  CommandTable table;

  WindowFixture() {
    app.shell = &shell;
    app.runtime = &runtime;
    register_window_commands(table);
    reset_window_cells();
  }
  ~WindowFixture() {
    reset_window_cells();
    runtime.shutdown();
  }

  CommandReply call(const std::string& name, const Json& args = Json::object(),
                    const std::string& label = "main") {
    // Stays empty unless the callback has run by the time the dispatcher returns, which yields "no
    // reply".
    std::optional<CommandReply> reply;
    bool known = invoke_dispatcher(table, app, Invocation{name, args, label},
                                   [&](CommandReply r) { reply = std::move(r); });
    if (!known) return fail(command_not_found_text(name));
    return reply ? std::move(*reply) : fail("no reply");
  }

  // The label must exist, as the lookup is dereferenced unchecked.
  shell::HeadlessShell::Window window(const std::string& label) { return *shell.window(label); }
  std::vector<std::string> events_for(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& e : shell.events_for(label)) out.push_back(e.name);
    return out;
  }
  // Drops the minimum size first so it cannot limit a smaller requested size.
  void place(const std::string& label, double x, double y, double w, double h) {
    (void)shell.set_min_size(label, std::nullopt);
    (void)shell.set_size(label, {w, h});
    (void)shell.set_position(label, {x, y});
  }
};

}  // namespace quillory::windows::testing
