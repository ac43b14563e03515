// Files dragged onto a window: told to its page; other drags are left to the page.
#include "shell/gtk/gtk_desktop_shell.h"

#include "shell/drop_paths.h"
#include "shell/plugin_commands.h"

namespace quillory::shell::gtk {

// ---- file drops ------------------------------------------------------------------------------

Json GtkDesktopShell::drop_payload(const char* type, const WindowEntry& entry,
                                   std::optional<std::pair<int, int>> at) {
  Json p{{"type", type}};
  // A leave carries neither paths nor a position; the other types carry the paths the tracker kept
  // from its answer.
  if (std::string_view(type) != "leave") p["paths"] = entry.drag.paths();
  if (at) {
    // GTK gives widget coordinates, the page gets physical pixels, cut to whole numbers: x = 101
    // at scale 1.5 gives 151.
    double s = scale(entry);
    p["position"] = Json{{"x", static_cast<int64_t>(at->first * s)},
                         {"y", static_cast<int64_t>(at->second * s)}};
  }
  return p;
}

namespace {
bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  // Atoms are interned, so comparing them is enough, with no string compare. The target list
  // belongs to the context and is not freed.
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
  // Follows each change of the tracker: it takes a reference to a newly followed context and drops
  // the one to a context no longer followed.
  e->hold_drag(context);
  switch (motion) {
    case DragTracker::Motion::Page:
      return FALSE;
    // TRUE claims the drag without a status yet; on_drag_data_received gives the status once the
    // addresses are known. Until then further motions end in Wait, so the data is asked for once.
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
  // A failed transfer has no bytes or a negative length. It becomes an empty list, which yields no
  // paths, so the drag goes to the page.
  std::string list = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
  DragTracker::Answer answer = e->drag.answer(context, file_paths_from_uri_list(list));
  // Data the page asked for itself passes through to its own handlers.
  if (answer == DragTracker::Answer::NotAsked) return;
  // The answer to the shell's own question: the page never asked for it.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  e->hold_drag(context);
  // Dropped matches neither branch: the drag has already left, so there is no status to give and
  // nothing to tell.
  if (answer == DragTracker::Answer::Files) {
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    shell->deliver(*e, kDragDropEvent, shell->drop_payload("enter", *e, std::pair{x, y}));
  } else if (answer == DragTracker::Answer::Page) {
    // No action for now; the tracker answers the next motion with Page, and from then on the page
    // decides.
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
  // Shell means the answer was still pending: the page was told of no enter, so it gets no leave.
  if (leave != DragTracker::Leave::Files) return;
  // GTK reports a leave right before every drop; only a leave without a drop is one.
  std::string label = e->config.label;
  // The window may be closed before the task runs, so it is looked up again by label. `context`
  // serves only as an identity here; the entry's held reference keeps a later drag from getting
  // the same address.
  shell->post_to_main([shell, label, context] {
    WindowEntry* w = shell->find(label);
    if (!w) return;
    // If a drop came in between, this gives false and no leave is sent; if another drag is
    // followed by now, it gives nothing.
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
  // Success, but no deletion: the source keeps its files.
  gtk_drag_finish(context, TRUE, FALSE, time);
  // The paths are still there because a drop only sets a flag; the task posted by the leave clears
  // them later.
  shell->deliver(*e, kDragDropEvent, shell->drop_payload("drop", *e, std::pair{x, y}));
  return TRUE;
}

}  // namespace quillory::shell::gtk
