#pragma once
// The mobrel (the main window): its placed show beside the edge trigger, the rescue, the normal
// window flags and the tray handlers.
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory::windows {

inline constexpr double kMobrelMinWidth = 880;
inline constexpr double kMobrelMinHeight = 560;

// Resizable, listed in the task switcher, not always on top; each refusal is ignored.
void apply_normal_window_flags(shell::Shell& shell, std::string_view label);

// True when the trigger mode text selects the floating square (exactly "float").
bool is_float_mode(const std::optional<std::string>& mode);

// Places, sizes and shows the main window beside the trigger, or retracts it under the
// post-install and anti-touch gates. Sizes are logical.
Status show_mobrel(shell::Shell& shell, double width, double height, const std::optional<std::string>& mode);

// Brings the main window back: clears the close and anti-touch locks, shows it at its size when
// that is at least 880 x 560 (else asks for 400 x 800) and emits "force-rescue". Never fails.
void rescue_main_window(shell::Shell& shell);

// "quit" ends the application (code 0); "open_mobrel" rescues the main window; "toggle_theme"
// and "toggle_trigger" emit "tray-toggle-theme" / "tray-toggle-trigger-mode"; others are ignored.
void handle_tray_menu_event(shell::Shell& shell, std::string_view item_id);

// A left click, on its release, rescues the main window; every other icon event is ignored.
void handle_tray_icon_event(shell::Shell& shell, const shell::TrayIconEvent& event);

}  // namespace quillory::windows
