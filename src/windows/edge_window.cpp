/*
 * Decides whether the edge trigger may show, works out where it goes and applies that to the
 * window. position_edge_window checks the gates first, then hands over to the strip or the square
 * placement. Both take a work area in logical pixels, clamp the wanted spot into it and finish in
 * one shared routine that sizes, moves and shows the window. The strip's top is kept in the window
 * state, so a later call without a `y` returns to the same height.
 */
#include "windows/edge_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/app_config.h"
#include "windows/geometry.h"
#include "windows/main_window.h"
#include "windows/window_state.h"
#include "support/numbers.h"

namespace quillory::windows {

namespace {

constexpr double kStripWidth = 20;
constexpr double kStripHeightCap = 96;
constexpr double kSquare = 56;
constexpr double kFloatDefaultOffset = 80;  // 56 + the 24 inset
constexpr double kSquareCentre = 28;

constexpr std::string_view kEdge = shell::kEdgeLabel;
constexpr std::string_view kMain = shell::kMainLabel;

// The minimum is lowered first so that a larger one cannot hold the window above the 20 or 56
// pixels asked for. A refused size or position returns before the show.
Status place(shell::Shell& shell, double width, double height, double x, double y) {
  (void)shell.set_min_size(kEdge, shell::LogicalSize{1, 1});
  QY_CHECK(shell.set_size(kEdge, {width, height}));
  QY_CHECK(shell.set_position(kEdge, {x, y}));
  (void)shell.set_always_on_top(kEdge, true);
  return shell.show_window(kEdge);
}

Status edge_placement(shell::Shell& shell, std::optional<double> y) {
  if (!shell.has_window(kEdge)) return fail(kEdgeNotFound);
  QY_TRY(w, work_area_of_monitor(shell, kEdge, kMain));
  double h = std::min(std::max(w.height, 1.0), kStripHeightCap);
  // Centres the strip by default: an area 1040 high from y 0 gives h = 96 and a top of (1040 - 96)
  // / 2 = 472. An explicit `y` comes before the recorded top, and that before the centre.
  double wanted = w.y + std::max((w.height - h) * 0.5, 0.0);
  if (y)
    wanted = *y;
  else if (auto recorded = edge_strip_top())
    wanted = *recorded;
  double top = clamp_between(wanted, w.y, std::max(w.bottom() - h, w.y));
  // The clamped value is recorded, not the wanted one: `y` = 2000 in that area is stored as 944.
  set_edge_strip_top(top);
  return place(shell, kStripWidth, h, w.right() - kStripWidth, top);
}

// The monitor whose work area holds the point, else the nearest one (earlier wins ties).
std::optional<WorkArea> work_area_at(shell::Shell& shell, double cx, double cy) {
  auto monitors = shell.available_monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  std::optional<WorkArea> nearest;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& m : *monitors) {
    WorkArea a = monitor_work_area(m);
    if (cx >= a.x && cx <= a.right() && cy >= a.y && cy <= a.bottom()) return a;
    // Distance to the rectangle per axis, zero within its span. Squares suffice for comparing:
    // (2000, 500) against 1920 x 1040 at the origin gives 80 * 80 = 6400.
    double dx = cx < a.x ? a.x - cx : cx > a.right() ? cx - a.right() : 0;
    double dy = cy < a.y ? a.y - cy : cy > a.bottom() ? cy - a.bottom() : 0;
    double d = dx * dx + dy * dy;
    if (d < best) {
      best = d;
      nearest = a;
    }
  }
  return nearest;
}

Status float_placement(shell::Shell& shell, std::optional<double> x, std::optional<double> y) {
  if (!shell.has_window(kEdge)) return fail(kEdgeNotFound);
  QY_TRY(w, work_area_of_monitor(shell, kEdge, kMain));
  std::optional<shell::PhysicalPosition> current;
  if (auto p = outer_position(shell, kEdge)) current = *p;
  // Each axis falls back on its own, so a call with only `x` keeps the current `y`.
  double px = x ? *x : current ? current->x / w.scale_factor : w.right() - kFloatDefaultOffset;
  double py = y ? *y : current ? current->y / w.scale_factor : w.bottom() - kFloatDefaultOffset;
  // Given coordinates may lie on another monitor, so the work area is chosen again by the centre
  // of the square. A non-finite centre cannot be compared with monitors and uses the window's own.
  if (x || y) {
    double cx = px + kSquareCentre, cy = py + kSquareCentre;
    if (std::isfinite(cx) && std::isfinite(cy)) {
      if (auto chosen = work_area_at(shell, cx, cy)) w = *chosen;
    } else if (auto own = window_monitor_bounds(shell, kEdge)) {
      w = *own;
    }
  }
  double left = clamp_between(px, w.x, std::max(w.right() - kSquare, w.x));
  double top = clamp_between(py, w.y, std::max(w.bottom() - kSquare, w.y));
  return place(shell, kSquare, kSquare, left, top);
}

}  // namespace

Status position_edge_window(shell::Shell& shell, const std::optional<std::string>& mode,
                            std::optional<double> x, std::optional<double> y) {
  bool main_visible = shell.has_window(kMain) && window_visible(shell, kMain);
  if (startup_close_lock_active() || main_visible || anti_touch_lock().load()) {
    hide_edge_window(shell);
    return {};
  }
  QY_CHECK(is_float_mode(mode) ? float_placement(shell, x, y) : edge_placement(shell, y));
  // Reached only after a successful placement; a gated call returns success without this event.
  if (shell.has_window(kEdge)) shell.emit("edge-shown", nullptr);
  return {};
}

void hide_edge_window(shell::Shell& shell) {
  if (shell.has_window(kEdge)) (void)shell.hide_window(kEdge);
}

}  // namespace quillory::windows
