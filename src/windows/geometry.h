#pragma once
// Work areas of monitors in logical pixels and the small window helpers every window command
// builds on. Window requests belong to the main thread: `on_main` carries one there from any
// other thread and waits for it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory::windows {

inline constexpr const char* kMainNotFound = "main window not found";
inline constexpr const char* kNoMonitor = "no monitor";
// The position of a window that has none yet (hidden, never shown nor moved).
inline constexpr const char* kNoPlaceYet = "the window has no place yet";

// The usable part of one monitor, divided by that monitor's own scale factor.
struct WorkArea {
  double x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
};

WorkArea monitor_work_area(const shell::MonitorInfo& monitor);
// The work area of the window's current monitor: the shell's text, or "no monitor".
Result<WorkArea> window_monitor_bounds(shell::Shell& shell, std::string_view label);
// The window's monitor, else the fallback window's, else the first monitor there is.
Result<WorkArea> work_area_of_monitor(shell::Shell& shell, std::string_view label,
                                      std::optional<std::string_view> fallback);
// Size first (logical), then position (logical); the first refusal is the result.
Status set_window_bounds(shell::Shell& shell, std::string_view label, double x, double y, double width,
                         double height);

// Sets the window's size in physical pixels (divided by its scale factor).
Status set_physical_size(shell::Shell& shell, std::string_view label, shell::PhysicalSize size);

// Reads of one window; each fails with the shell's text.
Result<double> window_scale(shell::Shell& shell, std::string_view label);
Result<shell::PhysicalPosition> outer_position(shell::Shell& shell, std::string_view label);
Result<shell::PhysicalSize> outer_size(shell::Shell& shell, std::string_view label);
// False when the visibility cannot be read.
bool window_visible(shell::Shell& shell, std::string_view label);

// A note window: the label "note" or one beginning with "note_".
bool is_note_label(std::string_view label);

// Runs a window request on the main thread and gives its result; at once on the main thread.
Status on_main(shell::Shell& shell, const std::function<Status()>& request);

}  // namespace quillory::windows
