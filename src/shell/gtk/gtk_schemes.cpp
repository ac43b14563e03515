// The application's own scheme (the embedded pages) and the asset protocol (local files).
#include "shell/gtk/gtk_desktop_shell.h"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/asset_protocol.h"
#include "shell/assets.h"

namespace quillory::shell::gtk {

namespace {

// Sends one answer for either scheme. The extra headers replace by name, so a Content-Type among
// them would win over the header set from content_type. The response takes its own reference to
// the stream, and the caller still releases the one it holds.
void finish_with(WebKitURISchemeRequest* request, int status, const std::string& reason,
                 const std::string& content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 GInputStream* stream, gint64 length) {
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& reason,
                  const std::string& content_type,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  // g_bytes_new() copies the body, so WebKit can go on reading the stream after the caller's
  // string is gone.
  g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with(request, status, reason, content_type, headers, stream, static_cast<gint64>(body.size()));
}

}  // namespace

// Answers from the embedded assets, in memory, so it finishes the request before returning and
// needs no worker thread.
void GtkDesktopShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = asset_path_of_uri(uri ? uri : "/");
  std::optional<ResolvedAsset> asset;
  if (shell->options_.assets) asset = resolve_asset(*shell->options_.assets, path);
  // Also reached when the shell was given no assets at all: every path is then a 404.
  if (!asset) {
    finish_bytes(request, 404, "Not Found", "text/plain; charset=utf-8", {},
                 fmt::format("{} is not part of the application", path));
    return;
  }
  // These go with every asset found, whatever its type. With no-cache a stored copy may be kept
  // but has to be revalidated before it is used again.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Cache-Control", "no-cache"},
  };
  finish_bytes(request, 200, "OK", asset->content_type, headers, asset->bytes);
}

namespace {

// One asset request on its way: read on a pool thread, answered on the main one.
struct AssetJob {
  // A counted reference that the destructor drops without a null check, so it must be set before
  // the job can be deleted.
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

// Copies what the answer depends on out of the WebKit objects here, on the main thread. The pool
// thread then works on plain strings in the job, and the task's callback sends the answer back on
// the main thread.
void GtkDesktopShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto* job = new AssetJob;
  // The request is answered after this function has returned, so the job must keep it alive.
  job->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  job->req.uri = uri ? uri : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* range = soup_message_headers_get_one(h, "Range")) job->req.range = range;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // Stays false when the request has no view or the view has no address.
  job->req.from_app_page = page && is_app_origin_uri(page);

  // Opening and reading a file can wait (a slow disk, a FIFO): never on the main thread.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
        AssetResponse& res = job->res;
        // A stream is present only if the worker opened a file; otherwise the answer, errors
        // included, is in res.body.
        if (job->stream)
          finish_with(job->request, res.status, res.reason, res.content_type, res.headers, job->stream,
                      static_cast<gint64>(res.content_length));
        else
          finish_bytes(job->request, res.status, res.reason, res.content_type, res.headers, res.body);
      },
      nullptr);
  // The task now owns the job and deletes it with its own last reference, so neither the callback
  // nor the worker frees it.
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<AssetJob*>(data); });
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    job->res = serve_asset_request(job->req);
    // Without a file to stream, serve_asset_request() has already put the whole answer in res.
    if (!job->res.stream_file) return;
    g_autoptr(GFile) file = g_file_new_for_path(job->res.stream_file->c_str());
    g_autoptr(GError) error = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &error);
    if (in) {
      // The job takes over the reference from g_file_read(), and its destructor releases it.
      job->stream = G_INPUT_STREAM(in);
      return;
    }
    std::string text = error ? error->message : "the file could not be opened";
    AssetResponse failed;
    failed.status = 404;
    failed.reason = "Not Found";
    failed.content_type = "text/plain; charset=utf-8";
    // The cross-origin headers are kept because without them the browser engine would hide this
    // 404 from a page of another origin. The others belonged to the file's answer and are dropped.
    for (const auto& h : job->res.headers)
      if (h.first.starts_with("Access-Control-") || h.first == "Vary") failed.headers.push_back(h);
    failed.body = std::move(text);
    // job->stream is still null here, so the callback sends this text through finish_bytes().
    job->res = std::move(failed);
  });
  // The running task holds its own reference, so dropping ours does not end it.
  g_object_unref(task);
}

}  // namespace quillory::shell::gtk
