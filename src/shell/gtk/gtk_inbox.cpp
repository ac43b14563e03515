// The pages' calls: from WebKit's script messages to the page inbox, and the replies back.
#include "shell/gtk/gtk_desktop_shell.h"

#include <cstring>

#include "shell/app_config.h"

namespace quillory::shell::gtk {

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
  auto answer = [shell, reply, ctx](const Result<Json>& result) {
    // Events sent before the reply reach the page before it: a page that hears the reply of a
    // call then has everything the call sent on its way.
    shell->flush_events();
    std::string text = dump_json(reply_envelope(result));
    g_autoptr(JSCValue) v = jsc_value_new_string(ctx, text.c_str());  // dumps escape every NUL
    webkit_script_message_reply_return_value(reply, v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  // The bridge answers on the main thread; a reply from anywhere else goes there first, as the
  // flush and WebKit both belong to it.
  auto send = [shell, answer](const Result<Json>& result) {
    if (shell->on_main_thread()) return answer(result);
    shell->post_to_main([answer, result] { answer(result); });
  };
  if (!entry || !shell->bridge_) {
    send(fail("the command bridge is not ready"));
    return TRUE;
  }
  shell->receive_message(*entry, value, std::move(send));
  return TRUE;
}

void GtkDesktopShell::receive_message(WindowEntry& entry, JSCValue* value,
                                      std::function<void(Result<Json>)> send) {
  // The page sends its message as JSON text (a large object graph costs the page far more to
  // copy across than one string); a message sent as an object is read the same way.
  PageText text;
  text.data = {jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0), g_free};
  text.size = text.data ? std::strlen(text.data.get()) : 0;
  const char* uri = webkit_web_view_get_uri(entry.view);
  const bool app_page = uri && is_app_origin_uri(uri);
  inbox_->push(entry.config.label, app_page, std::move(text), std::move(send));
}

void GtkDesktopShell::deliver_message(const std::string& label, bool app_page, BridgeMessage message,
                                      std::function<void(Result<Json>)> reply) {
  if (!bridge_) return reply(fail("the command bridge is not ready"));
  bridge_->handle(label, app_page, std::move(message), std::move(reply));
}

}  // namespace quillory::shell::gtk
