/*
 * Turns the physical monitor and window figures of the shell into the logical ones the window
 * commands calculate with, and carries requests to the main thread. Work areas are looked up
 * through a chain of fallbacks that ends at the first listed monitor. The small readers each take
 * a fresh window state and pass on its failure, except the visibility check, which answers false.
 */
#include "windows/geometry.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/shell.h"

namespace quillory::windows {

// Origin and size are both divided by this monitor's scale: 3840 x 2080 at scale 2 becomes 1920 x
// 1040. The scale travels along so that callers can convert window positions the same way.
WorkArea monitor_work_area(const shell::MonitorInfo& m) {
  double s = m.scale_factor;
  return {static_cast<double>(m.work_position.x) / s, static_cast<double>(m.work_position.y) / s,
          static_cast<double>(m.work_size.width) / s, static_cast<double>(m.work_size.height) / s, s};
}

Result<WorkArea> window_monitor_bounds(shell::Shell& shell, std::string_view label) {
  QY_TRY(monitor, shell.current_monitor(label));
  if (!monitor) return fail(kNoMonitor);
  return monitor_work_area(*monitor);
}

Result<WorkArea> work_area_of_monitor(shell::Shell& shell, std::string_view label,
                                      std::optional<std::string_view> fallback) {
  // Failures of the first two lookups are dropped; the caller sees an error only when the monitor
  // list fails or is empty.
  if (auto own = window_monitor_bounds(shell, label)) return *own;
  if (fallback)
    if (auto other = window_monitor_bounds(shell, *fallback)) return *other;
  QY_TRY(monitors, shell.available_monitors());
  if (monitors.empty()) return fail(kNoMonitor);
  return monitor_work_area(monitors.front());
}

Status set_window_bounds(shell::Shell& shell, std::string_view label, double x, double y, double width,
                         double height) {
  QY_CHECK(shell.set_size(label, {width, height}));
  return shell.set_position(label, {x, y});
}

Status set_physical_size(shell::Shell& shell, std::string_view label, shell::PhysicalSize size) {
  auto st = shell.window_state(label);
  // Without a readable state the scale counts as 1, so the physical numbers are passed on
  // unchanged.
  double s = st ? st->scale_factor : 1;
  return shell.set_size(label, {static_cast<double>(size.width) / s, static_cast<double>(size.height) / s});
}

Result<double> window_scale(shell::Shell& shell, std::string_view label) {
  QY_TRY(state, shell.window_state(label));
  return state.scale_factor;
}

Result<shell::PhysicalPosition> outer_position(shell::Shell& shell, std::string_view label) {
  QY_TRY(state, shell.window_state(label));
  if (!state.placed) return fail(kNoPlaceYet);
  return state.outer_position;
}

Result<shell::PhysicalSize> outer_size(shell::Shell& shell, std::string_view label) {
  QY_TRY(state, shell.window_state(label));
  return state.outer_size;
}

bool window_visible(shell::Shell& shell, std::string_view label) {
  auto state = shell.window_state(label);
  return state && state->visible;
}

bool is_note_label(std::string_view label) {
  return label == "note" || label.starts_with("note_");
}

Status on_main(shell::Shell& shell, const std::function<Status()>& request) {
  // Posting from the main thread and then waiting would block the very thread that has to run the
  // request.
  if (shell.on_main_thread()) return request();
  // The request runs under the lock, so a caller that gave up never has it run afterwards
  // with its references gone.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool abandoned = false;
    std::optional<Status> result;
  };
  // Shared ownership, because after a timeout the posted closure can outlive this call.
  auto pending = std::make_shared<Pending>();
  shell.post_to_main([pending, request] {
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned) return;
    pending->result = request();
    pending->done.notify_all();
  });
  // The predicate also catches a result stored before the wait began. If the request is running
  // when the 5 seconds end, the waiter must first get the mutex back, then finds the result and
  // returns it, so the call can take longer than 5 seconds.
  std::unique_lock lock(pending->mutex);
  // An event loop that has stopped never answers; do not hang the caller with it.
  if (!pending->done.wait_for(lock, std::chrono::seconds(5), [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return fail("the window request was not answered");
  }
  return std::move(*pending->result);
}

}  // namespace quillory::windows
