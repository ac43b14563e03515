// A small drag source for end-to-end tests: a window at a given place that offers the given files
// as a text/uri-list drag, as a file manager would, or (--web) an image address with the types a
// web browser offers for an image dragged out of a page. Prints "ready" once it is on screen, then
// the course of each drag.
//
//   drag_source X Y FILE...     (a FILE may be a file: URL, for names that are not UTF-8)
//   drag_source --web X Y URL
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { TARGET_URI_LIST = 1, TARGET_NETSCAPE_URL, TARGET_HTML, TARGET_TEXT };

static gchar** uris;
static const char* web_url;

static void set_text(GtkSelectionData* data, const char* text) {
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, (const guchar*)text,
                         (gint)strlen(text));
}

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                             guint info, guint time, gpointer user) {
  (void)widget, (void)context, (void)time, (void)user;
  if (!web_url) {
    gtk_selection_data_set_uris(data, uris);
    return;
  }
  gchar* text = NULL;
  switch (info) {
    case TARGET_URI_LIST:
      text = g_strdup_printf("%s\r\n", web_url);
      break;
    case TARGET_NETSCAPE_URL:
      text = g_strdup_printf("%s\nimage", web_url);
      break;
    case TARGET_HTML:
      text = g_strdup_printf("<meta charset=\"utf-8\"><img src=\"%s\" alt=\"image\">", web_url);
      break;
    default:
      text = g_strdup(web_url);
      break;
  }
  set_text(data, text);
  g_free(text);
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
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--web") == 0) first = 2;
  if (argc < first + 3 || (first == 2 && argc != 5)) {
    fprintf(stderr, "usage: drag_source X Y FILE... | drag_source --web X Y URL\n");
    return 2;
  }
  if (first == 2) {
    web_url = argv[4];
  } else {
    uris = g_new0(gchar*, argc - 2);
    // A file: URL is taken as it is: it can name a file whose name is not UTF-8.
    for (int i = 3; i < argc; i++)
      uris[i - 3] = strncmp(argv[i], "file://", 7) == 0 ? g_strdup(argv[i]) : g_filename_to_uri(argv[i], NULL, NULL);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[first]), atoi(argv[first + 1]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  if (web_url) {
    const GtkTargetEntry targets[] = {
        {"text/uri-list", 0, TARGET_URI_LIST},
        {"_NETSCAPE_URL", 0, TARGET_NETSCAPE_URL},
        {"text/html", 0, TARGET_HTML},
        {"text/plain;charset=utf-8", 0, TARGET_TEXT},
        {"text/plain", 0, TARGET_TEXT},
    };
    GtkTargetList* list = gtk_target_list_new(targets, G_N_ELEMENTS(targets));
    gtk_drag_source_set_target_list(box, list);
    gtk_target_list_unref(list);
  } else {
    gtk_drag_source_add_uri_targets(box);
  }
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
