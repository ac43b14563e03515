#pragma once
// The snip overlay: a borderless window stretched over one display while the user drags out an
// area; the main window stays put and lets clicks through meanwhile.
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/result.h"
#include "windows/window_state.h"

namespace quillory::windows {

inline constexpr const char* kSnipNotFound = "snip window not found";
inline constexpr double kParkingPosition = -32000;  // logical, both coordinates

Status show_snip_window(shell::Shell& shell);
// Hides and parks the overlay; main gets its clicks back with normal flags.
void hide_snip_window(shell::Shell& shell);
// Puts the overlay away and the main window back (shown when `restore`, else the edge trigger
// hidden); emits "snip-recovered". Any thread; never fails.
void recover_main_after_snip(shell::Shell& shell, bool restore);
// Hides the overlay and parks it.
void park_snip_window(shell::Shell& shell);

// The still of the display under the overlay (taken when the screen is not composited), moved
// out of the shared state; the overlay no longer shows it.
std::optional<ScreenStill> take_snip_still(shell::Shell& shell);

// Stretches the calling window over its display, keeping its bounds to go back to.
void enter_snip_mode(shell::Shell& shell, std::string_view label);
void exit_snip_mode(shell::Shell& shell, std::string_view label);

}  // namespace quillory::windows
