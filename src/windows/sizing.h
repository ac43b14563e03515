#pragma once
// The placement rules of the sizing and moving commands, as plain functions.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quillory::windows {

// Note windows: at least 48 x 48; any other window 220..920 x 160..820.
shell::LogicalSize clamp_window_size(std::string_view label, double width, double height);

// Round half away from zero into the signed 32-bit range.
int32_t round_to_i32(double v);
int32_t saturate_i32(int64_t v);

// max(round(7 x scale), 4) physical pixels; 7 when the scale is unknown.
int32_t snap_threshold(std::optional<double> scale);

struct NoteRect {
  int64_t x = 0, y = 0, width = 0, height = 0;  // physical
};

// Where a note moved from `before` by `delta` (both physical) to `moved` settles next to the
// other notes' edges within `threshold`; `size` is its own outer size.
shell::PhysicalPosition snap_note_position(shell::PhysicalPosition before, shell::PhysicalPosition delta,
                                           shell::PhysicalPosition moved, shell::PhysicalSize size,
                                           const std::vector<NoteRect>& others, int32_t threshold);

}  // namespace quillory::windows
