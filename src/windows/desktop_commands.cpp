// The snip overlay, screen-area capture, desktop note and shortcut settings commands.
#include <fmt/format.h>

#include <cmath>

#include "shell/host_helpers.h"
#include "media/web_image_cache_dir.h"
#include "platform/screen_capture.h"
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/json.h"
#include "support/task_runtime.h"
#include "windows/geometry.h"
#include "windows/main_window.h"
#include "windows/note_windows.h"
#include "windows/screen_area_capture.h"
#include "windows/shortcut_settings.h"
#include "windows/snip_window.h"
#include "windows/window_commands.h"

namespace quillory {

namespace {

using windows::capture_position;
using windows::capture_size;
using windows::CaptureRect;
using windows::on_main;

constexpr std::string_view kSnip = shell::kSnipLabel;
constexpr std::string_view kMain = shell::kMainLabel;

// The shell must be present. Handlers that begin with calling_window have had that checked, with
// an error reply if it is missing.
shell::Shell& shell_of(CommandCall& call) {
  return *call.app.shell;
}

// Gives the caller's label only while its window exists, so later steps can use it to read, hide
// and move that window.
Result<std::string> calling_window(CommandCall& call) {
  if (call.window_label.empty()) return fail("the command was not called from a window");
  if (!call.app.shell || !call.app.shell->has_window(call.window_label))
    return fail(shell::window_not_found_text(call.window_label));
  return call.window_label;
}

// The pointer is borrowed: the slot in the shell's state keeps ownership. A missing shell, slot or
// capture object all give the same error.
Result<platform::ScreenCapture*> capture_of(CommandCall& call) {
  auto* slot = call.app.shell ? call.app.shell->states().try_get<platform::ScreenCaptureSlot>() : nullptr;
  if (!slot || !slot->capture) return fail("screen capture is not available");
  return slot->capture.get();
}

// Window reads and requests from a pool thread, each on the main thread in turn.
Result<shell::WindowState> state_on_main(shell::Shell& s, std::string_view label) {
  // The window state leaves the lambda through this local, since the Status from on_main only
  // tells whether the call went through. It is written by reference, so on_main has to finish the
  // lambda before it returns, and the value is read only after success.
  std::optional<Result<shell::WindowState>> out;
  Status ran = on_main(s, [&]() -> Status {
    out = s.window_state(label);
    return {};
  });
  if (!ran) return fail(std::move(ran).error());
  return std::move(*out);
}

// Hides the window, which then is off the screen (the shell waits for the unmap), and parks it.
Status hide_for_capture(shell::Shell& s, std::string_view label) {
  // A window that could not be hidden would appear in the picture, so this failure ends the
  // capture. The move that follows is best effort, because the window is already off the screen.
  QY_CHECK(on_main(s, [&] { return s.hide_window(label); }));
  (void)on_main(s, [&] {
    return s.set_position(label, {windows::kParkingPosition, windows::kParkingPosition});
  });
  return {};
}

// In page units, before scaling. Whether x and y count from the window or from the desktop origin
// is up to the command that uses them.
struct AreaArgs {
  double x, y, width, height;
};
Result<AreaArgs> area_args(CommandCall& call) {
  QY_TRY(x, call.args.f64("x"));
  QY_TRY(y, call.args.f64("y"));
  QY_TRY(width, call.args.f64("width"));
  QY_TRY(height, call.args.f64("height"));
  return AreaArgs{x, y, width, height};
}

// Points relative to the window, through its scale and outer position.
Result<std::string> capture_area_to_file(CommandCall& call, const std::filesystem::path& folder,
                                         const std::string& label, AreaArgs a) {
  shell::Shell& s = shell_of(call);
  QY_TRY(capture, capture_of(call));
  // Read before the window is hidden, because hiding also parks it, and a position read afterwards
  // would be the parking place instead of where the user saw the window.
  QY_TRY(st, state_on_main(s, label));
  double sc = st.scale_factor;
  QY_CHECK(hide_for_capture(s, label));
  CaptureRect rect;
  rect.width = capture_size(a.width * sc);
  rect.height = capture_size(a.height * sc);
  // The offset is scaled and rounded before the window's position is added. With the window at x
  // 100, scale 1.5 and a.x 10.4, the offset 15.6 becomes 16 and capture_position receives 116.
  rect.x = windows::capture_position(static_cast<double>(st.outer_position.x) + std::round(a.x * sc));
  rect.y = windows::capture_position(static_cast<double>(st.outer_position.y) + std::round(a.y * sc));
  return windows::capture_snip_area_png(*capture, folder, rect);
}

// The page's viewport size comes along so that selection_rect can work out pixels per page unit
// for each axis, without using the window's scale factor.
struct SelectionArgs {
  double x, y, width, height, viewport_width, viewport_height;
};
Result<SelectionArgs> selection_args(CommandCall& call) {
  QY_TRY(a, area_args(call));
  QY_TRY(vw, call.args.f64("viewportWidth"));
  QY_TRY(vh, call.args.f64("viewportHeight"));
  return SelectionArgs{a.x, a.y, a.width, a.height, vw, vh};
}

// Keeps the divisor at 1 or more. NaN needs its own test because std::max(v, 1.0) would return the
// NaN: the comparison with it is false, and then the first argument wins.
double viewport(double v) {
  return std::isnan(v) ? 1 : std::max(v, 1.0);
}

// Page coordinates of a full-window overlay to screen pixels.
CaptureRect selection_rect(const shell::WindowState& st, const SelectionArgs& a) {
  // An overlay 1920 pixels wide with a viewport width of 1280 gives 1.5, so a.x 100 becomes an
  // offset of 150 and a width of 200 becomes 300. This holds only while the page fills the
  // window's whole outer size.
  double sx = static_cast<double>(st.outer_size.width) / viewport(a.viewport_width);
  double sy = static_cast<double>(st.outer_size.height) / viewport(a.viewport_height);
  CaptureRect rect;
  rect.x = capture_position(static_cast<double>(st.outer_position.x) + std::round(a.x * sx));
  rect.y = capture_position(static_cast<double>(st.outer_position.y) + std::round(a.y * sy));
  rect.width = capture_size(a.width * sx);
  rect.height = capture_size(a.height * sy);
  return rect;
}

// The overlay's capture: from the still it showed when there is one (the windows it uncovers
// may not have repainted yet without a compositor), else from the screen.
Result<std::string> capture_under_overlay(shell::Shell& s, platform::ScreenCapture& live,
                                          const std::filesystem::path& folder, CaptureRect rect) {
  // When there is a still, the overlay's backdrop is also cleared on the main thread, if the
  // window still exists. A failure there is ignored because the picture no longer depends on the
  // overlay.
  std::optional<windows::ScreenStill> still = windows::take_snip_still(s);
  if (!still) return windows::capture_snip_area_png(live, folder, rect);
  (void)on_main(s, [&] { return s.has_window(kSnip) ? s.set_window_backdrop(kSnip, std::nullopt) : Status{}; });
  // Presents the still through the same capture interface, so cropping and writing the file run
  // the same way as for the live screen. The still is a local declared earlier and so outlives
  // this wrapper.
  windows::StillCapture from_still(live, still->display, still->image);
  return windows::capture_snip_area_png(from_still, folder, rect);
}

Result<std::string> capture_selection(CommandCall& call, const std::string& label, const SelectionArgs& a) {
  shell::Shell& s = shell_of(call);
  QY_TRY(capture, capture_of(call));
  QY_TRY(st, state_on_main(s, label));
  // The state was read just above, so the rectangle still describes the visible window although it
  // is hidden here and parked below. Only a failed hide stops the capture.
  QY_CHECK(on_main(s, [&] { return s.hide_window(label); }));
  CaptureRect rect = selection_rect(st, a);
  (void)on_main(s, [&] {
    return s.set_position(label, {windows::kParkingPosition, windows::kParkingPosition});
  });
  std::filesystem::path folder = intake::resolve_web_image_cache_dir(call.app.data_dir);
  // A still belongs to the snip overlay only; a selection made in another window is taken from the
  // live screen.
  if (label == kSnip) return capture_under_overlay(s, *capture, folder, rect);
  return windows::capture_snip_area_png(*capture, folder, rect);
}

// Passes an error on unchanged and wraps a path as a JSON string, so the file commands share one
// form of reply.
CommandReply text_reply(Result<std::string> r) {
  if (!r) return fail(std::move(r).error());
  return Json(std::move(*r));
}

void register_snip(CommandTable& table) {
  table.add("show_snip_window", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    QY_CHECK(windows::show_snip_window(shell_of(call)));
    return Json(nullptr);
  });
  table.add("hide_snip_window", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    windows::hide_snip_window(shell_of(call));
    return Json(nullptr);
  });
  table.add("recover_after_snip", CommandMode::Sync, "{restoreMobrel: boolean, width: number, height: number, mode?: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(restore, call.args.boolean("restoreMobrel"));
    // The sizes are required although they are not used: a call that leaves one out fails here,
    // before the main window is recovered.
    QY_TRY(width, call.args.f64("width"));
    QY_TRY(height, call.args.f64("height"));
    QY_TRY(mode, call.args.optional_string("mode"));
    (void)width, (void)height, (void)mode;  // the mobrel keeps its size
    windows::recover_main_after_snip(shell_of(call), restore);
    return Json(nullptr);
  });
  table.add("enter_snip_mode", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    // Acts on whichever window made the call, not on the snip overlay; exit_snip_mode works the
    // same way, so both have to be called from the window concerned.
    windows::enter_snip_mode(shell_of(call), label);
    return Json(nullptr);
  });
  table.add("exit_snip_mode", CommandMode::Sync, "{} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    windows::exit_snip_mode(shell_of(call), label);
    return Json(nullptr);
  });
}

// The commands differ in where their coordinates start and in how the picture gets back: as a data
// URL, as a file path in the reply, or as an event.
void register_capture(CommandTable& table) {
  table.add("capture_screen", CommandMode::Async, "{} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(capture, capture_of(call));
    shell::Shell& s = shell_of(call);
    // Three layers, hence the three stars below: whether the main thread filled it in, whether the
    // monitor query worked, and whether the window is on a monitor at all.
    std::optional<Result<std::optional<shell::MonitorInfo>>> current;
    QY_CHECK(on_main(s, [&]() -> Status {
      current = s.current_monitor(label);
      return {};
    }));
    if (!*current) return fail(std::move(*current).error());
    if (!**current) return fail("无法获取当前显示器");
    // Refers into `current`, which therefore has to stay unchanged until the display has been
    // chosen.
    const shell::MonitorInfo& monitor = ***current;
    QY_TRY(displays, capture->displays());
    if (displays.empty()) return fail("找不到任何可用屏幕");
    // The first display is the fallback when none has the same origin as the window's monitor. The
    // list was checked for being empty just before, so front() is valid.
    platform::CaptureDisplay chosen = displays.front();
    for (const auto& d : displays)
      if (d.x == monitor.position.x && d.y == monitor.position.y) {
        chosen = d;
        break;
      }
    // Offset 0, 0 with the display's own size takes the whole display.
    QY_TRY(image, capture->capture(chosen, 0, 0, chosen.width, chosen.height));
    QY_TRY(jpeg, windows::encode_jpeg(image, 75));
    return Json("data:image/jpeg;base64," + encode_base64(jpeg));
  });
  table.add("capture_screen_area", CommandMode::Sync, "{x: number, y: number, width: number, height: number} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(a, area_args(call));
    // A private folder with owner-only files: screen contents never land in the shared /tmp.
    std::filesystem::path folder = windows::private_capture_dir();
    // The folder has to exist before its permissions can be set and before the capture writes into
    // it.
    QY_CHECK(create_dirs(folder));
    std::error_code ec;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    QY_TRY(path, capture_area_to_file(call, folder, label, a));
    // The capture goes through a file, which is read back here because this command replies with
    // the picture itself, not with a path.
    QY_TRY(bytes, read_file(path));
    return Json("data:image/png;base64," + encode_base64(bytes));
  });
  table.add("capture_screen_area_to_file", CommandMode::Async, "{x: number, y: number, width: number, height: number} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(a, area_args(call));
    // Same geometry and hiding as capture_screen_area, but the picture goes to the web image cache
    // folder and the reply is its path.
    return text_reply(
        capture_area_to_file(call, intake::resolve_web_image_cache_dir(call.app.data_dir), label, a));
  });
  table.add("capture_screen_area_absolute_to_file", CommandMode::Async, "{x: number, y: number, width: number, height: number} -> string",
            [](CommandCall& call) -> CommandReply {
              QY_TRY(label, calling_window(call));
              QY_TRY(a, area_args(call));
              shell::Shell& s = shell_of(call);
              QY_TRY(capture, capture_of(call));
              QY_TRY(st, state_on_main(s, label));
              double sc = st.scale_factor;
              QY_CHECK(hide_for_capture(s, label));
              // The window's position is not added here, because x and y already count from the
              // desktop origin; the window only supplies the scale. At scale 1.5 an x of 200
              // becomes 300.
              CaptureRect rect{capture_position(a.x * sc), capture_position(a.y * sc),
                               capture_size(a.width * sc), capture_size(a.height * sc)};
              // Sent once the window is hidden but before the capture runs, so a listener cannot
              // take it as a sign that the file exists. The path comes with the reply.
              s.emit("snip-area-captured", nullptr);
              return text_reply(windows::capture_snip_area_png(
                  *capture, intake::resolve_web_image_cache_dir(call.app.data_dir), rect));
            });
  table.add("capture_snip_selection_to_file", CommandMode::Async, "{viewportWidth: number, viewportHeight: number, x: number, y: number, width: number, height: number} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, calling_window(call));
    QY_TRY(a, selection_args(call));
    // Hides and captures under the calling window. If that is the snip overlay itself, its still
    // is used when there is one.
    return text_reply(capture_selection(call, label, a));
  });
  table.add("capture_snip_window_selection_to_file", CommandMode::Async, "{viewportWidth: number, viewportHeight: number, x: number, y: number, width: number, height: number} -> string",
            [](CommandCall& call) -> CommandReply {
              QY_TRY(a, selection_args(call));
              // The target is the overlay whichever window calls, so its existence is checked here
              // in place of the caller's.
              if (!shell_of(call).has_window(kSnip)) return fail(windows::kSnipNotFound);
              return text_reply(capture_selection(call, std::string(kSnip), a));
            });
  table.add("complete_snip_selection", CommandMode::Async, "{viewportWidth: number, viewportHeight: number, x: number, y: number, width: number, height: number, noteX: number, noteY: number, restoreMobrel: boolean, mobrelWidth: number, mobrelHeight: number, mode?: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(a, selection_args(call));
    QY_TRY(note_x, call.args.f64("noteX"));
    QY_TRY(note_y, call.args.f64("noteY"));
    QY_TRY(restore, call.args.boolean("restoreMobrel"));
    QY_TRY(mobrel_width, call.args.f64("mobrelWidth"));
    QY_TRY(mobrel_height, call.args.f64("mobrelHeight"));
    QY_TRY(mode, call.args.optional_string("mode"));
    (void)mobrel_width, (void)mobrel_height, (void)mode;
    shell::Shell& s = shell_of(call);
    if (!s.has_window(kSnip)) return fail(windows::kSnipNotFound);
    // Has to come before the overlay is parked: the selection is turned into pixels from the place
    // and size it had on screen.
    QY_TRY(st, state_on_main(s, kSnip));
    windows::park_snip_window(s);
    bool main = s.has_window(kMain);
    // Gives the main window cursor events and its normal flags back before the capture. Neither
    // step can stop the snip, since the results are ignored.
    if (main)
      (void)on_main(s, [&] {
        (void)s.set_ignore_cursor_events(kMain, false);
        windows::apply_normal_window_flags(s, kMain);
        return Status{};
      });
    CaptureRect rect = selection_rect(st, a);
    // Not returned early on failure: the overlay is already parked by now, so the main window must
    // be recovered first. The error is folded into `path`, and both kinds of failure then take the
    // one branch below.
    auto facility = capture_of(call);
    Result<std::string> path =
        facility ? capture_under_overlay(s, **facility, intake::resolve_web_image_cache_dir(call.app.data_dir), rect)
                 : Result<std::string>(fail(std::move(facility).error()));
    if (!path) {
      windows::recover_main_after_snip(s, restore);
      return fail(std::move(path).error());
    }
    if (main) {
      // The event carries the selection in page units as it was passed in, not the pixel
      // rectangle. It is also the only way the path gets out, since the command itself replies
      // null.
      s.emit("snip-captured", Json{{"path", *path},
                                   {"x", a.x},
                                   {"y", a.y},
                                   {"width", a.width},
                                   {"height", a.height},
                                   {"noteX", note_x},
                                   {"noteY", note_y}});
      // Follows snip-captured, so a listener has the path before it hears of the recovery. The
      // failure branch above sends neither event from here.
      s.emit("snip-recovered", nullptr);
    }
    return Json(nullptr);
  });
}

void register_notes(CommandTable& table) {
  table.add("prewarm_note_window", CommandMode::Sync, "{label?: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(label, call.args.optional_string("label"));
    // Without a label the first note window, "note_1", is prepared.
    QY_CHECK(windows::prewarm_note_window(shell_of(call), label.value_or("note_1")));
    return Json(nullptr);
  });
  table.add("show_note_window", CommandMode::Sync, "{label?: string, width?: number, height?: number, x?: number, y?: number, topmost?: boolean} -> null", [](CommandCall& call) -> CommandReply {
    windows::NoteShowRequest r;
    QY_TRY(label, call.args.optional_string("label"));
    // The label is set only when given, so the request's own default stands otherwise. The other
    // fields are handed over as optionals, and a missing one stays empty.
    if (label) r.label = *label;
    QY_TRY(width, call.args.optional_f64("width"));
    QY_TRY(height, call.args.optional_f64("height"));
    QY_TRY(x, call.args.optional_f64("x"));
    QY_TRY(y, call.args.optional_f64("y"));
    QY_TRY(topmost, call.args.optional_boolean("topmost"));
    r.width = width, r.height = height, r.x = x, r.y = y, r.topmost = topmost;
    // Checked before the pointer is dereferenced in the next call; hide_note_window has the same
    // need.
    if (!call.app.runtime) return fail("the task runtime is not running");
    QY_CHECK(windows::show_note_window(shell_of(call), *call.app.runtime, std::move(r)));
    return Json(nullptr);
  });
  table.add("hide_note_window", CommandMode::Sync, "{label: string} -> null", [](CommandCall& call) -> CommandReply {
    // Required here, unlike in show_note_window, so a call without a label is an error and hides
    // nothing.
    QY_TRY(label, call.args.string("label"));
    if (!call.app.runtime) return fail("the task runtime is not running");
    QY_CHECK(windows::hide_note_window(shell_of(call), *call.app.runtime, label));
    return Json(nullptr);
  });
}

void register_shortcuts(CommandTable& table) {
  table.add("get_shortcut", CommandMode::Sync, "{name: string} -> string | null", [](CommandCall& call) -> CommandReply {
    QY_TRY(name, call.args.string("name"));
    auto value = windows::get_shortcut(call.app.data_dir, name);
    // A shortcut with no value gives null, not an error.
    return value ? Json(*value) : Json(nullptr);
  });
  table.add("update_shortcut", CommandMode::Sync, "{name: string, shortcut: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(name, call.args.string("name"));
    QY_TRY(shortcut, call.args.string("shortcut"));
    QY_CHECK(windows::update_shortcut(call.app.data_dir, name, shortcut));
    return Json(nullptr);
  });
  // A fixed answer that fits set_auto_start below, which refuses every change.
  table.add("get_auto_start", CommandMode::Async, "{} -> boolean", [](CommandCall&) -> CommandReply { return Json(false); });
  table.add("set_auto_start", CommandMode::Async, "{autoStart: boolean} -> null", [](CommandCall& call) -> CommandReply {
    // The argument is read first, so a malformed call gets an argument error and only a
    // well-formed one is told that the platform does not support this.
    QY_TRY(enabled, call.args.boolean("autoStart"));
    (void)enabled;
    return fail(unsupported_platform_error("auto_start"));
  });
}

}  // namespace

// The only function here visible to other source files. The groups above sit in an unnamed
// namespace, so a new group takes effect only once it is called from here.
void register_desktop_commands(CommandTable& table) {
  register_snip(table);
  register_capture(table);
  register_notes(table);
  register_shortcuts(table);
}

}  // namespace quillory
