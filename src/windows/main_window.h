#pragma once
// The main window's rescue, the normal window flags and the tray handlers.
#include <string_view>

#include "shell/shell.h"

namespace quillory::windows {

inline constexpr double kMobrelMinWidth = 880;
inline constexpr double kMobrelMinHeight = 560;

// Resizable, listed in the task switcher, not always on top; results are ignored.
void apply_normal_window_flags(shell::Shell& shell, std::string_view label);

// Shows (and focuses) or hides the mobrel, emitting "mobrel-opened" / "mobrel-closed". Hiding
// is held back while the anti-touch lock is set and the start-up close lock has not run out.
void set_mobrel_visible(shell::Shell& shell, bool visible);

// Brings the main window back: clears the close and anti-touch locks, keeps a size of at least
// 880 x 560 (else 400 x 800), shows it and emits "force-rescue". Never fails.
void rescue_main_window(shell::Shell& shell);

// "quit" ends the application (code 0); "open_mobrel" rescues the main window; "toggle_theme"
// and "toggle_trigger" emit "tray-toggle-theme" / "tray-toggle-trigger-mode"; others are ignored.
void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id);

// A left click, on its release, rescues the main window; every other icon event is ignored.
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);

}  // namespace quillory::windows
