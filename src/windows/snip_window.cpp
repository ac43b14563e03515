/*
 * Shows, parks and recovers the snip overlay, and separately stretches a window over its display
 * and back. Showing picks a display through the main window, or the edge window if there is no
 * main, places the overlay on it and lets clicks pass through main; hiding or recovering undoes
 * this. On a screen that is not composited, a picture of the display is taken before the overlay
 * appears and kept in SnipState, whose mutex guards both that picture and the saved bounds. Taking
 * the picture out of the state empties it, so one caller at most gets it.
 */
#include "windows/snip_window.h"

#include "platform/screen_capture.h"
#include "shell/app_config.h"
#include "support/log.h"
#include "windows/edge_window.h"
#include "windows/geometry.h"
#include "windows/main_window.h"
#include "windows/window_state.h"

namespace quillory::windows {

namespace {

constexpr std::string_view kSnip = shell::kSnipLabel;
constexpr std::string_view kMain = shell::kMainLabel;
constexpr std::string_view kEdge = shell::kEdgeLabel;

// Each request on the main thread, waited for in turn.
void request(shell::Shell& shell, const std::function<Status()>& r) {
  (void)on_main(shell, r);
}

shell::RgbaImage rgba_of(const platform::CapturedImage& image) {
  return {static_cast<int>(image.width), static_cast<int>(image.height), image.rgba};
}

// Without a compositor the overlay cannot show the desktop through itself: it shows a picture of
// the display taken before it covers it, and the capture cuts from the same picture.
void take_still(shell::Shell& shell, const shell::MonitorInfo& display) {
  auto* state = shell.states().try_get<SnipState>();
  auto* slot = shell.states().try_get<platform::ScreenCaptureSlot>();
  if (!state || !slot || !slot->capture) return;
  if (window_visible(shell, kSnip)) (void)shell.hide_window(kSnip);  // not in its own picture
  // This record is used as it stands only when no display listed by the capture has the same
  // position and size; a match replaces it.
  platform::CaptureDisplay d{0, display.position.x, display.position.y,
                             static_cast<uint32_t>(display.size.width), static_cast<uint32_t>(display.size.height)};
  if (auto all = slot->capture->displays())
    for (const auto& c : *all)
      if (c.x == d.x && c.y == d.y && c.width == d.width && c.height == d.height) d = c;
  auto image = slot->capture->capture(d, 0, 0, d.width, d.height);
  // A failed picture is logged and the overlay is still shown, just without a backdrop.
  if (!image) {
    log_info("windows", "the screen under the snip overlay could not be captured: {}", image.error());
    return;
  }
  (void)shell.set_window_backdrop(kSnip, rgba_of(*image));
  // The lock is taken only now, so the slow capture runs without it. The backdrop is set before
  // this because the move below empties `image`.
  std::lock_guard lock(state->mutex);
  state->still = ScreenStill{d, std::move(*image)};
}

void drop_still(shell::Shell& shell) {
  // The backdrop is cleared only if a picture was stored, so repeated calls send no further
  // requests.
  if (take_snip_still(shell) && shell.has_window(kSnip))
    request(shell, [&] { return shell.set_window_backdrop(kSnip, std::nullopt); });
}

}  // namespace

std::optional<ScreenStill> take_snip_still(shell::Shell& shell) {
  auto* state = shell.states().try_get<SnipState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  // The exchange hands over the picture and clears the slot in one step under the lock; a second
  // call gets nullopt.
  return std::exchange(state->still, std::nullopt);
}

Status show_snip_window(shell::Shell& shell) {
  if (!shell.has_window(kSnip)) return fail(kSnipNotFound);
  bool main = shell.has_window(kMain);
  // The anchor only tells which display to cover; the anchor window itself is not moved.
  std::string_view anchor = main ? kMain : kEdge;
  if (!main && !shell.has_window(kEdge)) return fail("anchor window not found");
  QY_TRY(current, shell.current_monitor(anchor));
  shell::MonitorInfo display;
  if (current) {
    display = *current;
  } else {
    auto all = shell.available_monitors();
    if (!all || all->empty()) return fail("no current monitor");
    display = all->back();
  }
  // An earlier picture must go before a new one is taken, or it would remain as the backdrop when
  // the new capture fails or the screen is composited now.
  drop_still(shell);
  if (!shell.screen_composited()) take_still(shell, display);
  if (main) (void)shell.set_ignore_cursor_events(kMain, true);
  (void)shell.set_min_size(kSnip, shell::LogicalSize{1, 1});
  (void)shell.set_ignore_cursor_events(kSnip, false);
  (void)shell.set_always_on_top(kSnip, true);
  (void)shell.set_shadow(kSnip, false);
  // Position, size and showing must succeed, so their errors are returned; the other window
  // settings are best effort and their results are dropped.
  QY_CHECK(shell.set_physical_position(kSnip, display.position));
  QY_CHECK(set_physical_size(shell, kSnip, display.size));
  QY_CHECK(shell.show_window(kSnip));
  (void)shell.focus_window(kSnip);
  if (main) (void)shell.set_ignore_cursor_events(kMain, true);
  // Sent after the overlay has been placed and shown.
  shell.emit("snip-reset", nullptr);
  return {};
}

void park_snip_window(shell::Shell& shell) {
  if (!shell.has_window(kSnip)) return;
  // Hidden first and moved afterwards, so the jump to the parking position is not visible.
  request(shell, [&] { return shell.hide_window(kSnip); });
  request(shell, [&] { return shell.set_position(kSnip, {kParkingPosition, kParkingPosition}); });
}

void hide_snip_window(shell::Shell& shell) {
  park_snip_window(shell);
  drop_still(shell);
  if (shell.has_window(kMain)) {
    (void)shell.set_ignore_cursor_events(kMain, false);
    apply_normal_window_flags(shell, kMain);
  }
}

void recover_main_after_snip(shell::Shell& shell, bool restore) {
  park_snip_window(shell);
  drop_still(shell);
  bool main = shell.has_window(kMain);
  // Restoring clicks does not depend on `restore`: main must be usable again even if it is not
  // shown here.
  if (main) request(shell, [&] { return shell.set_ignore_cursor_events(kMain, false); });
  if (restore && main) {
    request(shell, [&] {
      apply_normal_window_flags(shell, kMain);
      return shell.show_window(kMain);
    });
    shell.emit("mobrel-opened", nullptr);
  } else if (!restore) {
    // Without `restore` main is not shown and the edge trigger is hidden instead.
    request(shell, [&] {
      hide_edge_window(shell);
      return Status{};
    });
  }
  if (main) {
    request(shell, [&] {
      apply_normal_window_flags(shell, kMain);
      return Status{};
    });
    shell.emit("snip-recovered", nullptr);
  }
}

void enter_snip_mode(shell::Shell& shell, std::string_view label) {
  auto* state = shell.states().try_get<SnipState>();
  if (auto st = shell.window_state(label); st && state) {
    std::lock_guard lock(state->mutex);
    // Saved in physical pixels, before the window is stretched; exit_snip_mode puts them back in
    // the same unit.
    state->saved_bounds =
        WindowBounds{static_cast<double>(st->outer_position.x), static_cast<double>(st->outer_position.y),
                     static_cast<double>(st->outer_size.width), static_cast<double>(st->outer_size.height)};
  }
  auto monitor = shell.current_monitor(label);
  if (!monitor || !*monitor) return;
  (void)shell.set_physical_position(label, (*monitor)->position);
  (void)set_physical_size(shell, label, (*monitor)->size);
}

void exit_snip_mode(shell::Shell& shell, std::string_view label) {
  auto* state = shell.states().try_get<SnipState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Taking the bounds out makes a second exit, or an exit without an enter, do nothing.
  auto saved = std::exchange(state->saved_bounds, std::nullopt);
  if (!saved) return;
  (void)set_physical_size(shell, label,
                          {static_cast<int64_t>(saved->width), static_cast<int64_t>(saved->height)});
  (void)shell.set_physical_position(label, {static_cast<int64_t>(saved->x), static_cast<int64_t>(saved->y)});
}

}  // namespace quillory::windows
