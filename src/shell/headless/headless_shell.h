#pragma once
// An in-process shell for tests and tools: windows are records, events are kept per window,
// dialogs answer from a queue the test fills, and nothing reaches the desktop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop.h"

namespace quillory::shell {

class HeadlessShell : public DesktopShell {
 public:
  struct Window {
    WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool ignore_cursor_events = false;
    double x = 0, y = 0;  // logical
    bool placed = true;   // false: hidden, never shown nor moved (see forget_place)
    double scale = 1;
    std::optional<LogicalSize> min_size;
  };
  struct Event {
    std::string label;  // the window that received it
    std::string name;
    Json payload;
  };

  // Creates the windows of `table` as the desktop shell would at start-up.
  explicit HeadlessShell(const std::vector<WindowConfig>& table = {});

  // ---- Shell ----
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void post_to_main(std::function<void()> task) override;
  std::vector<std::string> window_labels() const override;
  Status create_window(const WindowConfig& config) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status toggle_maximize(std::string_view label) override;
  Status set_size(std::string_view label, LogicalSize size) override;
  Status set_min_size(std::string_view label, std::optional<LogicalSize> size) override;
  Status set_position(std::string_view label, LogicalPosition position) override;
  Status set_resizable(std::string_view label, bool resizable) override;
  Status set_always_on_top(std::string_view label, bool on_top) override;
  Status set_skip_taskbar(std::string_view label, bool skip) override;
  Status set_decorations(std::string_view label, bool decorations) override;
  Status set_shadow(std::string_view label, bool shadow) override;
  Status set_transparent(std::string_view label, bool transparent) override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status start_dragging(std::string_view label) override;
  Result<WindowState> window_state(std::string_view label) const override;
  Result<PhysicalPosition> cursor_position() const override;
  Status set_physical_position(std::string_view label, PhysicalPosition position) override;
  Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) const override;
  Result<std::vector<MonitorInfo>> available_monitors() const override;
  bool on_main_thread() const override;
  bool screen_composited() const override;
  Status set_window_backdrop(std::string_view label, std::optional<RgbaImage> image) override;
  Status set_app_menu(const std::vector<Menu>& menus,
                      std::function<void(const std::string&)> on_item) override;
  Status create_tray(TraySpec tray) override;
  void open_file_dialog(const FileDialogOptions& options, PathsCallback done) override;
  void save_file_dialog(const FileDialogOptions& options, PathCallback done) override;
  void message_dialog(const MessageDialogOptions& options, AnswerCallback done) override;
  Status write_clipboard_text(std::string_view text) override;
  Status write_clipboard_image(std::string_view encoded) override;
  Status open_url(std::string_view url) override;
  Status open_path(std::string_view path) override;
  Status reveal_path(std::string_view path) override;
  Status register_shortcut(std::string_view accelerator, std::function<void()> pressed) override;
  Status unregister_shortcut(std::string_view accelerator) override;
  bool is_shortcut_registered(std::string_view accelerator) const override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override { return restart_count() > 0; }
  void attach_bridge(CommandBridge* bridge) override;
  void watch_single_instance(SingleInstance* lock, std::function<void()> on_activate) override;
  // Runs posted tasks until exit() (or until none are left); returns the exit code (0 when
  // nothing asked to exit).
  int run() override;

  CommandBridge* bridge() const { return bridge_; }
  // Simulates a second launch handing itself over.
  bool activate_second_instance();

  // ---- for tests ----
  // Runs the tasks posted to the main thread; returns how many ran.
  size_t run_pending();
  // Waits (bounded) until a task is posted, then runs the queue; false on time-out.
  bool wait_and_run_pending(int timeout_ms = 5000);

  std::optional<Window> window(std::string_view label) const;
  std::vector<Event> events() const;
  std::vector<Event> events_for(std::string_view label) const;
  void clear_events();

  std::optional<TraySpec> tray() const;
  std::vector<Menu> app_menu() const;
  // Answers for the next dialogs, in order (an empty queue answers "cancelled").
  void queue_dialog_paths(std::optional<std::vector<std::string>> paths);
  void queue_dialog_answer(std::string answer);
  std::vector<std::string> dialog_log() const;  // titles / messages shown

  std::string clipboard_text() const;
  std::string clipboard_image() const;
  std::vector<std::string> opened() const;    // URLs and paths, in order
  std::vector<std::string> revealed() const;
  // Simulates a press of a registered shortcut; false when none is registered.
  bool press_shortcut(std::string_view accelerator);
  std::optional<int> exit_code() const;
  int restart_count() const;
  void set_cursor(PhysicalPosition p);
  // Fake monitors (one 1920 x 1080 monitor until a test sets others). A window's current monitor
  // is the one its outer frame overlaps most; none when it overlaps none.
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_scale_factor(std::string_view label, double scale);
  // Makes a hidden window one that was never shown nor moved: it has no place until it is.
  void forget_place(std::string_view label);
  // A screen without a compositing manager (composited until a test says otherwise).
  void set_composited(bool composited);
  // The still picture drawn under a window's page, if any.
  std::optional<RgbaImage> backdrop(std::string_view label) const;
  // Makes `operation` (a method name: "set_size", "set_position", "show_window", "hide_window",
  // "set_min_size", "set_resizable", "set_always_on_top", "set_ignore_cursor_events", ...,
  // "window_state", "current_monitor", "available_monitors") fail for `label` ("" = any window).
  void refuse(std::string operation, std::string label = "");
  void clear_refusals();
  // The shell error of a refused request.
  static std::string refused_text(std::string_view operation, std::string_view label);

 private:
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  Status refused(std::string_view operation, std::string_view label) const;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> order_;
  std::vector<Event> events_;
  std::deque<std::function<void()>> tasks_;
  std::optional<TraySpec> tray_;
  std::vector<Menu> menu_;
  std::deque<std::optional<std::vector<std::string>>> dialog_paths_;
  std::deque<std::string> dialog_answers_;
  std::vector<std::string> dialog_log_;
  std::string clipboard_text_, clipboard_image_;
  std::vector<std::string> opened_, revealed_;
  std::map<std::string, std::function<void()>, std::less<>> shortcuts_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  PhysicalPosition cursor_;
  std::vector<MonitorInfo> monitors_;
  bool composited_ = true;
  std::map<std::string, RgbaImage, std::less<>> backdrops_;
  std::vector<std::pair<std::string, std::string>> refusals_;
  std::thread::id main_thread_;
  CommandBridge* bridge_ = nullptr;
  std::function<void()> on_activate_;
};

}  // namespace quillory::shell
