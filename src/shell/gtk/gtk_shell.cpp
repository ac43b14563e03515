#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/asset_protocol.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/drag_tracker.h"
#include "shell/drop_paths.h"
#include "shell/gtk/x11_geometry.h"
#include "shell/gtk/x11_hotkeys.h"
#include "shell/launcher.h"
#include "shell/permissions.h"
#include "shell/plugin_commands.h"
#include "shell/shortcuts.h"
#include "shell/single_instance.h"
#include "support/installation.h"
#include "support/log.h"

namespace quillory::shell {

namespace {

constexpr const char* kHandlerName = "quillory";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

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

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width * image.height * 4))
    return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::string js_string(std::string_view s) { return dump_json(Json(std::string(s))); }

bool browser_scheme(std::string_view uri) {
  return check_opener_url(uri).has_value();
}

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

 private:
  WindowEntry* find(std::string_view label);
  const WindowEntry* find(std::string_view label) const;
  WindowEntry* find_by_view(WebKitWebView* view);
  WindowEntry* find_by_widget(GtkWidget* widget);
  void deliver(WindowEntry& entry, std::string_view event, const Json& payload);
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

  // A page's message waiting its turn: calls reach the bridge in the order they were sent, and
  // a large message is read off the main thread (reading 5 MB of JSON there froze every window).
  struct InboxMessage {
    std::string label;
    bool app_page = false;
    std::optional<Result<BridgeMessage>> message;  // none while it is being read
    std::future<Result<BridgeMessage>> reading;
    std::thread reader;
    std::function<void(Result<Json>)> send;
    ~InboxMessage() {
      if (reader.joinable()) reader.join();
    }
  };
  void drain_inbox();

  DesktopOptions options_;
  std::thread::id main_thread_;
  std::deque<std::unique_ptr<InboxMessage>> inbox_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
};

// ---------------------------------------------------------------------------------------------

GtkDesktopShell::GtkDesktopShell(const DesktopOptions& options)
    : options_(options), main_thread_(std::this_thread::get_id()) {
  std::string data = (options.data_dir / "webview").string();
  std::string cache = (options.cache_dir / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_app_scheme,
                                         this, nullptr);
  webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(),
                                         on_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (std::string_view scheme : {kAppScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  GdkPixbuf* icon = pixbuf_from_rgba(default_window_icon());
  if (icon) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  hotkeys_ = std::make_unique<x11::Hotkeys>(gdk_display_get_default());
}

GtkDesktopShell::~GtkDesktopShell() {
  alive_.reset();
  inbox_.clear();  // waits for any message still being read
  if (instance_watch_) g_source_remove(instance_watch_);
  hotkeys_.reset();
  for (auto& [label, entry] : windows_)
    if (entry->window) gtk_widget_destroy(entry->window);
  windows_.clear();
  if (tray_icon_) g_object_unref(tray_icon_);
  if (menubar_) g_object_unref(menubar_);
  if (context_) g_object_unref(context_);
}

WindowEntry* GtkDesktopShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
const WindowEntry* GtkDesktopShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}
WindowEntry* GtkDesktopShell::find_by_view(WebKitWebView* view) {
  for (auto& [label, entry] : windows_)
    if (entry->view == view) return entry.get();
  return nullptr;
}
WindowEntry* GtkDesktopShell::find_by_widget(GtkWidget* widget) {
  for (auto& [label, entry] : windows_)
    if (entry->window == widget || GTK_WIDGET(entry->view) == widget) return entry.get();
  return nullptr;
}

double GtkDesktopShell::scale(const WindowEntry& entry) const {
  return entry.window ? gtk_widget_get_scale_factor(entry.window) : 1;
}

// ---- events ----------------------------------------------------------------------------------

void GtkDesktopShell::deliver(WindowEntry& entry, std::string_view event, const Json& payload) {
  // No page yet, so nobody listens.
  if (!entry.view) return;
  std::string script = fmt::format("window.__quillory_event&&window.__quillory_event({},{});",
                                   js_string(event), dump_json(payload));
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkDesktopShell::emit(std::string_view event, const Json& payload) {
  auto run = [this, event = std::string(event), payload] {
    for (const auto& label : order_)
      if (auto* e = find(label)) deliver(*e, event, payload);
  };
  if (on_main_thread()) run();
  else post_to_main(std::move(run));
}

void GtkDesktopShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto run = [this, label = std::string(label), event = std::string(event), payload] {
    if (auto* e = find(label)) deliver(*e, event, payload);
  };
  if (on_main_thread()) run();
  else post_to_main(std::move(run));
}

void GtkDesktopShell::post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- windows ---------------------------------------------------------------------------------

std::vector<std::string> GtkDesktopShell::window_labels() const { return order_; }

Status GtkDesktopShell::create_window(const WindowConfig& config) {
  if (find(config.label)) return fail(fmt::format("a window labelled {} already exists", config.label));
  auto entry = std::make_unique<WindowEntry>();
  entry->config = config;
  if (config.min_width > 0 || config.min_height > 0)
    entry->min_size = LogicalSize{config.min_width, config.min_height};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), entry->box);
  gtk_widget_show_all(entry->box);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), this);

  WindowEntry& e = *entry;
  windows_.emplace(config.label, std::move(entry));
  order_.push_back(config.label);
  // Every window stays resizable for GTK; a window the user may not resize gets equal minimum
  // and maximum size hints instead, so that code can still size it exactly.
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // The menu bar first: the size asked for is the whole window's, bar included.
  if (config.label == kMainLabel && menubar_) {
    gtk_box_pack_start(GTK_BOX(e.box), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  }
  apply_size(e, config.width, config.height);
  apply_geometry(e);

  if (config.visible) {
    create_view(e);
    gtk_widget_show(window);
  } else {
    gtk_widget_realize(window);
  }
  return {};
}

// Boot values for the page module, and a queue for events that arrive before it loads.
void GtkDesktopShell::add_boot_script(WindowEntry& e) {
  std::string boot = fmt::format(
      "window.__QUILLORY__=Object.freeze({{label:{},assetOrigin:{},mediaOrigin:{}}});"
      "if(!window.__quillory_event){{window.__quillory_pending=[];"
      "window.__quillory_event=function(n,p){{if(window.__quillory_pending.length<256)"
      "window.__quillory_pending.push([n,p]);}};}}",
      js_string(e.config.label), js_string(kAssetOrigin),
      media_origin_.empty() ? std::string("null") : js_string(media_origin_));
  if (e.boot_script) {
    webkit_user_content_manager_remove_script(e.content, e.boot_script);
    webkit_user_script_unref(e.boot_script);
  }
  e.boot_script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e.content, e.boot_script);
}

void GtkDesktopShell::create_view(WindowEntry& e) {
  const WindowConfig& config = e.config;
  e.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(e.content, kHandlerName,
                                                                          nullptr);
  g_signal_connect(e.content, "script-message-with-reply-received::quillory",
                   G_CALLBACK(on_script_message), this);
  add_boot_script(e);

  // The small windows (edge, snip, notes) share one web process; main keeps one of its own, so
  // that its library and canvas never wait behind them (nor they behind it).
  WebKitWebView* related = nullptr;
  if (config.label != kMainLabel)
    for (const auto& [label, other] : windows_)
      if (label != kMainLabel && other->view) related = other->view;
  // A related view takes its context and its automation from the view it relates to.
  if (related)
    e.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", e.content, nullptr));
  else
    e.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                          "user-content-manager", e.content,
                                          "is-controlled-by-automation",
                                          options_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(e.view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("QUILLORY_DEVTOOLS") != nullptr);
  if (std::getenv("QUILLORY_WEBVIEW_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(e.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(e.view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(e.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (config.drag_drop_enabled) {
    g_signal_connect(e.view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(e.view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(e.view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(e.view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  }
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(e.view, &clear);
  }
  gtk_widget_set_size_request(GTK_WIDGET(e.view), 1, 1);
  gtk_box_pack_end(GTK_BOX(e.box), GTK_WIDGET(e.view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(e.view));
  webkit_web_view_load_uri(e.view, app_page_url(config.url).c_str());
}

void GtkDesktopShell::apply_size(WindowEntry& e, double width, double height) {
  int w = std::max(1, static_cast<int>(std::lround(width)));
  int h = std::max(1, static_cast<int>(std::lround(height)));
  if (e.min_size) {
    w = std::max(w, static_cast<int>(std::lround(e.min_size->width)));
    h = std::max(h, static_cast<int>(std::lround(e.min_size->height)));
  }
  e.config.width = w;
  e.config.height = h;
  e.requested_size = std::pair{w, h};
  if (e.view) gtk_widget_set_size_request(GTK_WIDGET(e.view), 1, 1);
  apply_geometry(e);
  gtk_window_set_default_size(GTK_WINDOW(e.window), w, h);
  gtk_window_resize(GTK_WINDOW(e.window), w, h);
}

void GtkDesktopShell::apply_geometry(WindowEntry& e) {
  GdkGeometry geometry{};
  int flags = GDK_HINT_MIN_SIZE;
  if (e.config.resizable) {
    geometry.min_width = e.min_size ? std::max(1, static_cast<int>(std::lround(e.min_size->width))) : 1;
    geometry.min_height = e.min_size ? std::max(1, static_cast<int>(std::lround(e.min_size->height))) : 1;
  } else {
    geometry.min_width = geometry.max_width = std::max(1, static_cast<int>(e.config.width));
    geometry.min_height = geometry.max_height = std::max(1, static_cast<int>(e.config.height));
    flags |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &geometry, static_cast<GdkWindowHints>(flags));
}

void GtkDesktopShell::apply_input_shape(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  if (!gdk) return;
  if (e.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

#define QY_ENTRY(label)          \
  WindowEntry* e = find(label); \
  if (!e) return fail(window_not_found_text(label))

std::pair<int, int> GtkDesktopShell::current_size(const WindowEntry& e) const {
  if (e.requested_size) return *e.requested_size;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
  return {w, h};
}

void GtkDesktopShell::remember_place(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_mapped(e.window) ? gtk_widget_get_window(e.window) : nullptr;
  if (!gdk) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int ox = 0, oy = 0, w = 0, h = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
  e.frame_insets = {ox - frame.x, oy - frame.y, std::max(0, frame.width - w), std::max(0, frame.height - h)};
  e.pending_position = std::pair{frame.x, frame.y};
}

Status GtkDesktopShell::show_window(std::string_view label) {
  QY_ENTRY(label);
  if (!e->view) create_view(*e);
  if (e->minimized) gtk_window_deiconify(GTK_WINDOW(e->window));
  bool was_mapped = gtk_widget_get_mapped(e->window);
  if (!was_mapped && e->pending_position)
    gtk_window_move(GTK_WINDOW(e->window), e->pending_position->first, e->pending_position->second);
  gtk_widget_show(e->window);
  if (!was_mapped && e->pending_position)
    gtk_window_move(GTK_WINDOW(e->window), e->pending_position->first, e->pending_position->second);
  e->pending_position.reset();
  return {};
}

Status GtkDesktopShell::hide_window(std::string_view label) {
  QY_ENTRY(label);
  remember_place(*e);
  x11::hide_and_wait_unmapped(e->window);
  return {};
}

Status GtkDesktopShell::focus_window(std::string_view label) {
  QY_ENTRY(label);
  if (!gtk_widget_get_visible(e->window)) return {};
  gtk_window_present_with_time(GTK_WINDOW(e->window), GDK_CURRENT_TIME);
  if (e->view) gtk_widget_grab_focus(GTK_WIDGET(e->view));
  if (GdkWindow* gdk = gtk_widget_get_window(e->window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  return {};
}

// The main window is never destroyed: the rescue of a second launch and the tray bring it back.
// With a tray icon on screen it is hidden there; without one nothing could bring it back or end
// the process (which keeps the global shortcuts), so closing it ends the application.
void GtkDesktopShell::close_main() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool in_tray = tray_icon_ && gtk_status_icon_is_embedded(tray_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (in_tray) {
    (void)hide_window(kMainLabel);
  } else {
    log_info("shell", "the main window was closed and no tray holds the application: quitting");
    exit(0);
  }
}

Status GtkDesktopShell::close_window(std::string_view label) {
  QY_ENTRY(label);
  if (label == kMainLabel) {
    close_main();
    return {};
  }
  GtkWidget* window = e->window;
  std::string key(label);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  if (menubar_ && gtk_widget_get_parent(menubar_) == e->box)
    gtk_container_remove(GTK_CONTAINER(e->box), menubar_);
  windows_.erase(windows_.find(key));
  gtk_widget_destroy(window);
  // Like closing the last window of any application: the process ends.
  if (windows_.empty()) exit(0);
  return {};
}

Status GtkDesktopShell::minimize_window(std::string_view label) {
  QY_ENTRY(label);
  gtk_window_iconify(GTK_WINDOW(e->window));
  return {};
}

Status GtkDesktopShell::toggle_maximize(std::string_view label) {
  QY_ENTRY(label);
  if (gtk_window_is_maximized(GTK_WINDOW(e->window))) gtk_window_unmaximize(GTK_WINDOW(e->window));
  else gtk_window_maximize(GTK_WINDOW(e->window));
  return {};
}

Status GtkDesktopShell::set_size(std::string_view label, LogicalSize size) {
  QY_ENTRY(label);
  if (!std::isfinite(size.width) || !std::isfinite(size.height))
    return fail("window sizes must be finite numbers");
  apply_size(*e, size.width, size.height);
  return {};
}

Status GtkDesktopShell::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
  QY_ENTRY(label);
  e->min_size = size;
  apply_geometry(*e);
  auto [w, h] = current_size(*e);
  if (size && (w < size->width || h < size->height))
    apply_size(*e, std::max<double>(w, size->width), std::max<double>(h, size->height));
  return {};
}

Status GtkDesktopShell::set_position(std::string_view label, LogicalPosition position) {
  QY_ENTRY(label);
  if (!std::isfinite(position.x) || !std::isfinite(position.y))
    return fail("window positions must be finite numbers");
  int x = static_cast<int>(std::lround(position.x)), y = static_cast<int>(std::lround(position.y));
  gtk_window_move(GTK_WINDOW(e->window), x, y);
  if (!gtk_widget_get_mapped(e->window)) e->pending_position = std::pair{x, y};
  return {};
}

Status GtkDesktopShell::set_resizable(std::string_view label, bool resizable) {
  QY_ENTRY(label);
  // Unchanged, nothing is asked of the window: a resize request would repeat the size it has
  // now, undoing a size asked for just before that the window has not taken yet.
  if (e->config.resizable == resizable) return {};
  auto [w, h] = current_size(*e);
  e->config.resizable = resizable;
  apply_size(*e, w, h);
  return {};
}

Status GtkDesktopShell::set_always_on_top(std::string_view label, bool on_top) {
  QY_ENTRY(label);
  gtk_window_set_keep_above(GTK_WINDOW(e->window), on_top);
  e->config.always_on_top = on_top;
  return {};
}

Status GtkDesktopShell::set_skip_taskbar(std::string_view label, bool skip) {
  QY_ENTRY(label);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(e->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(e->window), skip);
  e->config.skip_taskbar = skip;
  return {};
}

Status GtkDesktopShell::set_decorations(std::string_view label, bool decorations) {
  QY_ENTRY(label);
  gtk_window_set_decorated(GTK_WINDOW(e->window), decorations);
  e->config.decorations = decorations;
  return {};
}

Status GtkDesktopShell::set_shadow(std::string_view label, bool shadow) {
  // X11 window managers draw (or not) their own shadows around server-side frames.
  QY_ENTRY(label);
  e->config.shadow = shadow;
  return {};
}

Status GtkDesktopShell::set_transparent(std::string_view label, bool transparent) {
  QY_ENTRY(label);
  GdkRGBA color = transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  if (e->view) webkit_web_view_set_background_color(e->view, &color);
  e->config.transparent = transparent;
  return {};
}

Status GtkDesktopShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  QY_ENTRY(label);
  e->ignore_cursor = ignore;
  apply_input_shape(*e);
  return {};
}

Status GtkDesktopShell::start_dragging(std::string_view label) {
  QY_ENTRY(label);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(e->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

#undef QY_ENTRY

Result<WindowState> GtkDesktopShell::window_state(std::string_view label) const {
  const WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  GtkWindow* w = GTK_WINDOW(e->window);
  double s = scale(*e);
  WindowState st;
  st.label = e->config.label;
  st.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  st.scale_factor = s;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  st.inner_size = {static_cast<int64_t>(width * s), static_cast<int64_t>(height * s)};
  st.outer_size = st.inner_size;
  gtk_window_get_position(w, &x, &y);
  st.outer_position = {static_cast<int64_t>(x * s), static_cast<int64_t>(y * s)};
  st.inner_position = st.outer_position;
  // A hidden window has no frame: it reports the place it will be shown at (where it was asked
  // to go, else where it was when hidden) with the frame it had. GTK itself would tell a place
  // it forgot at the hide.
  GdkWindow* mapped = gtk_widget_get_mapped(e->window) ? gtk_widget_get_window(e->window) : nullptr;
  if (!mapped && e->pending_position) {
    const auto& [px, py] = *e->pending_position;
    const auto& in = e->frame_insets;
    st.outer_position = {static_cast<int64_t>(px * s), static_cast<int64_t>(py * s)};
    st.inner_position = {static_cast<int64_t>((px + in.left) * s), static_cast<int64_t>((py + in.top) * s)};
    st.outer_size = {static_cast<int64_t>((width + in.width) * s), static_cast<int64_t>((height + in.height) * s)};
  }
  if (GdkWindow* gdk = mapped) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    st.outer_size = {static_cast<int64_t>(frame.width * s), static_cast<int64_t>(frame.height * s)};
    st.outer_position = {static_cast<int64_t>(frame.x * s), static_cast<int64_t>(frame.y * s)};
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    st.inner_position = {static_cast<int64_t>(ox * s), static_cast<int64_t>(oy * s)};
  }
  st.visible = gtk_widget_get_visible(e->window);
  st.focused = gtk_window_is_active(w);
  st.resizable = e->config.resizable;
  st.decorated = gtk_window_get_decorated(w);
  st.always_on_top = e->config.always_on_top;
  st.maximized = gtk_window_is_maximized(w);
  st.minimized = e->minimized;
  st.fullscreen = e->fullscreen;
  st.placed = mapped != nullptr || e->pending_position.has_value();
  return st;
}

Result<PhysicalPosition> GtkDesktopShell::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{static_cast<int64_t>(x) * s, static_cast<int64_t>(y) * s};
}

Status GtkDesktopShell::set_physical_position(std::string_view label, PhysicalPosition position) {
  WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  double s = scale(*e);
  int x = static_cast<int>(std::lround(position.x / s)), y = static_cast<int>(std::lround(position.y / s));
  gtk_window_move(GTK_WINDOW(e->window), x, y);
  if (!gtk_widget_get_mapped(e->window)) e->pending_position = std::pair{x, y};
  return {};
}

bool GtkDesktopShell::screen_composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

Status GtkDesktopShell::set_window_backdrop(std::string_view label, std::optional<RgbaImage> image) {
  WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  if (e->backdrop) cairo_surface_destroy(e->backdrop);
  e->backdrop = nullptr;
  if (image && image->width > 0 && image->height > 0 &&
      image->pixels.size() == static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width, image->height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image->height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
      const uint8_t* from = &image->pixels[static_cast<size_t>(y) * image->width * 4];
      for (int x = 0; x < image->width; ++x, from += 4)
        row[x] = (uint32_t{from[0]} << 16) | (uint32_t{from[1]} << 8) | from[2];
    }
    cairo_surface_mark_dirty(surface);
    e->backdrop = surface;
  }
  gtk_widget_queue_draw(e->window);
  return {};
}

Result<std::vector<MonitorInfo>> GtkDesktopShell::available_monitors() const {
  GdkScreen* screen = gdk_screen_get_default();
  double s = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return x11::monitors(gdk_display_get_default(), s);
}

Result<std::optional<MonitorInfo>> GtkDesktopShell::current_monitor(std::string_view label) const {
  QY_TRY(state, window_state(label));
  // A window never shown nor placed has no place yet: the window manager chooses one.
  if (!state.placed) return std::optional<MonitorInfo>{};
  QY_TRY(all, available_monitors());
  return x11::monitor_for(all, state.outer_position.x, state.outer_position.y,
                          state.outer_size.width, state.outer_size.height);
}

GtkWindow* GtkDesktopShell::parent_for(std::string_view label) {
  WindowEntry* e = find(label);
  if (e && gtk_widget_get_visible(e->window)) return GTK_WINDOW(e->window);
  WindowEntry* main = find(kMainLabel);
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

WindowEntry* GtkDesktopShell::active_window() {
  for (auto& [label, entry] : windows_)
    if (gtk_window_is_active(GTK_WINDOW(entry->window))) return entry.get();
  return find(kMainLabel);
}

// ---- menus and tray --------------------------------------------------------------------------

void GtkDesktopShell::run_menu_item(const std::string& id) {
  // The standard items act on the active window; anything else goes to the application.
  static const std::map<std::string, const char*> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},     {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},       {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},   {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  WindowEntry* active = active_window();
  if (auto it = editing.find(id); it != editing.end()) {
    if (active && active->view) webkit_web_view_execute_editing_command(active->view, it->second);
    return;
  }
  if (id == "quit") return exit(0);
  if (active && id == "close_window") {
    if (active->config.label == kMainLabel) close_main();
    else (void)hide_window(active->config.label);
    return;
  }
  if (active && id == "minimize") {
    (void)minimize_window(active->config.label);
    return;
  }
  if (active && id == "maximize") {
    (void)toggle_maximize(active->config.label);
    return;
  }
  if (active && id == "fullscreen") {
    if (active->fullscreen) gtk_window_unfullscreen(GTK_WINDOW(active->window));
    else gtk_window_fullscreen(GTK_WINDOW(active->window));
    return;
  }
  if (on_menu_item_) on_menu_item_(id);
}

Status GtkDesktopShell::set_app_menu(const std::vector<Menu>& menus,
                                     std::function<void(const std::string&)> on_item) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(w), "quillory-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* shell = static_cast<GtkDesktopShell*>(self);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quillory-id"));
                           if (id) shell->run_menu_item(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // One bar, in the main window: the other windows draw all of themselves. The shell keeps
  // its own reference, so the bar survives the main window.
  if (menubar_) {
    if (GtkWidget* parent = gtk_widget_get_parent(menubar_))
      gtk_container_remove(GTK_CONTAINER(parent), menubar_);
    g_object_unref(menubar_);
  }
  menubar_ = GTK_WIDGET(g_object_ref_sink(bar));
  app_menu_ = menus;
  on_menu_item_ = std::move(on_item);
  if (WindowEntry* main = find(kMainLabel)) {
    gtk_box_pack_start(GTK_BOX(main->box), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  }
  return {};
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
Status GtkDesktopShell::create_tray(TraySpec tray) {
  GdkPixbuf* icon = pixbuf_from_rgba(tray.icon);
  if (!icon) return fail("the tray icon image is empty");
  if (tray_icon_) g_object_unref(tray_icon_);
  tray_ = std::make_unique<TraySpec>(std::move(tray));
  tray_icon_ = gtk_status_icon_new_from_pixbuf(icon);
  g_object_unref(icon);
  gtk_status_icon_set_tooltip_text(tray_icon_, tray_->tooltip.c_str());
  gtk_status_icon_set_title(tray_icon_, tray_->tooltip.c_str());

  tray_menu_ = gtk_menu_new();
  for (const auto& item : tray_->menu) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    g_object_set_data_full(G_OBJECT(w), "quillory-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* shell = static_cast<GtkDesktopShell*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quillory-id"));
                       if (id && shell->tray_ && shell->tray_->on_menu_item) shell->tray_->on_menu_item(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), w);
  }
  gtk_widget_show_all(tray_menu_);

  g_signal_connect(tray_icon_, "button-press-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkDesktopShell*>(self);
                     if (!shell->tray_) return FALSE;
                     TrayIconEvent e;
                     e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                            : TrayIconEvent::Kind::Click;
                     e.state = TrayIconEvent::State::Down;
                     e.button = ev->button == 1   ? TrayIconEvent::Button::Left
                                : ev->button == 3 ? TrayIconEvent::Button::Right
                                : ev->button == 2 ? TrayIconEvent::Button::Middle
                                                  : TrayIconEvent::Button::Other;
                     if (shell->tray_->on_icon_event) shell->tray_->on_icon_event(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(tray_icon_, "button-release-event",
                   G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkDesktopShell*>(self);
                     if (!shell->tray_) return FALSE;
                     TrayIconEvent e;
                     e.kind = TrayIconEvent::Kind::Click;
                     e.state = TrayIconEvent::State::Up;
                     e.button = ev->button == 1   ? TrayIconEvent::Button::Left
                                : ev->button == 3 ? TrayIconEvent::Button::Right
                                : ev->button == 2 ? TrayIconEvent::Button::Middle
                                                  : TrayIconEvent::Button::Other;
                     if (ev->button == 1 && shell->tray_->menu_on_left_click) {
                       gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_menu_), nullptr);
                       return TRUE;
                     }
                     if (shell->tray_->on_icon_event) shell->tray_->on_icon_event(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(tray_icon_, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto* shell = static_cast<GtkDesktopShell*>(self);
                     gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_menu_), nullptr);
                   }),
                   this);
  gtk_status_icon_set_visible(tray_icon_, TRUE);
  return {};
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ---- dialogs ---------------------------------------------------------------------------------

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.empty() ? nullptr : f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Case-insensitive: "*.[pP][nN][gG]".
      std::string pattern = "*.";
      for (char c : ext) {
        if (std::isalpha(static_cast<unsigned char>(c)))
          pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)),
                                 static_cast<char>(std::toupper(c)));
        else if (c == '[' || c == ']' || c == '*' || c == '?')
          pattern += fmt::format("[{}]", c);
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
}

struct ChooserJob {
  GtkFileChooserNative* dialog;
  std::function<void(gint)> done;
};

void run_chooser(GtkFileChooserNative* dialog, std::function<void(gint)> done) {
  auto* job = new ChooserJob{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* job = static_cast<ChooserJob*>(data);
                     job->done(response);
                     gtk_native_dialog_destroy(d);
                     g_object_unref(job->dialog);
                     delete job;
                   }),
                   job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> chooser_file(GtkFileChooser* chooser) {
  GString_ name(gtk_file_chooser_get_filename(chooser));
  if (!name) return std::nullopt;
  return std::string(name.get());
}

}  // namespace

void GtkDesktopShell::open_file_dialog(const FileDialogOptions& options, PathsCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent_for(options.window_label),
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (!options.directory) add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, false);
  run_chooser(dialog, [chooser, done](gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = list; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(list);
    done(std::optional(std::move(paths)));
  });
}

void GtkDesktopShell::save_file_dialog(const FileDialogOptions& options, PathCallback done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent_for(options.window_label),
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  apply_default_path(chooser, options.default_path, true);
  run_chooser(dialog, [chooser, done](gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
    done(chooser_file(chooser));
  });
}

void GtkDesktopShell::message_dialog(const MessageDialogOptions& options, AnswerCallback done) {
  GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : options.buttons == MessageButtons::Ok ? GTK_MESSAGE_INFO
                                                                : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(parent_for(options.window_label), GTK_DIALOG_MODAL,
                                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.empty() ? std::string(kProductName).c_str()
                                                                 : options.title.c_str());
  auto label = [](const std::string& custom, const char* fallback) {
    return custom.empty() ? std::string(fallback) : custom;
  };
  switch (options.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "OK").c_str(), GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "OK").c_str(), GTK_RESPONSE_OK);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.cancel_label, "No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label(options.ok_label, "Yes").c_str(), GTK_RESPONSE_YES);
      break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), options.buttons == MessageButtons::YesNo
                                                          ? GTK_RESPONSE_YES
                                                          : GTK_RESPONSE_OK);
  struct Job {
    MessageButtons buttons;
    AnswerCallback done;
  };
  auto* job = new Job{options.buttons, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* job = static_cast<Job*>(data);
                     std::string answer;
                     if (job->buttons == MessageButtons::YesNo)
                       answer = response == GTK_RESPONSE_YES ? "Yes" : "No";
                     else if (job->buttons == MessageButtons::OkCancel)
                       answer = response == GTK_RESPONSE_OK ? "Ok" : "Cancel";
                     else
                       answer = "Ok";
                     gtk_widget_destroy(GTK_WIDGET(d));
                     auto done = std::move(job->done);
                     delete job;
                     done(answer);
                   }),
                   job);
  gtk_widget_show(dialog);
}

// ---- clipboard -------------------------------------------------------------------------------

Status GtkDesktopShell::write_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

Status GtkDesktopShell::write_clipboard_image(std::string_view encoded) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()),
                                    encoded.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "the image could not be decoded";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return fail("the image could not be decoded");
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  gtk_clipboard_store(clipboard);
  g_object_unref(loader);
  return {};
}

// ---- global shortcuts ------------------------------------------------------------------------

Status GtkDesktopShell::register_shortcut(std::string_view accelerator, std::function<void()> pressed) {
  QY_TRY(keys, accelerator_to_keybinder(accelerator));
  if (shortcuts_.contains(keys))
    return fail(Error::already_exists(fmt::format("shortcut {} is already registered", accelerator)));
  QY_CHECK(hotkeys_->bind(keys, [this, keys] {
    auto it = shortcuts_.find(keys);
    if (it == shortcuts_.end() || !it->second.pressed) return;
    auto call = it->second.pressed;  // the callback may unregister itself
    call();
  }));
  shortcuts_.emplace(keys, Shortcut{std::string(accelerator), std::move(pressed)});
  return {};
}

Status GtkDesktopShell::unregister_shortcut(std::string_view accelerator) {
  QY_TRY(keys, accelerator_to_keybinder(accelerator));
  if (shortcuts_.erase(keys)) hotkeys_->unbind(keys);
  return {};
}

bool GtkDesktopShell::is_shortcut_registered(std::string_view accelerator) const {
  auto keys = accelerator_to_keybinder(accelerator);
  return keys && shortcuts_.contains(*keys);
}

// ---- process ---------------------------------------------------------------------------------

void GtkDesktopShell::exit(int code) {
  exit_code_ = code;
  if (quitting_) return;
  quitting_ = true;
  post_to_main([] { gtk_main_quit(); });
}

void GtkDesktopShell::restart() {
  post_to_main([this] {
    if (instance_lock_) instance_lock_->release();
    std::vector<char*> argv;
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An installed release restarts into the version `current` names, which an update may
    // just have switched.
    std::string self = relaunch_executable().string();
    if (self.empty() || argv.size() < 2) {
      log_info("shell", "restart failed: the executable path is unknown");
      return;
    }
    ::execv(self.c_str(), argv.data());
    log_info("shell", "restart failed: {}", std::strerror(errno));
  });
}

void GtkDesktopShell::watch_single_instance(SingleInstance* lock, std::function<void()> on_activate) {
  instance_lock_ = lock;
  on_activate_ = std::move(on_activate);
  if (lock && lock->fd() >= 0)
    instance_watch_ = g_unix_fd_add(lock->fd(), G_IO_IN, on_single_instance, this);
}

gboolean GtkDesktopShell::on_single_instance(gint, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (shell->instance_lock_ && shell->instance_lock_->accept_activation() && shell->on_activate_)
    shell->on_activate_();
  return G_SOURCE_CONTINUE;
}

int GtkDesktopShell::run() {
  if (!quitting_) gtk_main();
  return exit_code_;
}

// ---- web view signals ------------------------------------------------------------------------

gboolean GtkDesktopShell::on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* entry = nullptr;
  for (auto& [label, e] : shell->windows_)
    if (e->content == manager) entry = e.get();
  // Replies travel as JSON text the page parses: a string built in the message's own context
  // (kept alive until the reply goes out) is the one value WebKit copies safely, and the text
  // keeps record key orders.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto send = [reply, ctx](const Result<Json>& result) {
    std::string text = dump_json(reply_envelope(result));
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());  // dumps escape every NUL
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  if (!entry || !shell->bridge_) {
    send(fail("the command bridge is not ready"));
    return TRUE;
  }
  // The page sends its message as JSON text (a large object graph costs the page far more to
  // copy across than one string); a message sent as an object is read the same way.
  GString_ json(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  auto incoming = std::make_unique<InboxMessage>();
  incoming->label = entry->config.label;
  const char* uri = webkit_web_view_get_uri(entry->view);
  incoming->app_page = uri && is_app_origin_uri(uri);
  incoming->send = std::move(send);
  constexpr size_t kReadOffMainBytes = 256 * 1024;
  size_t length = json ? std::strlen(json.get()) : 0;
  if (length < kReadOffMainBytes) {
    incoming->message = parse_bridge_message(json ? std::string_view(json.get(), length) : std::string_view());
  } else {
    std::weak_ptr<bool> alive = shell->alive_;
    std::promise<Result<BridgeMessage>> read;
    incoming->reading = read.get_future();
    // The text moves to the reader: no copy of it on the main thread.
    incoming->reader = std::thread([shell, alive, read = std::move(read), text = std::move(json), length]() mutable {
      read.set_value(parse_bridge_message(std::string_view(text.get(), length)));
      // Once the value is there: the drain finds it ready.
      shell->post_to_main([shell, alive] {
        if (alive.lock()) shell->drain_inbox();
      });
    });
  }
  shell->inbox_.push_back(std::move(incoming));
  shell->drain_inbox();
  return TRUE;
}

void GtkDesktopShell::drain_inbox() {
  while (!inbox_.empty()) {
    InboxMessage& front = *inbox_.front();
    if (!front.message) {
      if (front.reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      front.message = front.reading.get();
      front.reader.join();
    }
    // Taken off first: a handler may run a nested main loop that receives the next messages.
    std::unique_ptr<InboxMessage> next = std::move(inbox_.front());
    inbox_.pop_front();
    if (!*next->message) {
      next->send(fail(next->message->error()));
      continue;
    }
    if (!bridge_) {
      next->send(fail("the command bridge is not ready"));
      continue;
    }
    bridge_->handle(next->label, next->app_page, std::move(**next->message), std::move(next->send));
  }
}

namespace {

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& reason,
                 const std::string& content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& reason,
                  const std::string& content_type,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_with(request, status, reason, content_type, headers, stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
}

}  // namespace

void GtkDesktopShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = asset_path_of_uri(uri ? uri : "/");
  std::optional<ResolvedAsset> asset;
  if (shell->options_.assets) asset = resolve_asset(*shell->options_.assets, path);
  if (!asset) {
    finish_bytes(request, 404, "Not Found", "text/plain; charset=utf-8", {},
                 fmt::format("{} is not part of the application", path));
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Cache-Control", "no-cache"},
  };
  finish_bytes(request, 200, "OK", asset->content_type, headers, asset->bytes);
}

namespace {

// One asset request on its way: read on a pool thread, answered on the main one.
struct AssetJob {
  WebKitURISchemeRequest* request = nullptr;
  AssetRequest req;
  AssetResponse res;
  GInputStream* stream = nullptr;  // the opened file, for streamed answers
  ~AssetJob() {
    if (stream) g_object_unref(stream);
    g_object_unref(request);
  }
};

}  // namespace

void GtkDesktopShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto* job = new AssetJob;
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  job->req.uri = uri ? uri : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* range = soup_message_headers_get_one(h, "Range")) job->req.range = range;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  job->req.from_app_page = page && is_app_origin_uri(page);

  // Opening and reading a file can wait (a slow disk, a FIFO): never on the main thread.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
        AssetResponse& res = job->res;
        if (job->stream)
          finish_with(job->request, res.status, res.reason, res.content_type, res.headers, job->stream,
                      static_cast<gint64>(res.content_length));
        else
          finish_bytes(job->request, res.status, res.reason, res.content_type, res.headers, res.body);
      },
      nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<AssetJob*>(data); });
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    job->res = serve_asset_request(job->req);
    if (!job->res.stream_file) return;
    GFile* file = g_file_new_for_path(job->res.stream_file->c_str());
    GError* error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    if (in) {
      job->stream = G_INPUT_STREAM(in);
      return;
    }
    std::string text = error ? error->message : "the file could not be opened";
    if (error) g_error_free(error);
    AssetResponse failed;
    failed.status = 404;
    failed.reason = "Not Found";
    failed.content_type = "text/plain; charset=utf-8";
    for (const auto& h : job->res.headers)
      if (h.first.starts_with("Access-Control-") || h.first == "Vary") failed.headers.push_back(h);
    failed.body = std::move(text);
    job->res = std::move(failed);
  });
  g_object_unref(task);
}

gboolean GtkDesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool own = is_app_origin_uri(uri) || uri.starts_with("about:");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;

  // Other origins never load in an application window; links the user followed open in the
  // default browser instead.
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_get_navigation_type(action) ==
                      WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  webkit_navigation_action_is_user_gesture(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  bool meta_or_alt = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
  if (followed && !meta_or_alt && browser_scheme(uri)) {
    if (auto opened = shell->open_url(uri); !opened)
      log_info("shell", "opening a link failed: {}", opened.error());
  } else if (!own) {
    log_info("shell", "blocked a navigation away from the application");
  }
  return TRUE;
}

gboolean GtkDesktopShell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                           gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  // A WebDriver session answers prompts itself.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  WindowEntry* entry = shell->find_by_view(view);
  MessageDialogOptions options;
  options.title = std::string(kProductName);
  options.message = webkit_script_dialog_get_message(dialog);
  options.buttons = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? MessageButtons::OkCancel : MessageButtons::Ok;
  options.window_label = entry ? entry->config.label : std::string(kMainLabel);
  webkit_script_dialog_ref(dialog);
  shell->message_dialog(options, [dialog, type](Result<std::string> answer) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, answer && *answer == "Ok");
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

void GtkDesktopShell::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* entry = shell->find_by_view(view);
  log_info("shell", "the page of window {} stopped ({}); reloading it",
           entry ? entry->config.label : "?", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

gboolean GtkDesktopShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) {
    std::string label = e->config.label;
    if (label == kMainLabel) shell->close_main();
    else (void)shell->close_window(label);
  }
  return TRUE;
}

gboolean GtkDesktopShell::on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget))
    shell->deliver(*e, kFocusEvent, Json(event->in != 0));
  return FALSE;
}

gboolean GtkDesktopShell::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e) return FALSE;
  double s = shell->scale(*e);
  PhysicalPosition pos{static_cast<int64_t>(event->x * s), static_cast<int64_t>(event->y * s)};
  PhysicalSize size{static_cast<int64_t>(event->width * s), static_cast<int64_t>(event->height * s)};
  if (pos.x != e->last_position.x || pos.y != e->last_position.y) {
    e->last_position = pos;
    shell->deliver(*e, kMovedEvent, Json{{"x", pos.x}, {"y", pos.y}});
  }
  // The window took a size (the asked one, one the window manager chose, or the user's).
  bool resized = size.width != e->last_size.width || size.height != e->last_size.height;
  if (resized || (e->requested_size && e->requested_size->first == event->width &&
                  e->requested_size->second == event->height))
    e->requested_size.reset();
  if (resized) {
    e->last_size = size;
    shell->deliver(*e, kResizedEvent, Json{{"width", size.width}, {"height", size.height}});
  }
  return FALSE;
}

gboolean GtkDesktopShell::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  // Runs before the window draws its page, which then lies over the picture.
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e || !e->backdrop) return FALSE;
  double s = shell->scale(*e);
  cairo_save(cr);
  cairo_scale(cr, 1 / s, 1 / s);
  cairo_set_source_surface(cr, e->backdrop, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean GtkDesktopShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) {
    e->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    e->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    e->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  return FALSE;
}

void GtkDesktopShell::on_realize(GtkWidget* widget, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) shell->apply_input_shape(*e);
}

// ---- file drops ------------------------------------------------------------------------------

Json GtkDesktopShell::drop_payload(const char* type, const WindowEntry& entry,
                                   std::optional<std::pair<int, int>> at) {
  Json p{{"type", type}};
  if (std::string_view(type) != "leave") p["paths"] = entry.drag.paths();
  if (at) {
    double s = scale(entry);
    p["position"] = Json{{"x", static_cast<int64_t>(at->first * s)},
                         {"y", static_cast<int64_t>(at->second * s)}};
  }
  return p;
}

namespace {
bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
  return false;
}
}  // namespace

gboolean GtkDesktopShell::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                         guint time, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e) return FALSE;
  DragTracker::Motion motion = e->drag.motion(context, offers_uri_list(context));
  e->hold_drag(context);
  switch (motion) {
    case DragTracker::Motion::Page:
      return FALSE;
    case DragTracker::Motion::Ask:
      // Look at the dragged addresses before deciding who takes the drag.
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
      return TRUE;
    case DragTracker::Motion::Wait:
      return TRUE;
    case DragTracker::Motion::Files:
      gdk_drag_status(context, GDK_ACTION_COPY, time);
      shell->deliver(*e, kDragDropEvent, shell->drop_payload("over", *e, std::pair{x, y}));
      return TRUE;
  }
  return FALSE;
}

void GtkDesktopShell::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x,
                                            gint y, GtkSelectionData* data, guint, guint time,
                                            gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e) return;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::string list = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
  DragTracker::Answer answer = e->drag.answer(context, file_paths_from_uri_list(list));
  if (answer == DragTracker::Answer::NotAsked) return;
  // The answer to the shell's own question: the page never asked for it.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  e->hold_drag(context);
  if (answer == DragTracker::Answer::Files) {
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    shell->deliver(*e, kDragDropEvent, shell->drop_payload("enter", *e, std::pair{x, y}));
  } else if (answer == DragTracker::Answer::Page) {
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  }
}

void GtkDesktopShell::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e) return;
  DragTracker::Leave leave = e->drag.leave(context);
  e->hold_drag(context);
  if (leave == DragTracker::Leave::Page) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (leave != DragTracker::Leave::Files) return;
  // GTK reports a leave right before every drop; only a leave without a drop is one.
  std::string label = e->config.label;
  shell->post_to_main([shell, label, context] {
    WindowEntry* w = shell->find(label);
    if (!w) return;
    std::optional<bool> real = w->drag.settle_leave(context);
    if (real && *real) shell->deliver(*w, kDragDropEvent, shell->drop_payload("leave", *w, std::nullopt));
    w->hold_drag(context);
  });
}

gboolean GtkDesktopShell::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                       guint time, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e || !e->drag.drop(context)) return FALSE;
  gtk_drag_finish(context, TRUE, FALSE, time);
  shell->deliver(*e, kDragDropEvent, shell->drop_payload("drop", *e, std::pair{x, y}));
  return TRUE;
}

// ---- automation ------------------------------------------------------------------------------

void GtkDesktopShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 7, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkDesktopShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // The session drives the application's own windows, starting with main.
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* main = shell->find(kMainLabel);
  if (!main && !shell->order_.empty()) main = shell->find(shell->order_.front());
  return main ? main->view : nullptr;
}

}  // namespace

Result<std::unique_ptr<DesktopShell>> make_gtk_shell(const DesktopOptions& options) {
  // Windows, key grabs and the tray rely on X11.
  ::setenv("GDK_BACKEND", "x11", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open the X11 display (is DISPLAY set?)");
  // Without direct rendering OpenGL is Mesa's software rasterizer, and WebKit's painting through
  // it is slower than its own CPU painting, holds some 150 MB more in every web process and has
  // crashed there. The web processes, started later, take this from our environment.
  // Video frames through GStreamer's GL sink on that rasterizer have crashed the web process as
  // well: videos then take the plain sink. Compositing the painted layers on that rasterizer cost
  // more than the painting itself (a second for a window's first frame, 70 ms an idle canvas
  // frame): pages then draw straight into the window's buffer.
  if (!x11::renders_directly(gdk_display_get_default())) {
    if (!std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) {
      ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
      log_info("shell", "no direct rendering on this display: web pages paint on the CPU");
    }
    ::setenv("WEBKIT_GST_DISABLE_GL_SINK", "1", 0);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
  return std::unique_ptr<DesktopShell>(new GtkDesktopShell(options));
}

}  // namespace quillory::shell
