// A window's web view: made when the window is first shown, with its boot script, and kept on
// the application's own pages.
#include "shell/gtk/gtk_desktop_shell.h"

#include <cstdlib>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "support/log.h"

namespace quillory::shell::gtk {

namespace {

// Turns the result of check_opener_url, a value or a failure, into a yes or no, so that a link it
// refuses is not handed to open_url.
bool browser_scheme(std::string_view uri) {
  return check_opener_url(uri).has_value();
}

}  // namespace

// Boot values for the page module, and a queue for events that arrive before it loads.
void GtkDesktopShell::add_boot_script(WindowEntry& e) {
  std::string boot = fmt::format(
      "window.__QUILLORY__=Object.freeze({{label:{},assetOrigin:{},mediaOrigin:{}}});"
      "if(!window.__quillory_event){{window.__quillory_pending=[];"
      "window.__quillory_event=function(n,p){{if(window.__quillory_pending.length<256)"
      "window.__quillory_pending.push([n,p]);}};}}",
      js_string(e.config.label), js_string(kAssetOrigin),
      media_origin_.empty() ? std::string("null") : js_string(media_origin_));
  // A second call replaces the script. Without the removal the manager would run the old and the
  // new one at each load, and without the unref the entry's own reference would be lost when the
  // pointer is overwritten.
  if (e.boot_script) {
    webkit_user_content_manager_remove_script(e.content, e.boot_script);
    webkit_user_script_unref(e.boot_script);
  }
  // Injected at document start, the values exist before any script of the page runs. Embedded
  // frames do not get them.
  e.boot_script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(e.content, e.boot_script);
}

// Expects an entry with its window and box made and no view yet; create_window and show_window see
// to that. The content manager is filled before the view exists, and the load comes last, so the
// first page already finds the message handler, the boot script and the policy check in place.
void GtkDesktopShell::create_view(WindowEntry& e) {
  const WindowConfig& config = e.config;
  e.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(e.content, kHandlerName,
                                                                          nullptr);
  // The part after :: selects the handler by name, so it has to match the name registered with
  // kHandlerName.
  g_signal_connect(e.content, "script-message-with-reply-received::quillory",
                   G_CALLBACK(on_script_message), this);
  add_boot_script(e);

  // The small windows (edge, snip, notes) share one web process; main keeps one of its own, so
  // that its library and canvas never wait behind them (nor they behind it).
  WebKitWebView* related = nullptr;
  // The entry being built is already in windows_, but its view is still null, so it cannot pick
  // itself. The first small window finds no other view and takes the branch with the context; a
  // later one relates to it. Whichever view the loop ends on will do, as they share one process.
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
  // Only the presence of the variable counts: QUILLORY_DEVTOOLS=0 enables the tools as well.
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
  // The view paints an opaque background by default, which would cover both a transparent window
  // and the picture on_draw puts under the page.
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(e.view, &clear);
  }
  // A minimal request, so that the page puts no floor under the window's size; the space it really
  // gets comes from the box.
  gtk_widget_set_size_request(GTK_WIDGET(e.view), 1, 1);
  // Packed from the end, the view stays below the menu bar, which is packed from the start, and
  // takes all the height the bar leaves.
  gtk_box_pack_end(GTK_BOX(e.box), GTK_WIDGET(e.view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(e.view));
  webkit_web_view_load_uri(e.view, app_page_url(config.url).c_str());
}

// Returning FALSE leaves the decision to WebKit's default handling, TRUE says it has been made
// here. A click on a web link is ignored as a navigation and goes to open_url; a script that sends
// the page elsewhere without a user gesture is ignored and logged.
gboolean GtkDesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // The cast holds only for the two decision types let through above; a response decision is
  // another class.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool own = is_app_origin_uri(uri) || uri.starts_with("about:");
  // A request for a new window goes on to the refusal even for an own page, because a window made
  // by WebKit would have no entry in windows_.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;

  // Other origins never load in an application window; links the user followed open in the
  // default browser instead.
  webkit_policy_decision_ignore(decision);
  bool followed = webkit_navigation_action_get_navigation_type(action) ==
                      WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  webkit_navigation_action_is_user_gesture(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  // With Alt, Meta or Super held the link is not opened in the browser either; it is then just
  // refused.
  bool meta_or_alt = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
  if (followed && !meta_or_alt && browser_scheme(uri)) {
    if (auto opened = shell->open_url(uri); !opened)
      log_info("shell", "opening a link failed: {}", opened.error());
  } else if (!own) {
    log_info("shell", "blocked a navigation away from the application");
  }
  return TRUE;
}

// The view outlives its web process, and a reload starts a new one. The boot script belongs to the
// content manager, so it runs again on the fresh page. The entry is needed for the log alone and
// may be null.
void GtkDesktopShell::on_web_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* entry = shell->find_by_view(view);
  log_info("shell", "the page of window {} stopped ({}); reloading it",
           entry ? entry->config.label : "?", static_cast<int>(reason));
  webkit_web_view_reload(view);
}

}  // namespace quillory::shell::gtk
