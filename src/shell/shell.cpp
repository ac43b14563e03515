/*
 * Gives the shell interface its fallback behaviour, so an implementation overrides just the
 * operations it can perform. Most fallbacks ignore their arguments and return an error built from
 * one shared sentence; dialogs hand that error to their callback instead. The window lookup is the
 * exception that does real work, building on the virtual list of labels.
 */
#include "shell/shell.h"

#include <fmt/format.h>

#include "shell/app_config.h"

namespace quillory::shell {

// `what` opens the sentence and must read well before "is": "the tray" gives "the tray is not
// available in this shell".
std::string unsupported_shell_text(std::string_view what) {
  return fmt::format("{} is not available in this shell", what);
}

std::string window_not_found_text(std::string_view label) {
  return fmt::format("window not found: {}", label);
}

namespace {
// Serves the methods returning Status; those returning a Result with a value call fail()
// themselves with the same text.
Status unsupported(std::string_view what) { return fail(unsupported_shell_text(what)); }
}  // namespace

// Asks the virtual window_labels(), so a shell that overrides only that list gets a matching
// answer here. The comparison is exact and case-sensitive, and the base's empty list gives false.
bool Shell::has_window(std::string_view label) const {
  for (const auto& l : window_labels())
    if (l == label) return true;
  return false;
}

// The label is not looked up in these fallbacks, so even an unknown window yields the unsupported
// error, not "window not found".
Status Shell::create_window(const WindowConfig&) { return unsupported("creating windows"); }
Status Shell::show_window(std::string_view) { return unsupported("showing windows"); }
Status Shell::hide_window(std::string_view) { return unsupported("hiding windows"); }
Status Shell::focus_window(std::string_view) { return unsupported("focusing windows"); }
Status Shell::close_window(std::string_view) { return unsupported("closing windows"); }
Status Shell::minimize_window(std::string_view) { return unsupported("minimizing windows"); }
Status Shell::toggle_maximize(std::string_view) { return unsupported("maximizing windows"); }
Status Shell::set_size(std::string_view, LogicalSize) { return unsupported("window sizes"); }
Status Shell::set_min_size(std::string_view, std::optional<LogicalSize>) {
  return unsupported("window minimum sizes");
}
Status Shell::set_position(std::string_view, LogicalPosition) {
  return unsupported("window positions");
}
Status Shell::set_resizable(std::string_view, bool) { return unsupported("resizable windows"); }
Status Shell::set_always_on_top(std::string_view, bool) { return unsupported("always on top"); }
Status Shell::set_skip_taskbar(std::string_view, bool) { return unsupported("skip taskbar"); }
Status Shell::set_decorations(std::string_view, bool) { return unsupported("window decorations"); }
Status Shell::set_shadow(std::string_view, bool) { return unsupported("window shadows"); }
Status Shell::set_transparent(std::string_view, bool) { return unsupported("transparent windows"); }
Status Shell::set_ignore_cursor_events(std::string_view, bool) {
  return unsupported("ignoring cursor events");
}
Status Shell::start_dragging(std::string_view) { return unsupported("window dragging"); }
Result<WindowState> Shell::window_state(std::string_view) const {
  return fail(unsupported_shell_text("window state"));
}
Result<PhysicalPosition> Shell::cursor_position() const {
  return fail(unsupported_shell_text("the cursor position"));
}
Status Shell::set_physical_position(std::string_view, PhysicalPosition) {
  return unsupported("window positions");
}
// An error here differs from a successful nullopt, which means that the shell looked and could not
// tell the monitor.
Result<std::optional<MonitorInfo>> Shell::current_monitor(std::string_view) const {
  return fail(unsupported_shell_text("monitors"));
}
Result<std::vector<MonitorInfo>> Shell::available_monitors() const {
  return fail(unsupported_shell_text("monitors"));
}
// The item callback is dropped, not stored, so it never fires after this error.
Status Shell::set_app_menu(const std::vector<Menu>&, std::function<void(const std::string&)>) {
  return unsupported("the application menu");
}
Status Shell::set_window_backdrop(std::string_view, std::optional<RgbaImage>) {
  return unsupported("window backdrops");
}
Status Shell::create_tray(TraySpec) { return unsupported("the tray"); }
// `done` runs inside this call, before it returns, so whatever the callback uses must be ready
// beforehand.
void Shell::open_file_dialog(const FileDialogOptions&, PathsCallback done) {
  done(fail(unsupported_shell_text("file dialogs")));
}
void Shell::save_file_dialog(const FileDialogOptions&, PathCallback done) {
  done(fail(unsupported_shell_text("file dialogs")));
}
void Shell::message_dialog(const MessageDialogOptions&, AnswerCallback done) {
  done(fail(unsupported_shell_text("message dialogs")));
}
Status Shell::write_clipboard_text(std::string_view) { return unsupported("the clipboard"); }
Status Shell::write_clipboard_image(std::string_view) { return unsupported("the clipboard"); }
Status Shell::open_url(std::string_view) { return unsupported("opening addresses"); }
Status Shell::open_path(std::string_view) { return unsupported("opening files"); }
Status Shell::reveal_path(std::string_view) { return unsupported("revealing files"); }
Status Shell::register_shortcut(std::string_view, std::function<void()>) {
  return unsupported("global shortcuts");
}
Status Shell::unregister_shortcut(std::string_view) { return unsupported("global shortcuts"); }
// Agrees with register_shortcut() above, which keeps nothing. A shell that overrides registration
// needs to override this query too, or it keeps answering false.
bool Shell::is_shortcut_registered(std::string_view) const { return false; }
// Returns to the caller with the code ignored, so statements after the call still run.
void Shell::exit(int) {}
void Shell::restart() {}

}  // namespace quillory::shell
