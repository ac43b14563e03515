#pragma once
// The edge trigger window: a 20-pixel strip at the right edge of the work area, or a floating
// 56 x 56 square. It stays hidden while the main window shows or a close lock holds.
#include <optional>
#include <string>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory::windows {

inline constexpr const char* kEdgeNotFound = "edge window not found";

// Places and shows the trigger (logical `x`, `y`), then emits "edge-shown".
Status position_edge_window(shell::Shell& shell, const std::optional<std::string>& mode,
                            std::optional<double> x, std::optional<double> y);
// Hides the trigger when there is one; never fails.
void hide_edge_window(shell::Shell& shell);

}  // namespace quillory::windows
