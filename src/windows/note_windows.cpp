/*
 * Creates, places, shows and hides the desktop note windows. A show request is checked and
 * numbered at once, then carried out on a pool thread that sends each step to the main thread.
 * Every show and hide of a label raises the same counter, and that number tells a running show or
 * a delayed close whether it is still the latest request. Labels are therefore validated before
 * they are counted, and counted before any work is handed off.
 */
#include "windows/note_windows.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "shell/app_config.h"
#include "support/log.h"
#include "support/task_runtime.h"
#include "windows/geometry.h"
#include "support/numbers.h"

namespace quillory::windows {

namespace {

constexpr double kDefaultWidth = 360, kDefaultHeight = 320, kMinSide = 48;
constexpr double kCascadeX = 28, kCascadeY = 24;

// Shows and hides of one label, counted in the order they came (on the main thread). A showing
// goes on only while no later request came; a pending close acts only when no show came after
// the hide that scheduled it.
struct Generations {
  std::mutex mutex;
  // Entries are never removed, so the numbers of a label keep rising after its window closes and
  // an old pending close cannot match a newer request.
  std::map<std::string, uint64_t, std::less<>> by_label;
  uint64_t bump(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = by_label.find(label);
    if (it == by_label.end()) it = by_label.emplace(std::string(label), 0).first;
    // The first request gets 1, which leaves 0 free for a NoteShowRequest that was never numbered.
    return ++it->second;
  }
  uint64_t current(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = by_label.find(label);
    return it == by_label.end() ? 0 : it->second;
  }
};
Generations& generations() {
  static Generations g;
  return g;
}

bool transient(std::optional<uint32_t> index) {
  return index && *index >= 3;
}

shell::WindowConfig build_config(std::string_view label) {
  shell::WindowConfig c = shell::note_window_config(label);
  c.title = "Desktop note";
  return c;
}

Status look_up_or_build(shell::Shell& shell, std::string_view label) {
  if (shell.has_window(label)) return {};
  return shell.create_window(build_config(label));
}

double side(std::optional<double> v, double fallback) {
  if (!v) return fallback;
  // std::max would hand a NaN back, because comparing it with kMinSide is false.
  if (std::isnan(*v)) return kMinSide;
  return std::max(*v, kMinSide);
}

// The main window's monitor is preferred, so a note opens on the same screen; the note's own
// monitor is second. With neither, positions are not clamped.
std::optional<WorkArea> anchor_area(shell::Shell& shell, std::string_view label) {
  if (shell.has_window(shell::kMainLabel))
    if (auto m = shell.current_monitor(shell::kMainLabel); m && *m) return monitor_work_area(**m);
  if (auto m = shell.current_monitor(label); m && *m) return monitor_work_area(**m);
  return std::nullopt;
}

}  // namespace

Result<std::optional<uint32_t>> parse_note_label(std::string_view label) {
  if (label == "note") return std::optional<uint32_t>{};
  auto invalid = [&] { return fail(fmt::format("invalid note window label: {}", label)); };
  if (!label.starts_with("note_")) return invalid();
  std::string_view digits = label.substr(5);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing: it is at most 4294967295
    // before the next multiplication.
    if (value > std::numeric_limits<uint32_t>::max()) return invalid();
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(value));
}

Result<std::optional<uint32_t>> check_note_label(std::string_view label) {
  QY_TRY(index, parse_note_label(label));
  // The plain "note" has no index and passes; note_0 and note_9 are refused.
  if (index && (*index < 1 || *index > kMaxNotes))
    return fail(fmt::format("桌面便签最多同时保留 {} 个，请先关闭一个便签。", kMaxNotes));
  return index;
}

Status prewarm_note_window(shell::Shell& shell, std::string_view label) {
  QY_TRY(index, check_note_label(label));
  // Transient notes are built on first show, so prewarming one succeeds without doing anything.
  if (transient(index)) return {};
  return look_up_or_build(shell, label);
}

void run_note_show(shell::Shell& shell, const NoteShowRequest& r) {
  const std::string label = r.label;
  // Each step runs on the main thread, where the show and hide commands run too, so the check
  // that no later request came and the step itself cannot be split by one.
  bool superseded = false;
  // A superseded step reports success, so standing down is not logged as a failure. The flag then
  // skips the remaining steps without another trip to the main thread. A sequence of 0 turns the
  // check off.
  auto main_step = [&](const std::function<Status()>& step) -> Status {
    if (superseded) return {};
    return on_main(shell, [&]() -> Status {
      if (r.sequence && generations().current(label) != r.sequence) {
        superseded = true;
        return {};
      }
      return step();
    });
  };
  if (auto built = main_step([&] { return look_up_or_build(shell, label); }); !built) {
    log_info("windows", "show note window failed: {}", built.error());
    return;
  }
  auto index = parse_note_label(label);
  // The cascade starts at zero: note_1 gives 0 and note_3 gives 2, while "note" counts as 0 too.
  double k = index && *index ? static_cast<double>(**index - 1) : 0;
  double w = side(r.width, kDefaultWidth), h = side(r.height, kDefaultHeight);
  (void)main_step([&] { return shell.set_min_size(label, shell::LogicalSize{kMinSide, kMinSide}); });
  (void)main_step([&] { return shell.set_size(label, {w, h}); });
  (void)main_step([&] { return shell.set_always_on_top(label, r.topmost.value_or(false)); });
  (void)main_step([&]() -> Status {
    std::optional<WorkArea> a = anchor_area(shell, label);
    auto clamp = [&](double x, double y) -> shell::LogicalPosition {
      return {clamp_between(x, a->x, std::max(a->right() - w, a->x)),
              clamp_between(y, a->y, std::max(a->bottom() - h, a->y))};
    };
    // Both coordinates are needed; one alone is ignored.
    if (r.x && r.y)
      return shell.set_position(label, a ? clamp(*r.x, *r.y) : shell::LogicalPosition{*r.x, *r.y});
    // A note already on screen stays put when no position is asked for.
    if (window_visible(shell, label) || !a) return {};
    // For note_3 at 360 x 320 in a 1920 x 1040 area at the origin: x = 780 + 56 = 836 and y = 360
    // + 48 = 408.
    return shell.set_position(
        label, clamp(a->x + (a->width - w) / 2 + kCascadeX * k, a->y + (a->height - h) / 2 + kCascadeY * k));
  });
  // Comes after sizing and placing, so the note does not appear at its old bounds first. Unlike
  // those steps, a failure here ends the showing.
  if (auto shown = main_step([&] { return shell.show_window(label); }); !shown) {
    log_info("windows", "show note window failed: {}", shown.error());
    return;
  }
  (void)main_step([&] { return shell.focus_window(label); });
}

Status show_note_window(shell::Shell& shell, TaskRuntime& runtime, NoteShowRequest request) {
  QY_TRY(index, check_note_label(request.label));
  (void)index;
  // Numbered here and not on the pool thread, where the order would depend on which task ran
  // first.
  request.sequence = generations().bump(request.label);
  // The task keeps a plain pointer, so the shell must outlive the tasks it is handed to.
  shell::Shell* s = &shell;
  runtime.spawn_blocking([s, request = std::move(request)] { run_note_show(*s, request); });
  return {};
}

Status hide_note_window(shell::Shell& shell, TaskRuntime& runtime, std::string_view label) {
  QY_TRY(index, check_note_label(label));
  // Counted before anything else: a showing still on its way stands down even when the window
  // does not exist yet.
  uint64_t hidden_at = generations().bump(label);
  if (!shell.has_window(label)) return {};
  QY_CHECK(shell.hide_window(label));
  if (!transient(index)) return {};
  shell::Shell* s = &shell;
  // The delayed task needs its own copy; the view may be gone by then.
  std::string name(label);
  runtime.after(std::chrono::milliseconds(160), [s, name, hidden_at] {
    (void)on_main(*s, [s, name, hidden_at]() -> Status {
      // A show since this hide keeps the window.
      if (generations().current(name) != hidden_at || !s->has_window(name)) return {};
      return s->close_window(name);
    });
  });
  return {};
}

}  // namespace quillory::windows
