// The desktop shell's start-up and end, events to the pages, shortcuts, clipboard and the process.
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/gtk/gtk_desktop_shell.h"
#include "shell/gtk/x11_geometry.h"
#include "shell/shortcuts.h"
#include "support/log.h"

namespace quillory::shell::gtk {


GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width * image.height * 4))
    return nullptr;
  g_autoptr(GBytes) bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                   image.width * 4);
}

std::string js_string(std::string_view s) { return dump_json(Json(std::string(s))); }

// ---------------------------------------------------------------------------------------------

GtkDesktopShell::GtkDesktopShell(const DesktopOptions& options)
    : options_(options), main_thread_(std::this_thread::get_id()) {
  inbox_ = std::make_unique<PageInbox>(
      [this](std::function<void()> task) { post_to_main(std::move(task)); },
      [this](const std::string& label, bool app_page, BridgeMessage message, PageInbox::Reply reply) {
        deliver_message(label, app_page, std::move(message), std::move(reply));
      });
  std::string data = (options.data_dir / "webview").string();
  std::string cache = (options.cache_dir / "webview").string();
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#ifdef QUILLORY_TEST_HOOKS
  // the memory benchmarks' web process extension (a full collection of a page's heap on request)
  if (const char* dir = std::getenv("QUILLORY_TEST_WEB_EXTENSIONS_DIR"); dir && *dir)
    webkit_web_context_set_web_extensions_directory(context_, dir);
#endif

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

  g_autoptr(GdkPixbuf) icon = pixbuf_from_rgba(default_window_icon());
  if (icon) gtk_window_set_default_icon(icon);
  hotkeys_ = std::make_unique<x11::Hotkeys>(gdk_display_get_default());
}

GtkDesktopShell::~GtkDesktopShell() {
  {
    // Threads that still send events find a closed queue; a flush waiting in the loop would run
    // on a shell that is gone.
    std::lock_guard lock(pending_mutex_);
    flush_closed_ = true;
    if (flush_source_) g_source_remove(flush_source_);
    flush_source_ = 0;
    pending_events_.clear();
  }
  inbox_.reset();  // waits for any message still being read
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

void GtkDesktopShell::queue_event(std::optional<std::string> label, std::string_view event, const Json& payload) {
  PendingEvent pending{std::move(label), fmt::format("{},{}", js_string(event), dump_json(payload))};
  std::lock_guard lock(pending_mutex_);
  if (flush_closed_) return;
  pending_events_.push_back(std::move(pending));
  if (flush_source_) return;
  const gint64 wait_us = last_flush_us_ + kFlushGapUs - g_get_monotonic_time();
  // Attached under the lock, so the id is known before the source can run or be removed.
  GSource* source = wait_us > 0 ? g_timeout_source_new(static_cast<guint>((wait_us + 999) / 1000)) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, on_flush_source, this, nullptr);
  flush_source_ = g_source_attach(source, nullptr);
  g_source_unref(source);
}

gboolean GtkDesktopShell::on_flush_source(gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  {
    std::lock_guard lock(shell->pending_mutex_);
    shell->flush_source_ = 0;  // this source ends as it returns
  }
  shell->flush_events();
  return G_SOURCE_REMOVE;
}

void GtkDesktopShell::flush_events() {
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(pending_mutex_);
    events.swap(pending_events_);
    if (flush_source_) {
      g_source_remove(flush_source_);
      flush_source_ = 0;
    }
    if (!events.empty()) last_flush_us_ = g_get_monotonic_time();
  }
  if (events.empty()) return;
  for (const auto& label : order_) {
    WindowEntry* entry = find(label);
    if (!entry || !entry->view) continue;
    // The events go as one JSON text that the page parses: reading JSON costs the page a
    // fraction of parsing the same values as script, and a fast stream is bound by the page.
    std::string list = "[";
    size_t count = 0;
    for (const PendingEvent& e : events) {
      if (e.label && *e.label != label) continue;
      if (count++) list += ',';
      list += e.call;
    }
    if (count == 0) continue;
    list += ']';
    // One listener's failure must not keep the later events from the page.
    std::string script = "(()=>{const f=window.__quillory_event;if(!f)return;const a=JSON.parse(";
    script += js_string(list);
    script += ");for(let i=0;i<a.length;i+=2){try{f(a[i],a[i+1])}catch(e){console.error(e)}}})();";
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkDesktopShell::emit(std::string_view event, const Json& payload) {
  if (!on_main_thread()) return queue_event(std::nullopt, event, payload);
  flush_events();  // what other threads sent before comes first
  for (const auto& label : order_)
    if (auto* e = find(label)) deliver(*e, event, payload);
}

void GtkDesktopShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!on_main_thread()) return queue_event(std::string(label), event, payload);
  flush_events();
  if (auto* e = find(label)) deliver(*e, event, payload);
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

// ---- clipboard -------------------------------------------------------------------------------

Status GtkDesktopShell::write_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

Status GtkDesktopShell::write_clipboard_image(std::string_view encoded) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  g_autoptr(GError) error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()),
                                    encoded.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) return fail(error ? std::string(error->message) : "the image could not be decoded");
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);  // the loader's
  if (!pixbuf) return fail("the image could not be decoded");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_image(clipboard, pixbuf);
  gtk_clipboard_store(clipboard);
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
  // The loop ends and the application stops as at exit; run_application then starts it anew.
  restart_requested_ = true;
  exit(0);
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

// ---- automation ------------------------------------------------------------------------------

void GtkDesktopShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer self) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 7, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkDesktopShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  // The session drives the application's own windows, starting with main.
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* main = shell->find(kMainLabel);
  if (!main && !shell->order_.empty()) main = shell->find(shell->order_.front());
  return main ? main->view : nullptr;
}

}  // namespace quillory::shell::gtk

namespace quillory::shell {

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
  return std::unique_ptr<DesktopShell>(new gtk::GtkDesktopShell(options));
}

}  // namespace quillory::shell
