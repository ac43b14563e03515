/*
 * Registers the commands that web pages call to show, size, move, animate and layer windows. A
 * handler reads its arguments first, then finds its window, which is either main or the one whose
 * page made the call, and turns the outcome into a JSON reply. Shell state reports physical pixels
 * while pages send logical ones, so positions and sizes are divided by the scale factor before
 * they are combined with arguments. Some handlers return errors and others deliberately stay
 * silent and reply null, so the two styles are not interchangeable for callers. Flags such as the
 * workbench state, the close lock and the animation counter are shared with other window code
 * through accessor functions.
 */
#include "windows/window_commands.h"

#include <cmath>

#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/json.h"
#include "support/task_runtime.h"
#include "support/time.h"
#include "windows/edge_window.h"
#include "windows/geometry.h"
#include "windows/main_window.h"
#include "windows/resize_animation.h"
#include "windows/sizing.h"
#include "windows/window_state.h"
#include "support/numbers.h"

namespace quillory {

namespace {

using windows::WorkArea;
constexpr std::string_view kMain = shell::kMainLabel;

// Requires call.app.shell to be set. Handlers that act on the calling window go through
// calling_window first, which tests it.
shell::Shell& shell_of(CommandCall& call) {
  return *call.app.shell;
}

// The web-view window whose page made the call.
Result<std::string> calling_window(CommandCall& call) {
  if (call.window_label.empty()) return fail("the command was not called from a window");
  // The shell pointer is tested before it is used; a missing shell and an unknown label give the
  // same error.
  if (!call.app.shell || !call.app.shell->has_window(call.window_label))
    return fail(shell::window_not_found_text(call.window_label));
  return call.window_label;
}

Status need_main(shell::Shell& shell) {
  if (!shell.has_window(kMain)) return fail(windows::kMainNotFound);
  return {};
}

struct MobrelSize {
  double width, height;
};
// The width may reach the area's width less 40 and the height the full area height, but the
// minimum wins when the area is smaller than that. On an area 1920 wide, a request for 3000 gives
// 1880.
MobrelSize clamp_mobrel(const WorkArea& a, double width, double height) {
  return {
      std::min(std::max(width, windows::kMobrelMinWidth), std::max(a.width - 40, windows::kMobrelMinWidth)),
      std::min(std::max(height, windows::kMobrelMinHeight), std::max(a.height, windows::kMobrelMinHeight))};
}

CommandReply done(Status s) {
  if (!s) return fail(std::move(s).error());
  return Json(nullptr);
}

// ---- mobrel visibility and locks ----

void register_mobrel(CommandTable& table) {
  table.add("open_mobrel", CommandMode::Sync, "{width: number, height: number, mode?: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(mode, call.args.optional_string("mode"));
    return done(windows::show_mobrel(shell_of(call), width, height, mode));
  });
  table.add("close_mobrel", CommandMode::Sync, "{mode?: string} -> null", [](CommandCall& call) -> CommandReply {
    // Read although unused, so that a value of the wrong type is still refused.
    QY_TRY(mode, call.args.optional_string("mode"));
    (void)mode;
    shell::Shell& s = shell_of(call);
    QY_CHECK(need_main(s));
    windows::apply_normal_window_flags(s, kMain);
    // This command shows main with its normal flags and announces it as opened; it does not hide
    // anything.
    QY_CHECK(s.show_window(kMain));
    s.emit("mobrel-opened", nullptr);
    return Json(nullptr);
  });
  table.add("consume_post_install_launch", CommandMode::Sync, "{width: number, height: number, mode?: string} -> boolean", [](CommandCall& call) -> CommandReply {
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(mode, call.args.optional_string("mode"));
    // The exchange reads and clears the flag in one step, so only one call can see the pending
    // launch. The arguments are read before it, so a malformed call does not use the launch up.
    if (!windows::post_install_launch_pending().exchange(false, std::memory_order_acq_rel))
      return Json(false);
    // The startup close lock ends here, before the window is shown.
    windows::startup_close_lock_deadline().store(0);
    QY_CHECK(windows::show_mobrel(shell_of(call), width, height, mode));
    return Json(true);
  });
  table.add("set_anti_touch_lock", CommandMode::Sync, "{locked: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(locked, call.args.boolean("locked"));
    windows::anti_touch_lock().store(locked);
    return Json(nullptr);
  });
  table.add("set_startup_close_lock", CommandMode::Sync, "{ms: integer} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(ms, call.args.required_as<uint64_t>("ms", json::to_u64));
    // 0 clears the lock; any other value sets a deadline that many milliseconds from now.
    windows::startup_close_lock_deadline().store(ms == 0 ? 0 : windows::deadline_after(now_ms(), ms));
    return Json(nullptr);
  });
  table.add("set_main_workbench_active", CommandMode::Sync, "{active: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(active, call.args.boolean("active"));
    // set_topmost reads this flag as well: while it is set, a page in main cannot change main's
    // level.
    windows::main_workbench_active().store(active);
    if (shell_of(call).has_window(kMain)) windows::apply_normal_window_flags(shell_of(call), kMain);
    return Json(nullptr);
  });
}

// ---- sizing, moving and level ----

Status resize_main_keep_right(shell::Shell& s, double width, double height) {
  QY_CHECK(need_main(s));
  QY_TRY(a, windows::window_monitor_bounds(s, kMain));
  auto [w, h] = clamp_mobrel(a, width, height);
  // Used when the window's state cannot be read: since old_width equals w, x comes out as
  // a.right() - w, at the area's top right corner.
  double left = a.right() - w, top = a.y, old_width = w;
  if (auto st = s.window_state(kMain)) {
    left = st->outer_position.x / a.scale_factor;
    top = st->outer_position.y / a.scale_factor;
    old_width = st->outer_size.width / a.scale_factor;
  }
  // The inner max keeps the upper bound from falling below the lower one when the window is wider
  // than the area; the left edge then wins.
  double x = clamp_between(left + old_width - w, a.x, std::max(a.right() - w, a.x));
  double y = clamp_between(top, a.y, std::max(a.bottom() - h, a.y));
  return windows::set_window_bounds(s, kMain, x, y, w, h);
}

CommandReply resize_mobrel(CommandCall& call) {
  QY_TRY(width, call.args.f64("width"));
  QY_TRY(height, call.args.f64("height"));
  return done(resize_main_keep_right(shell_of(call), width, height));
}

// A calling-window command whose reads and requests all stay silent.
using QuietBody = std::function<void(shell::Shell&, const std::string&, const shell::WindowState&)>;

void register_sizing(CommandTable& table) {
  // Both command names share one handler.
  table.add("resize_mobrel", CommandMode::Sync, "{width: number, height: number} -> null", resize_mobrel);
  table.add("sync_mobrel_bounds", CommandMode::Sync, "{width: number, height: number} -> null", resize_mobrel);
  table.add("resize_mobrel_at_right", CommandMode::Sync, "{width: number, height: number, rightEdge: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(right_edge, call.args.f64("rightEdge"));
    shell::Shell& s = shell_of(call);
    QY_CHECK(need_main(s));
    QY_TRY(a, windows::window_monitor_bounds(s, kMain));
    auto [w, h] = clamp_mobrel(a, width, height);
    double top = a.y;
    // Only the vertical position is taken from the window; the horizontal one follows from the
    // right edge the page sends. If the position cannot be read, the window goes to the top of the
    // area.
    if (auto p = windows::outer_position(s, kMain)) top = p->y / a.scale_factor;
    double x = clamp_between(right_edge - w, a.x, std::max(a.right() - w, a.x));
    double y = clamp_between(top, a.y, std::max(a.bottom() - h, a.y));
    return done(windows::set_window_bounds(s, kMain, x, y, w, h));
  });
  table.add("resize_mobrel_from_right", CommandMode::Sync, "{width: number, height: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    shell::Shell& s = shell_of(call);
    QY_CHECK(need_main(s));
    QY_TRY(a, windows::window_monitor_bounds(s, kMain));
    (void)s.set_min_size(kMain, shell::LogicalSize{windows::kMobrelMinWidth, windows::kMobrelMinHeight});
    // Here the left edge stays and the window grows or shrinks on its right side, unlike
    // resize_mobrel. Positions left of or above the area are moved onto its edge.
    double left = a.x, top = a.y;
    if (auto p = windows::outer_position(s, kMain)) {
      left = std::max(p->x / a.scale_factor, a.x);
      top = std::max(p->y / a.scale_factor, a.y);
    }
    auto [w, h] = clamp_mobrel(a, width, height);
    // Moves the window up only when its bottom would leave the area: with the bottom at 1080, h =
    // 800 and top = 400, y is 280. The outer max keeps it from going above the area.
    double y = std::min(top, std::max(a.bottom() - h, a.y));
    return done(windows::set_window_bounds(s, kMain, left, y, w, h));
  });
  table.add("get_mobrel_right_edge", CommandMode::Sync, "{} -> number", [](CommandCall& call) -> CommandReply {
    shell::Shell& s = shell_of(call);
    QY_CHECK(need_main(s));
    // An unknown scale counts as 1, whereas a position or size that cannot be read is an error.
    double scale = windows::window_scale(s, kMain).value_or(1);
    QY_TRY(p, windows::outer_position(s, kMain));
    QY_TRY(size, windows::outer_size(s, kMain));
    return Json(p.x / scale + size.width / scale);
  });
  table.add("update_bounds", CommandMode::Sync, "{width: number, height: number, keepRight: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(keep_right, call.args.boolean("keepRight"));
    shell::Shell& s = shell_of(call);
    // The state is read before the resize because the old width is needed for the right edge.
    // Without a state the command replies null and changes nothing.
    auto st = s.window_state(label);
    if (!st) return Json(nullptr);
    double sc = st->scale_factor;
    (void)s.set_size(label, {width, height});
    // The window's own right edge is kept: an outer x of 600 and an outer width of 300 at scale
    // 1.5 put it at 400 + 200 = 600, so a new width of 250 gives x = 350.
    double x = keep_right ? st->outer_position.x / sc + st->outer_size.width / sc - width
                          : st->outer_position.x / sc;
    (void)s.set_position(label, {x, st->outer_position.y / sc});
    return Json(nullptr);
  });
  table.add("sys_update_bounds", CommandMode::Sync, "{width: number, height: number, keepRight: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(keep_right, call.args.boolean("keepRight"));
    shell::Shell& s = shell_of(call);
    // Unlike update_bounds, every step here reports its failure to the page.
    QY_TRY(sc, windows::window_scale(s, label));
    QY_TRY(p, windows::outer_position(s, label));
    double x = p.x / sc, y = p.y / sc;
    if (keep_right) {
      // Keeping right means the right edge of the monitor's work area here, not the window's own.
      // Without a monitor the current x stays.
      QY_TRY(monitor, s.current_monitor(label));
      if (monitor) x = windows::monitor_work_area(*monitor).right() - width;
    }
    QY_CHECK(s.set_size(label, {width, height}));
    QY_CHECK(s.set_position(label, {x, y}));
    return Json(nullptr);
  });
  table.add("snap_to_right", CommandMode::Sync, "{width: number, height: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    shell::Shell& s = shell_of(call);
    // Each missing piece of information ends the command with null rather than an error. The
    // vertical position is kept.
    auto monitor = s.current_monitor(label);
    if (!monitor || !*monitor) return Json(nullptr);
    auto st = s.window_state(label);
    if (!st) return Json(nullptr);
    (void)s.set_size(label, {width, height});
    (void)s.set_position(label, {windows::monitor_work_area(**monitor).right() - width,
                                 st->outer_position.y / st->scale_factor});
    return Json(nullptr);
  });
  // Shared by the two drag commands below. Each call adds its delta to the position as it is now,
  // so nothing has to be remembered between calls.
  auto drag = [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(dx, call.args.f64("dx"));
    QY_TRY(dy, call.args.f64("dy"));
    shell::Shell& s = shell_of(call);
    if (auto st = s.window_state(label)) {
      double sc = st->scale_factor;
      (void)s.set_position(label, {st->outer_position.x / sc + dx, st->outer_position.y / sc + dy});
    }
    return Json(nullptr);
  };
  table.add("drag_window", CommandMode::Sync, "{dx: number, dy: number} -> null", drag);
  table.add("sys_drag_window", CommandMode::Sync, "{dx: number, dy: number} -> null", drag);
  table.add("move_current_window_by", CommandMode::Sync, "{dx: number, dy: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(dx, call.args.f64("dx"));
    QY_TRY(dy, call.args.f64("dy"));
    // NaN would pass both range tests in round_to_i32 and reach its cast, so values that are not
    // finite are stopped here.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return fail("invalid move delta");
    shell::Shell& s = shell_of(call);
    QY_TRY(sc, windows::window_scale(s, label));
    QY_TRY(p, windows::outer_position(s, label));
    // The delta is converted to whole physical pixels before it is added: 3 logical pixels at
    // scale 1.5 are 4.5, rounded to 5.
    int32_t ddx = windows::round_to_i32(dx * sc), ddy = windows::round_to_i32(dy * sc);
    shell::PhysicalPosition moved{windows::saturate_i32(p.x + ddx), windows::saturate_i32(p.y + ddy)};
    shell::PhysicalPosition target = moved;
    if (windows::is_note_label(label)) {
      if (auto size = windows::outer_size(s, label)) {
        std::vector<windows::NoteRect> others;
        // Notes are found by probing their labels, "note" and then "note_1" to "note_50"; a note
        // with another label is no snap target. The moving note is skipped, as it would otherwise
        // snap to itself.
        for (int i = 0; i <= 50; ++i) {
          std::string other = i == 0 ? std::string("note") : "note_" + std::to_string(i);
          if (other == label || !s.has_window(other)) continue;
          auto st = s.window_state(other);
          // Hidden notes must not attract a visible one.
          if (!st || !st->visible) continue;
          others.push_back(
              {st->outer_position.x, st->outer_position.y, st->outer_size.width, st->outer_size.height});
        }
        auto scale = windows::window_scale(s, label);
        int32_t t = windows::snap_threshold(scale ? std::optional<double>(*scale) : std::nullopt);
        // Snapping gets the position before the move and the delta along with the result, since it
        // needs them to let a note leave an edge.
        target = windows::snap_note_position(p, {ddx, ddy}, moved, *size, others, t);
      }
    }
    return done(s.set_physical_position(label, target));
  });
  table.add("resize_current_window", CommandMode::Sync, "{width: number, height: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    shell::Shell& s = shell_of(call);
    // The minimum is set first, so that the window may shrink to the smallest size
    // clamp_window_size allows for notes.
    if (windows::is_note_label(label)) (void)s.set_min_size(label, shell::LogicalSize{48, 48});
    return done(s.set_size(label, windows::clamp_window_size(label, width, height)));
  });
  table.add("set_topmost", CommandMode::Sync, "{topmost: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(topmost, call.args.boolean("topmost"));
    shell::Shell& s = shell_of(call);
    // While the workbench is active, the requested level is ignored for main and its normal flags
    // are applied again.
    if (label == kMain && windows::main_workbench_active().load()) {
      windows::apply_normal_window_flags(s, label);
      return Json(nullptr);
    }
    return done(s.set_always_on_top(label, topmost));
  });
  table.add("toggle_pin", CommandMode::Sync, "{pinned: boolean} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(pinned, call.args.boolean("pinned"));
    (void)pinned;  // pinning always raises a note and always normalises main
    shell::Shell& s = shell_of(call);
    // Main gets its normal flags; any other calling window is raised.
    if (label == kMain)
      windows::apply_normal_window_flags(s, label);
    else
      (void)s.set_always_on_top(label, true);
    return Json(nullptr);
  });
  auto pass_through = [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    // A window that ignores the cursor passes clicks to what lies beneath it, so turning this off
    // again must not depend on a click in that window.
    QY_TRY(ignore, call.args.boolean("ignore"));
    (void)shell_of(call).set_ignore_cursor_events(label, ignore);
    return Json(nullptr);
  };
  table.add("set_mobrel_pass_through", CommandMode::Sync, "{ignore: boolean} -> null", pass_through);
  table.add("set_ignore_mouse", CommandMode::Sync, "{ignore: boolean} -> null", pass_through);
  table.add("show_system_notification", CommandMode::Sync, "{title: string, body: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(title, call.args.string("title"));
    QY_TRY(body, call.args.string("body"));
    return fail("system notifications are only wired for Windows right now");
  });
}

// ---- resize animation ----

void register_animation(CommandTable& table) {
  table.add("animate_current_window_resize", CommandMode::Sync, "{width: number, height: number, durationMs?: integer} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(duration, call.args.optional_as<uint64_t>("durationMs", json::to_u64));
    shell::Shell& s = shell_of(call);
    if (windows::is_note_label(label)) (void)s.set_min_size(label, shell::LogicalSize{48, 48});
    // The animation starts from the current size, so a window whose state cannot be read is an
    // error here, not a silent null.
    QY_TRY(st, s.window_state(label));
    windows::ResizeAnimation a;
    // fetch_add returns the old value, so adding 1 gives the number this animation owns. A later
    // start or a cancel raises the counter, and this number is then no longer the current one.
    a.generation = windows::resize_animation_generation().fetch_add(1) + 1;
    // 110 ms unless the page says otherwise; 0 is raised to 1, so the duration is never zero.
    a.duration_ms = std::max<uint64_t>(duration.value_or(110), 1);
    // Converted to logical pixels to match the target: 1200 physical pixels at scale 1.5 start at
    // 800.
    a.start_width = st.outer_size.width / st.scale_factor;
    a.start_height = st.outer_size.height / st.scale_factor;
    auto target = windows::clamp_window_size(label, width, height);
    a.target_width = target.width;
    a.target_height = target.height;
    shell::Shell* shell = &s;
    // The job can run on after this handler has returned, so the label and settings are captured
    // by value. The shell is held as a plain pointer and must outlive the job.
    auto job = [shell, label, a] {
      // The job runs on a blocking task, so each size is handed to the main thread. A failed step
      // is ignored.
      auto step = [shell, label](double w, double h) {
        (void)windows::on_main(*shell, [shell, label, w, h] { return shell->set_size(label, {w, h}); });
      };
      windows::run_window_resize_animation(a, step, windows::real_animation_timing());
    };
    if (call.app.runtime)
      call.app.runtime->spawn_blocking(job);
    else
      return fail("the task runtime is not running");
    return Json(nullptr);
  });
  table.add("cancel_current_window_resize_animation", CommandMode::Sync, "{} -> null", [](CommandCall&) -> CommandReply {
    // Nothing is stopped directly: raising the shared counter makes the number of any running
    // animation outdated. With no animation running this has no effect beyond the count.
    windows::resize_animation_generation().fetch_add(1);
    return Json(nullptr);
  });
}

// ---- edge trigger ----

void register_edge(CommandTable& table) {
  table.add("position_edge", CommandMode::Sync, "{height: number, mode?: string, x?: number, y?: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(height, call.args.f64("height"));
    (void)height;  // the strip height is fixed by the work area
    QY_TRY(mode, call.args.optional_string("mode"));
    QY_TRY(x, call.args.optional_f64("x"));
    QY_TRY(y, call.args.optional_f64("y"));
    // The strip's placement is left to position_edge_window; the optional values are passed on
    // even when absent.
    return done(windows::position_edge_window(shell_of(call), mode, x, y));
  });
  table.add("show_edge", CommandMode::Sync, "{height: number, mode?: string, x?: number, y?: number} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(mode, call.args.optional_string("mode"));
    QY_TRY(x, call.args.optional_f64("x"));
    QY_TRY(y, call.args.optional_f64("y"));
    (void)height, (void)mode, (void)x, (void)y;
    // The trigger only becomes visible through position_edge.
    windows::hide_edge_window(shell_of(call));
    return Json(nullptr);
  });
  table.add("hide_edge", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    shell::Shell& s = shell_of(call);
    // A missing edge window is reported here, while show_edge hides the trigger without reporting
    // anything.
    if (!s.has_window(shell::kEdgeLabel)) return fail(windows::kEdgeNotFound);
    return done(s.hide_window(shell::kEdgeLabel));
  });
  table.add("refresh_edge_drop_targets", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    // The only effect is the check that the call came from an existing window.
    QY_TRY(label, calling_window(call));
    (void)label;
    return Json(nullptr);
  });
}

}  // namespace

// Command names must be unique across these groups, as they all go into the same table.
void register_window_commands(CommandTable& table) {
  register_mobrel(table);
  register_sizing(table);
  register_animation(table);
  register_edge(table);
  register_desktop_commands(table);
}

}  // namespace quillory
