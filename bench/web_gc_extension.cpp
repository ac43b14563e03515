// A web process extension for the memory benchmarks: it gives each page a global function,
// `__quilloryCollectGarbage()`, that runs a full, synchronous collection of the page's JavaScript
// heap. Release engines do not expose one to pages, and a resident size read at a random point of
// the collector's cycle swings by tens of MiB. Loaded only where a test build is pointed at this
// folder (QUILLORY_TEST_WEB_EXTENSIONS_DIR).
#include <webkit2/webkit-web-extension.h>

// The engine's own debugging entry point (exported by JavaScriptCore, declared in its private
// headers only): a full collection, finished when it returns.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

namespace {

WebKitWebExtension* extension = nullptr;

void collect(gpointer page_id) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension, GPOINTER_TO_SIZE(page_id));
  if (!page) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) JSSynchronousGarbageCollectForDebugging(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_autoptr(JSCContext) js = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) fn = jsc_value_new_function(
      js, "__quilloryCollectGarbage", G_CALLBACK(collect),
      GSIZE_TO_POINTER(static_cast<gsize>(webkit_web_page_get_id(page))), nullptr, G_TYPE_NONE, 0);
  jsc_context_set_value(js, "__quilloryCollectGarbage", fn);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* web_extension) {
  extension = web_extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
