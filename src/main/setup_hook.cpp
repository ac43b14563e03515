#include "main/setup_hook.h"

#include "main/update_cache_startup.h"

#include "shell/app_config.h"
#include "support/time.h"
#include "windows/main_window.h"
#include "windows/window_state.h"

namespace quillory {

std::vector<shell::Shell::Menu> default_app_menu() {
  using shell::MenuItem;
  const MenuItem separator{"", "", true};
  return {
      {std::string(shell::kProductName), {{"quit", "Quit Quillory"}}},
      {"File", {{"close_window", "Close Window"}, separator, {"quit", "Quit"}}},
      {"Edit",
       {{"undo", "Undo"}, {"redo", "Redo"}, separator, {"cut", "Cut"}, {"copy", "Copy"},
        {"paste", "Paste"}, {"select_all", "Select All"}}},
      {"View", {{"fullscreen", "Toggle Full Screen"}}},
      {"Window", {{"minimize", "Minimize"}, {"maximize", "Zoom"}, separator,
                  {"close_window", "Close Window"}}},
      {"Help", {}},
  };
}

std::vector<shell::MenuItem> tray_menu_items() {
  return {{"open_mobrel", "打开Mobrel"},
          {"toggle_trigger", "切换入口"},
          {"toggle_theme", "切换主题"},
          {"quit", "退出"}};
}

namespace {

bool take_post_install_marker(const std::filesystem::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return false;
  std::error_code ec;
  auto marker = executable.parent_path() / kPostInstallMarker;
  if (!std::filesystem::is_regular_file(marker, ec)) return false;
  std::filesystem::remove(marker, ec);  // a marker that cannot be deleted still counts
  return true;
}

}  // namespace

Status setup_hook(shell::Shell& shell, const std::filesystem::path& executable) {
  // Application menu; the standard items are the shell's, the rest has no handler yet.
  QY_CHECK(shell.set_app_menu(default_app_menu(), [](const std::string&) {}));

  // Reports its own failures and never stops the start.
  run_update_cache_startup_cleanup();
  run_installation_startup_upkeep(executable);

  windows::post_install_launch_pending().store(take_post_install_marker(executable));
  windows::startup_close_lock_deadline().store(windows::deadline_after(now_ms(), 16000));

  // The browser-extension bridge is its subsystem's service, started with the others (a failure
  // is logged and the application runs without it).

  const std::string_view main = shell::kMainLabel;
  if (shell.has_window(main)) {
    (void)shell.set_shadow(main, false);
    windows::apply_normal_window_flags(shell, main);
    (void)shell.set_min_size(main, shell::LogicalSize{windows::kMobrelMinWidth, windows::kMobrelMinHeight});
    (void)shell.show_window(main);
    (void)shell.focus_window(main);
  }
  const std::string_view snip = shell::kSnipLabel;
  if (shell.has_window(snip)) {
    (void)shell.set_shadow(snip, false);
    (void)shell.set_always_on_top(snip, true);
    (void)shell.set_min_size(snip, shell::LogicalSize{1, 1});
    (void)shell.hide_window(snip);
  }

  const shell::RgbaImage& icon = shell::default_window_icon();
  if (!icon.pixels.empty()) {
    shell::TraySpec tray;
    tray.icon = icon;
    tray.tooltip = std::string(shell::kProductName);
    tray.menu = tray_menu_items();
    tray.menu_on_left_click = false;
    shell::Shell* s = &shell;
    tray.on_menu_item = [s](const std::string& id) { windows::handle_tray_menu_event(*s, id); };
    tray.on_icon_event = [s](const shell::TrayIconEvent& e) { windows::handle_tray_icon_event(*s, e); };
    (void)shell.create_tray(std::move(tray));  // without a tray the application still runs
  }
  return {};
}

}  // namespace quillory
