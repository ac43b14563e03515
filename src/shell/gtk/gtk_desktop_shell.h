#pragma once
// The desktop shell's parts, shared by its units: gtk_shell.cpp (start-up, events, shortcuts,
// clipboard, the process), gtk_windows.cpp (windows), gtk_views.cpp (their web views),
// gtk_menus.cpp (the menu bar and the tray), gtk_dialogs.cpp, gtk_inbox.cpp (the pages'
// messages), gtk_schemes.cpp (the application's and the asset scheme) and gtk_drops.cpp (file
// drops). Private to shell/gtk.
#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/desktop.h"
#include "shell/drag_tracker.h"
#include "shell/launcher.h"
#include "shell/page_inbox.h"
#include "shell/single_instance.h"
#include "shell/gtk/x11_hotkeys.h"

namespace quillory::shell::gtk {

inline constexpr const char* kHandlerName = "quillory";

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
// The drag a window follows, held so that no later drag gets its address meanwhile.
using DragContextRef = std::unique_ptr<GdkDragContext, GObjectUnref>;

struct WindowEntry {
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  // A window created hidden gets its web view (and its page) when it is first shown: until then
  // it costs no web process. Its page reads what it shows from the shared storage when it loads.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitUserScript* boot_script = nullptr;
  bool ignore_cursor = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // Where a hidden window goes when it is shown: the place it was asked to go while hidden, else
  // the place it had when it was hidden. Applied again once it is mapped, as window managers
  // (and GTK, which forgets the place of an unmapped window) place a re-shown window by their
  // own policy otherwise. Frame coordinates, as gtk_window_move takes them.
  std::optional<std::pair<int, int>> pending_position;
  // The frame around the client area when the window was last mapped: left and top insets and
  // the extra width and height, for reporting the outer geometry of a hidden window.
  struct FrameInsets {
    int left = 0, top = 0, width = 0, height = 0;
  };
  FrameInsets frame_insets;
  // A size asked for and not yet confirmed by a configure event: what the window is about to
  // have, where gtk_window_get_size still tells the old size.
  std::optional<std::pair<int, int>> requested_size;
  // A still picture painted under the page (physical pixels).
  cairo_surface_t* backdrop = nullptr;
  ~WindowEntry() {
    if (backdrop) cairo_surface_destroy(backdrop);
    if (boot_script) webkit_user_script_unref(boot_script);
  }
  std::optional<LogicalSize> min_size;
  PhysicalPosition last_position{-1, -1};
  PhysicalSize last_size{-1, -1};
  // file drops
  DragTracker drag;
  DragContextRef drag_context;

  // Holds the context of the drag followed, and lets go of it once the drag is forgotten.
  void hold_drag(GdkDragContext* context) {
    if (drag.current() == nullptr) {
      drag_context.reset();
    } else if (drag.current() == context && drag_context.get() != context) {
      drag_context.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
    }
  }
};

// A new picture of the image (straight RGBA, 8 bits a channel); nullptr when its size and
// pixels disagree.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);
// A JavaScript string literal of `s`.
std::string js_string(std::string_view s);

class GtkDesktopShell final : public DesktopShell {
 public:
  explicit GtkDesktopShell(const DesktopOptions& options);
  ~GtkDesktopShell() override;

  // ---- DesktopShell ----
  void attach_bridge(CommandBridge* bridge) override { bridge_ = bridge; }
  void watch_single_instance(SingleInstance* lock, std::function<void()> on_activate) override;
  int run() override;

  // ---- Shell ----
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void post_to_main(std::function<void()> task) override;
  // A view made before the relay ran (main's page loads while the services start) gets the
  // origin before its document exists: the page's first response waits for the main loop.
  void set_media_origin(std::string origin) override {
    media_origin_ = std::move(origin);
    for (auto& [label, entry] : windows_)
      if (entry->view) add_boot_script(*entry);
  }
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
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
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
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
  Status open_url(std::string_view url) override { return launch_default(url); }
  Status open_path(std::string_view path) override { return launch_default(path); }
  Status reveal_path(std::string_view path) override { return reveal_in_folder(path); }
  Status register_shortcut(std::string_view accelerator, std::function<void()> pressed) override;
  Status unregister_shortcut(std::string_view accelerator) override;
  bool is_shortcut_registered(std::string_view accelerator) const override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override { return restart_requested_; }

 private:
  WindowEntry* find(std::string_view label);
  const WindowEntry* find(std::string_view label) const;
  WindowEntry* find_by_view(WebKitWebView* view);
  WindowEntry* find_by_widget(GtkWidget* widget);
  void deliver(WindowEntry& entry, std::string_view event, const Json& payload);
  // Events sent from other threads wait here and reach each page in one script per turn of the
  // main loop, in the order they were sent: a stream of thousands of small events a second then
  // costs the main thread a few evaluations, not one each.
  struct PendingEvent {
    std::optional<std::string> label;  // none: every window
    std::string call;                  // "event,payload" as JSON
  };
  void queue_event(std::optional<std::string> label, std::string_view event, const Json& payload);
  void flush_events();
  static gboolean on_flush_source(gpointer self);
  std::mutex pending_mutex_;
  std::vector<PendingEvent> pending_events_;
  // The main-loop source that flushes the queue (0: none). A flush by other means removes it,
  // and so does the destructor: it points at this shell.
  guint flush_source_ = 0;
  bool flush_closed_ = false;  // the shell is going: nothing more is scheduled
  // A flush soon after the last one waits out the gap, so that a fast stream reaches the page in
  // scripts of many events: each script costs both processes far more than an event in it.
  static constexpr gint64 kFlushGapUs = 4000;
  gint64 last_flush_us_ = 0;
  void create_view(WindowEntry& entry);
  void add_boot_script(WindowEntry& entry);
  void apply_size(WindowEntry& entry, double width, double height);
  void apply_geometry(WindowEntry& entry);
  void apply_input_shape(WindowEntry& entry);
  void remember_place(WindowEntry& entry);
  std::pair<int, int> current_size(const WindowEntry& entry) const;
  double scale(const WindowEntry& entry) const;
  GtkWindow* parent_for(std::string_view label);
  WindowEntry* active_window();
  void run_menu_item(const std::string& id);
  void close_main();

  // signal handlers
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_single_instance(gint fd, GIOCondition, gpointer self);

  Json drop_payload(const char* type, const WindowEntry& entry, std::optional<std::pair<int, int>> at);

  // A page's call, from the script-message signal to the page inbox.
  void receive_message(WindowEntry& entry, JSCValue* value, std::function<void(Result<Json>)> send);
  // A message read, in its turn, to the command bridge.
  void deliver_message(const std::string& label, bool app_page, BridgeMessage message,
                       std::function<void(Result<Json>)> reply);

  DesktopOptions options_;
  std::thread::id main_thread_;
  std::unique_ptr<PageInbox> inbox_;
  WebKitWebContext* context_ = nullptr;
  CommandBridge* bridge_ = nullptr;
  std::string media_origin_;  // "" until the media relay runs
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  std::vector<std::string> order_;
  // menus and tray
  std::vector<Menu> app_menu_;
  std::function<void(const std::string&)> on_menu_item_;
  GtkWidget* menubar_ = nullptr;
  GtkStatusIcon* tray_icon_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::unique_ptr<TraySpec> tray_;
  // shortcuts: key-grab form -> (page text, callback)
  struct Shortcut {
    std::string accelerator;
    std::function<void()> pressed;
  };
  std::map<std::string, Shortcut> shortcuts_;
  std::unique_ptr<x11::Hotkeys> hotkeys_;
  // single instance
  SingleInstance* instance_lock_ = nullptr;
  std::function<void()> on_activate_;
  guint instance_watch_ = 0;
  int exit_code_ = 0;
  bool quitting_ = false;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace quillory::shell::gtk
