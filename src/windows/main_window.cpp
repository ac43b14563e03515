/*
 * Shows the main window beside the edge trigger and handles the ways back to it from the tray.
 * show_mobrel passes the gates in a fixed order, limits the wanted size to the work area, picks a
 * position and only then touches the window. A position comes from the window itself when it is
 * already open, otherwise from the floating square or the strip. The tray handlers reach it
 * through the rescue, which first clears the locks that would turn the show into a hide.
 */
#include "windows/main_window.h"

#include <algorithm>

#include "shell/app_config.h"
#include "windows/geometry.h"
#include "windows/window_state.h"
#include "support/numbers.h"

namespace quillory::windows {

namespace {

constexpr double kWidthMargin = 40;
constexpr double kFillTolerance = 4;
// Has to equal the strip height cap in edge_window.cpp: the strip's centre is worked out from its
// recorded top with this value.
constexpr double kStripHeightCap = 96;
constexpr double kVerticalMargin = 12;
constexpr double kHeightMargin = 24;
constexpr double kFloatGap = 12;

constexpr std::string_view kMain = shell::kMainLabel;
constexpr std::string_view kEdge = shell::kEdgeLabel;

void hide_if_present(shell::Shell& shell, std::string_view label) {
  if (shell.has_window(label)) (void)shell.hide_window(label);
}

struct Placement {
  double x, y, width, height;
};

// Beside the floating square: left of it unless only the right side fits.
Placement float_placement(shell::Shell& shell, bool edge_exists, const WorkArea& a, double w, double h) {
  double x0 = a.right() - w, y_max = a.bottom() - h;
  std::optional<shell::WindowState> edge;
  if (edge_exists)
    if (auto st = shell.window_state(kEdge); st && st->placed) edge = *st;
  // With no placed square to stand beside, the window goes to the right edge, vertically centred.
  if (!edge) return {x0, a.y + std::max((a.height - h) / 2, 0.0), w, h};
  double s = a.scale_factor;
  double ex = edge->outer_position.x / s, ey = edge->outer_position.y / s;
  double ew = edge->outer_size.width / s, eh = edge->outer_size.height / s;
  double left = ex - w - kFloatGap, right = ex + ew + kFloatGap;
  // In a 1920 wide area with w = 880, a square at 1864 gives left = 972, which is used. A square
  // at 100 gives left = -792 and right = 168; that is within x0 = 1040, so the window goes right.
  // When neither side fits, left is taken and clamped, and the window may cover the square.
  double x = right <= x0 && left < a.x ? right : left;
  double y = ey + eh / 2 - h / 2;
  return {clamp_between(x, a.x, std::max(x0, a.x)), clamp_between(y, a.y, std::max(y_max, a.y)), w, h};
}

// Centred on the strip's anchor; the height shrinks to the symmetric room when that still
// leaves the minimum, otherwise the window slides to keep the margins.
Placement edge_placement(shell::Shell& shell, bool edge_exists, const WorkArea& a, double w, double h) {
  double anchor = a.y + a.height / 2;
  if (auto top = edge_strip_top()) {
    // The recorded top wins over the window's state, which may have no place yet. A top of 472
    // with a strip 96 high puts the anchor at 520.
    anchor = *top + std::min(std::max(a.height, 1.0), kStripHeightCap) / 2;
  } else if (edge_exists) {
    if (auto st = shell.window_state(kEdge); st && st->placed)
      anchor = (st->outer_position.y + st->outer_size.height / 2.0) / a.scale_factor;
  }
  double max_h = std::max(a.height - kHeightMargin, 1.0);
  // On a low work area the minimum gives way to max_h, which keeps the clamp range below from
  // turning inside out.
  double min_h = std::min(max_h, kMobrelMinHeight);
  double above = std::max(anchor - a.y - kVerticalMargin, 0.0);
  double below = std::max(a.bottom() - kVerticalMargin - anchor, 0.0);
  // Twice the shorter side is the tallest window that can be centred on the anchor. In an area
  // 1040 high, anchor 300 leaves 288 above and 728 below, so room is 576.
  double room = std::max(2 * std::min(above, below), 1.0);
  double h2 =
      room >= min_h ? clamp_between(std::min(h, room), min_h, max_h) : std::max(std::min(h, max_h), min_h);
  double margin = std::min(std::max(a.height - h2, 0.0) / 2, kVerticalMargin);
  double top = a.y + margin, lowest = a.bottom() - h2 - margin;
  // Continuing with h = 800: anchor 300 shrinks the window to 576 and puts it at y = 12. Anchor
  // 200 has room for only 376, less than 560, so the height stays 800 and the wanted y of -200
  // slides to 12.
  double y = clamp_between(anchor - h2 / 2, top, std::max(lowest, top));
  return {a.right() - w, y, w, h2};
}

}  // namespace

void apply_normal_window_flags(shell::Shell& shell, std::string_view label) {
  (void)shell.set_resizable(label, true);
  (void)shell.set_skip_taskbar(label, false);
  (void)shell.set_always_on_top(label, false);
}

bool is_float_mode(const std::optional<std::string>& mode) {
  return mode && *mode == "float";
}

Status show_mobrel(shell::Shell& shell, double width, double height, const std::optional<std::string>& mode) {
  if (post_install_launch_pending().load(std::memory_order_acquire)) {
    hide_if_present(shell, kMain);
    hide_if_present(shell, kEdge);
    return {};
  }
  // The anti-touch lock retracts the window only while the startup close lock is not active. The
  // closing event goes out before the hide, and only if there is a main window.
  if (anti_touch_lock().load() && !startup_close_lock_active()) {
    if (shell.has_window(kMain)) {
      shell.emit("mobrel-closed", nullptr);
      (void)shell.hide_window(kMain);
    }
    hide_if_present(shell, kEdge);
    return {};
  }
  if (!shell.has_window(kMain)) return fail(kMainNotFound);
  bool edge_exists = shell.has_window(kEdge);

  // In workbench mode the window keeps its size and position; only the flags and the visibility
  // change.
  if (main_workbench_active().load()) {
    apply_normal_window_flags(shell, kMain);
    QY_CHECK(shell.show_window(kMain));
    shell.emit("mobrel-opened", nullptr);
    hide_if_present(shell, kEdge);
    return {};
  }

  // The trigger's monitor comes first, so the window opens on the screen where the trigger is.
  QY_TRY(a, edge_exists ? work_area_of_monitor(shell, kEdge, kMain)
                        : work_area_of_monitor(shell, kMain, std::nullopt));
  // The minimum beats the work area: in a 1920 wide area a width of 400 becomes 880 and 3000
  // becomes 1880, but an 800 wide area still gets 880.
  double w = std::min(std::max(width, kMobrelMinWidth), std::max(a.width - kWidthMargin, kMobrelMinWidth));
  double h = std::min(std::max(height, kMobrelMinHeight), std::max(a.height, kMobrelMinHeight));
  double x0 = a.right() - w, y_max = a.bottom() - h;

  auto main_state = shell.window_state(kMain);
  bool fills = main_state && main_state->outer_size.width / a.scale_factor >= a.width - kFillTolerance &&
               main_state->outer_size.height / a.scale_factor >= a.height - kFillTolerance;
  bool visible = main_state && main_state->visible;

  Placement p{};
  // A window already open stays where it is, moved only as far as needed to fit. One that fills
  // the work area is placed afresh, since its corner says nothing about a wanted position, and so
  // is any window during the startup close lock.
  if (visible && !fills && !startup_close_lock_active()) {
    double px = main_state->outer_position.x / a.scale_factor;
    double py = main_state->outer_position.y / a.scale_factor;
    p = {clamp_between(px, a.x, std::max(x0, a.x)), clamp_between(py, a.y, std::max(y_max, a.y)), w, h};
  } else if (is_float_mode(mode)) {
    p = float_placement(shell, edge_exists, a, w, h);
  } else {
    p = edge_placement(shell, edge_exists, a, w, h);
  }

  // A maximized window keeps its maximized frame whatever size is asked of it.
  if (main_state && main_state->maximized) (void)shell.toggle_maximize(kMain);
  (void)shell.set_min_size(kMain, shell::LogicalSize{kMobrelMinWidth, kMobrelMinHeight});
  QY_CHECK(shell.set_size(kMain, {p.width, p.height}));
  QY_CHECK(shell.set_position(kMain, {p.x, p.y}));
  apply_normal_window_flags(shell, kMain);
  QY_CHECK(shell.show_window(kMain));
  shell.emit("mobrel-opened", nullptr);
  // Hidden last: when a step above fails, the trigger is left as it was.
  hide_if_present(shell, kEdge);
  return {};
}

void rescue_main_window(shell::Shell& shell) {
  // Both locks must be cleared before show_mobrel reads them. The post-install gate is not touched
  // and can still keep the windows hidden.
  anti_touch_lock().store(false);
  startup_close_lock_deadline().store(0);
  // A request only: show_mobrel raises the width of 400 to the 880 minimum.
  double width = 400, height = 800;
  if (shell.has_window(kMain)) {
    if (auto st = shell.window_state(kMain)) {
      double w = st->outer_size.width / st->scale_factor, h = st->outer_size.height / st->scale_factor;
      if (w >= kMobrelMinWidth && h >= kMobrelMinHeight) {
        width = w;
        height = h;
      }
    }
  }
  (void)show_mobrel(shell, width, height, std::nullopt);
  // Sent whatever the show returned.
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
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::TrayIconEvent::Button::Left &&
      event.state == shell::TrayIconEvent::State::Up)
    rescue_main_window(shell);
}

}  // namespace quillory::windows
