#pragma once
// The desktop shell as the rest of the application sees it: windows addressed by label, events,
// menus and tray, dialogs, clipboard, launching, global shortcuts and process control. The GTK
// implementation lives in gtk/, an in-process one for tests and tools in headless/.
//
// Every method is called on the main thread unless it says otherwise. Sizes and positions passed
// in are logical pixels; the window state reports physical pixels beside the scale factor.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/state_registry.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {

// One row of the window table (or a window built at run time).
struct WindowConfig {
  std::string label;
  std::string url;  // a document of the application's own origin, e.g. "index.html"
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool shadow = true;
  bool drag_drop_enabled = false;  // file drops reach the page as the shell's drop events
};

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct PhysicalSize {
  int64_t width = 0, height = 0;
};
struct PhysicalPosition {
  int64_t x = 0, y = 0;
};

struct WindowState {
  std::string label;
  std::string title;
  PhysicalSize inner_size, outer_size;
  PhysicalPosition inner_position, outer_position;
  double scale_factor = 1;
  bool visible = false;
  bool focused = false;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  // False for a hidden window never shown nor moved: it has no place yet (the window manager
  // will choose one), and its position tells nothing.
  bool placed = true;
};

// A monitor as the display server reports it, in physical pixels. The work area is the part
// that panels and docks (the window manager's struts) leave free.
struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1;
};

// A 32-bit RGBA image, rows top to bottom.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle, Other };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TraySpec {
  RgbaImage icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_item;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" for all
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;  // a folder, or a file name / path to preselect
  bool multiple = false;     // open only
  bool directory = false;    // open only
  std::string window_label;  // the parent window
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string ok_label, cancel_label;
  std::string window_label;
};

// Chosen paths; nullopt when the user cancelled.
using PathsCallback = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
using PathCallback = std::function<void(Result<std::optional<std::string>>)>;
// "Ok", "Cancel", "Yes" or "No".
using AnswerCallback = std::function<void(Result<std::string>)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- events (any thread) ----
  // Named events to every window, or to the one window with `label`.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Runs `task` on the main thread (from any thread; on the main thread it still runs later).
  virtual void post_to_main(std::function<void()> task) { task(); }

  // ---- windows ----
  // Pages created after this call load media elements from `origin` (the loopback media relay)
  // instead of the asset protocol. Shells without web pages ignore it.
  virtual void set_media_origin(std::string origin) { (void)origin; }
  virtual std::vector<std::string> window_labels() const { return {}; }
  virtual bool has_window(std::string_view label) const;
  virtual Status create_window(const WindowConfig& config);
  virtual Status show_window(std::string_view label);
  virtual Status hide_window(std::string_view label);
  virtual Status focus_window(std::string_view label);
  virtual Status close_window(std::string_view label);
  virtual Status minimize_window(std::string_view label);
  virtual Status toggle_maximize(std::string_view label);
  virtual Status set_size(std::string_view label, LogicalSize size);
  virtual Status set_min_size(std::string_view label, std::optional<LogicalSize> size);
  virtual Status set_position(std::string_view label, LogicalPosition position);
  virtual Status set_resizable(std::string_view label, bool resizable);
  virtual Status set_always_on_top(std::string_view label, bool on_top);
  virtual Status set_skip_taskbar(std::string_view label, bool skip);
  virtual Status set_decorations(std::string_view label, bool decorations);
  virtual Status set_shadow(std::string_view label, bool shadow);
  virtual Status set_transparent(std::string_view label, bool transparent);
  virtual Status set_ignore_cursor_events(std::string_view label, bool ignore);
  virtual Status start_dragging(std::string_view label);
  virtual Result<WindowState> window_state(std::string_view label) const;
  virtual Result<PhysicalPosition> cursor_position() const;
  // Moves the window's outer top-left corner, in physical pixels.
  virtual Status set_physical_position(std::string_view label, PhysicalPosition position);

  // ---- monitors ----
  // The monitor the window is on; nullopt when none can be told.
  virtual Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) const;
  // Every monitor, in the display server's order.
  virtual Result<std::vector<MonitorInfo>> available_monitors() const;
  // True when a compositing manager blends transparent windows with what lies below them;
  // without one a transparent window shows whatever it draws itself (black where it is clear).
  virtual bool screen_composited() const { return true; }
  // A still picture drawn under the window's page (physical pixels, from the window's top-left
  // corner), so that a transparent window can show the screen below it without a compositor;
  // nullopt takes it away.
  virtual Status set_window_backdrop(std::string_view label, std::optional<RgbaImage> image);

  // True on the thread that runs the event loop (window requests belong there).
  virtual bool on_main_thread() const { return true; }

  // ---- menus and tray ----
  // The application menu: top-level menus, each a title with its items.
  struct Menu {
    std::string title;
    std::vector<MenuItem> items;  // an empty id makes a separator
  };
  virtual Status set_app_menu(const std::vector<Menu>& menus,
                              std::function<void(const std::string& item_id)> on_item);
  virtual Status create_tray(TraySpec tray);

  // ---- dialogs (the callback runs later, on the main thread) ----
  virtual void open_file_dialog(const FileDialogOptions& options, PathsCallback done);
  virtual void save_file_dialog(const FileDialogOptions& options, PathCallback done);
  virtual void message_dialog(const MessageDialogOptions& options, AnswerCallback done);

  // ---- clipboard ----
  virtual Status write_clipboard_text(std::string_view text);
  // An encoded image (PNG, JPEG, ...).
  virtual Status write_clipboard_image(std::string_view encoded);

  // ---- launching with the desktop's default application ----
  virtual Status open_url(std::string_view url);
  virtual Status open_path(std::string_view path);
  virtual Status reveal_path(std::string_view path);

  // ---- global shortcuts; `pressed` runs on the main thread ----
  virtual Status register_shortcut(std::string_view accelerator, std::function<void()> pressed);
  virtual Status unregister_shortcut(std::string_view accelerator);
  virtual bool is_shortcut_registered(std::string_view accelerator) const;

  // ---- process ----
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code);
  // Starts the application anew in place of this process.
  virtual void restart();

  // ---- identity ----
  virtual std::string app_version() const;

  // The process-wide shared states (one value per type).
  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

// The error of an operation a shell does not offer.
std::string unsupported_shell_text(std::string_view what);
// "window not found: {}"
std::string window_not_found_text(std::string_view label);

}  // namespace quillory::shell
