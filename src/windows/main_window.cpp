#include "windows/main_window.h"

#include "shell/app_config.h"
#include "support/time.h"
#include "windows/window_state.h"

namespace quillory::windows {

void apply_normal_window_flags(shell::Shell& shell, std::string_view label) {
  (void)shell.set_resizable(label, true);
  (void)shell.set_skip_taskbar(label, false);
  (void)shell.set_always_on_top(label, false);
}

void set_mobrel_visible(shell::Shell& shell, bool visible) {
  const std::string_view main = shell::kMainLabel;
  if (!shell.has_window(main)) return;
  if (visible) {
    (void)shell.show_window(main);
    (void)shell.focus_window(main);
    shell.emit("mobrel-opened", nullptr);
    return;
  }
  if (anti_touch_lock().load()) {
    uint64_t deadline = startup_close_lock_deadline().load();
    if (deadline != 0 && deadline_after(now_ms(), 0) < deadline) return;
  }
  (void)shell.hide_window(main);
  shell.emit("mobrel-closed", nullptr);
}

void rescue_main_window(shell::Shell& shell) {
  startup_close_lock_deadline().store(0);
  anti_touch_lock().store(false);
  const std::string_view main = shell::kMainLabel;
  if (!shell.has_window(main)) return;
  if (auto state = shell.window_state(main)) {
    double s = state->scale_factor > 0 ? state->scale_factor : 1;
    double w = state->inner_size.width / s, h = state->inner_size.height / s;
    if (w < kMobrelMinWidth || h < kMobrelMinHeight) (void)shell.set_size(main, {400, 800});
  }
  set_mobrel_visible(shell, true);
  shell.emit("force-rescue", nullptr);
}

void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id == "quit") {
    shell.exit(0);
  } else if (item_id == "open_mobrel") {
    rescue_main_window(shell);
  } else if (item_id == "toggle_theme") {
    shell.emit("tray-toggle-theme", nullptr);
  } else if (item_id == "toggle_trigger") {
    shell.emit("tray-toggle-trigger-mode", nullptr);
  }
}

void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click &&
      event.button == shell::TrayIconEvent::Button::Left &&
      event.state == shell::TrayIconEvent::State::Up)
    rescue_main_window(shell);
}

}  // namespace quillory::windows
