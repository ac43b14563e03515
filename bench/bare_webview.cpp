// The floor of the start-up benchmark: one bare WebKitGTK window that shows the built web
// interface over the same custom scheme the application uses, read from a folder, with nothing
// else (no bridge, no other windows, no services). WebKitWebDriver starts it as it starts the
// application.
//
//   bare_webview --dist=/path/to/web/dist [--automation] [page]   (page: "index.html")
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

// Shows one page from a folder in a single WebKitGTK window and answers the page's own requests
// from that folder. main reads the folder and page from the arguments, registers the scheme
// handler, creates the view and loads the address last, so on_scheme finds g_dist already set.
// With automation on, the session callbacks give the driver this same view through g_view instead
// of opening another.
std::string g_dist;
WebKitWebView* g_view = nullptr;

const char* content_type_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    // The length test comes first because the subtraction is unsigned. For "/index.html" and
    // ".html" it compares the 5 characters from position 6.
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Other paths keep their leading slash, so g_dist and path join below without a separator.
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  gchar* bytes = nullptr;
  gsize length = 0;
  std::string file = g_dist + path;
  // A path with ".." is refused before any read, so error may still be null in the branch; a
  // failed read does set it.
  if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &bytes, &length, &error)) {
    if (error) g_error_free(error);
    GError* missing = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  // The stream takes over bytes and releases them with g_free, so they must not be freed here.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare_webview");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // GTK removes the options it knows from argv first; otherwise the loop below would take them for
  // the page.
  gtk_init(&argc, &argv);
  bool automation = false;
  std::string page = "index.html";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") automation = true;
    else if (a.rfind("--dist=", 0) == 0) g_dist = a.substr(7);
    else page = a;
  }
  if (g_dist.empty()) {
    g_printerr("usage: bare_webview --dist=FOLDER [--automation] [page]\n");
    return 2;
  }

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quillory", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The page then counts as a secure context, and the next call lets its CORS requests use the
  // scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillory");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillory");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  // The automation property can only be set at construction, hence g_object_new rather than a
  // plain constructor call.
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  std::string uri = "quillory://localhost/" + page;
  webkit_web_view_load_uri(g_view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
