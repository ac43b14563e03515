// A small drag source for end-to-end tests: a window at a given place that offers the given files
// as a text/uri-list drag, as a file manager would. Prints "ready" once it is on screen, then the
// course of each drag.
//
//   drag_source X Y FILE...
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gchar** uris;

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                             guint info, guint time, gpointer user) {
  (void)widget, (void)context, (void)info, (void)time, (void)user;
  gtk_selection_data_set_uris(data, uris);
}

static void say(const char* what) {
  printf("%s\n", what);
  fflush(stdout);
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer user) {
  (void)widget, (void)event, (void)user;
  say("ready");
  return FALSE;
}

// The drag's course, one line each, so that a test moves on when the drag is there, not after a
// time: "begin", "action N" (the target under the pointer answered with action N; 0 refuses),
// "dropped", "finished", "failed N", "end".
static void on_action_changed(GdkDragContext* context, GdkDragAction action, gpointer user) {
  (void)context, (void)user;
  char line[32];
  snprintf(line, sizeof line, "action %d", (int)action);
  say(line);
}

static void on_drop_performed(GdkDragContext* context, gint time, gpointer user) {
  (void)context, (void)time, (void)user;
  say("dropped");
}

static void on_dnd_finished(GdkDragContext* context, gpointer user) {
  (void)context, (void)user;
  say("finished");
}

static void on_drag_begin(GtkWidget* widget, GdkDragContext* context, gpointer user) {
  (void)widget, (void)user;
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), NULL);
  g_signal_connect(context, "drop-performed", G_CALLBACK(on_drop_performed), NULL);
  g_signal_connect(context, "dnd-finished", G_CALLBACK(on_dnd_finished), NULL);
  say("begin");
}

static gboolean on_drag_failed(GtkWidget* widget, GdkDragContext* context, GtkDragResult result,
                               gpointer user) {
  (void)widget, (void)context, (void)user;
  char line[32];
  snprintf(line, sizeof line, "failed %d", (int)result);
  say(line);
  return TRUE;
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
  (void)widget, (void)context, (void)user;
  say("end");
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    fprintf(stderr, "usage: drag_source X Y FILE...\n");
    return 2;
  }
  uris = g_new0(gchar*, argc - 2);
  for (int i = 3; i < argc; i++) uris[i - 3] = g_filename_to_uri(argv[i], NULL, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), NULL);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
