// The menu bar of the main window and the tray icon with its menu.
#include "shell/gtk/gtk_desktop_shell.h"

#include <map>
#include <string>

#include "shell/app_config.h"

namespace quillory::shell::gtk {

// ---- menus and tray --------------------------------------------------------------------------

void GtkDesktopShell::run_menu_item(const std::string& id) {
  // The standard items act on the active window; anything else goes to the application.
  static const std::map<std::string, const char*> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},     {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},       {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},   {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  // May be null when no window is active. The window commands below then fall through to the
  // application's handler at the end, while an editing command does nothing.
  WindowEntry* active = active_window();
  if (auto it = editing.find(id); it != editing.end()) {
    if (active && active->view) webkit_web_view_execute_editing_command(active->view, it->second);
    return;
  }
  // exit() records the code and posts gtk_main_quit() to the loop, so this returns normally and
  // the activating menu item finishes its signal first.
  if (id == "quit") return exit(0);
  if (active && id == "close_window") {
    // Closing depends on the window: the main one goes through close_main(), another one is only
    // hidden and keeps its entry.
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
    // The same item enters and leaves fullscreen, steered by the state kept in the window's entry.
    if (active->fullscreen) gtk_window_unfullscreen(GTK_WINDOW(active->window));
    else gtk_window_fullscreen(GTK_WINDOW(active->window));
    return;
  }
  if (on_menu_item_) on_menu_item_(id);
}

// Builds the whole new bar before touching the old one, then swaps them, so it can be called again
// to replace the menus. Chosen items come back through run_menu_item(), which handles the standard
// ids itself and hands the others to on_item. GTK widgets are changed here, so it belongs on the
// main thread.
Status GtkDesktopShell::set_app_menu(const std::vector<Menu>& menus,
                                     std::function<void(const std::string&)> on_item) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const auto& item : menu.items) {
      // An empty id marks a separator: its label is ignored and it gets no handler.
      GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.id.empty()) {
        // The widget owns this copy of the id and frees it when it goes, so the handler does not
        // depend on the caller's menus staying alive.
        g_object_set_data_full(G_OBJECT(w), "quillory-id", g_strdup(item.id.c_str()), g_free);
        // The unary plus turns the lambda into a plain C function pointer, which G_CALLBACK needs.
        // Such a lambda cannot capture, so the shell travels as the user data.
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
    // The box holds a reference of its own, dropped by the removal. The unref after it then gives
    // up the shell's.
    if (GtkWidget* parent = gtk_widget_get_parent(menubar_))
      gtk_container_remove(GTK_CONTAINER(parent), menubar_);
    g_object_unref(menubar_);
  }
  // A new widget has a floating reference. Sinking it makes it the shell's own, which the
  // destructor or the next call releases; without that, the first container would take it over.
  menubar_ = GTK_WIDGET(g_object_ref_sink(bar));
  app_menu_ = menus;
  on_menu_item_ = std::move(on_item);
  // With no main window the bar simply stays in menubar_, without a parent.
  if (WindowEntry* main = find(kMainLabel)) {
    gtk_box_pack_start(GTK_BOX(main->box), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  }
  return {};
}

// GtkStatusIcon is deprecated in GTK 3, so the warnings are silenced from here to the matching end
// macro after create_tray().
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
Status GtkDesktopShell::create_tray(TraySpec tray) {
  // Null unless both sides are positive and the pixels fill exactly width * height * 4 bytes: a 16
  // by 16 icon needs 1024. Checking this first means a bad image leaves an existing tray as it
  // was.
  g_autoptr(GdkPixbuf) icon = pixbuf_from_rgba(tray.icon);
  if (!icon) return fail("the tray icon image is empty");
  if (tray_icon_) g_object_unref(tray_icon_);
  // The parameter is moved from here on, so the code below reads tray_. The signal handlers read
  // it too, at the time of the click.
  tray_ = std::make_unique<TraySpec>(std::move(tray));
  tray_icon_ = gtk_status_icon_new_from_pixbuf(icon);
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
                       // Tray items go straight to the tray's own callback, not through
                       // run_menu_item(), so an id such as "quit" has no built-in meaning here.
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
                     // GDK sends the ordinary presses of a double click as well, so a listener
                     // hears Click events before the DoubleClick. A triple press counts as Click.
                     e.kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                            : TrayIconEvent::Kind::Click;
                     e.state = TrayIconEvent::State::Down;
                     // GDK numbers the buttons 1 left, 2 middle, 3 right, so the test for 3 yields
                     // Right and the one for 2 Middle.
                     e.button = ev->button == 1   ? TrayIconEvent::Button::Left
                                : ev->button == 3 ? TrayIconEvent::Button::Right
                                : ev->button == 2 ? TrayIconEvent::Button::Middle
                                                  : TrayIconEvent::Button::Other;
                     if (shell->tray_->on_icon_event) shell->tray_->on_icon_event(e);
                     // FALSE lets GTK carry on with the press, which is how a right click becomes
                     // the "popup-menu" signal connected below.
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
                     // When the left button opens the menu, the release ends here and
                     // on_icon_event does not hear it, although it was already told of the press.
                     if (ev->button == 1 && shell->tray_->menu_on_left_click) {
                       // With a null event GTK takes the one being handled to place the menu, so
                       // this call has to stay inside the signal handler.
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

}  // namespace quillory::shell::gtk
