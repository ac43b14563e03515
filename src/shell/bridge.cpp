/*
 * Takes a page's JSON call from text to reply. A parsed message is refused if the page is foreign,
 * then goes either to the plugin commands after a permission check or to the application command
 * runner. Application replies are brought back to the main thread recorded at construction, and
 * reply_envelope gives a result its JSON form.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "shell/permissions.h"
#include "shell/plugin_commands.h"

namespace quillory::shell {

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error().with_prefix("invalid command message: "));
  if (!parsed->is_object()) return fail("invalid command message: expected {cmd, args}");
  const Json* cmd = json::find(*parsed, "cmd");
  if (!cmd || !cmd->is_string() || cmd->get<std::string>().empty())
    return fail("invalid command message: `cmd` must be a command name");
  BridgeMessage m;
  m.cmd = cmd->get<std::string>();
  const Json* args = json::find(*parsed, "args");
  // Missing or null args keep the default empty object, so handle passes on an object for messages
  // read here.
  if (args && !args->is_null()) {
    if (!args->is_object()) return fail("invalid command message: `args` must be an object");
    m.args = *args;
  }
  return m;
}

Json reply_envelope(const Result<Json>& reply) {
  Json out = Json::object();
  // The test is for success, not for a value: a command that replies null still yields {"ok":
  // null}.
  if (reply) {
    out["ok"] = *reply;
  } else {
    out["err"] = reply.error().text();
    if (std::string code = reply.error().code_name(); !code.empty()) out["code"] = std::move(code);
  }
  return out;
}

CommandBridge::CommandBridge(Shell& shell, AppCommandRunner run_app_command)
    : shell_(shell),
      run_app_command_(std::move(run_app_command)),
      plugins_(std::make_unique<PluginCommands>(shell)),
      main_thread_(std::this_thread::get_id()) {}

// Defined here because unique_ptr needs the complete PluginCommands type to delete it, and the
// header just declares it.
CommandBridge::~CommandBridge() = default;

void CommandBridge::handle(std::string_view label, bool from_app_page, BridgeMessage message,
                           std::function<void(Result<Json>)> reply) {
  // The origin is tested before the command name is looked at, so a foreign page gets the same
  // kind of refusal for known and unknown commands.
  if (!from_app_page) {
    reply(fail(fmt::format("{} not allowed: the calling page is not one of the application's pages",
                           message.cmd)));
    return;
  }
  if (is_plugin_command(message.cmd)) {
    if (auto allowed = check_plugin_call(message.cmd, label, from_app_page); !allowed) {
      reply(fail(allowed.error()));
      return;
    }
    // The callback is handed over as it is; the thread switch below applies to application
    // commands.
    plugins_->run(PluginCall{message.cmd, std::string(label), std::move(message.args)},
                  std::move(reply));
    return;
  }
  // Application commands may finish on a pool thread; the page hears back on the main one.
  auto shared = std::make_shared<std::function<void(Result<Json>)>>(std::move(reply));
  Shell* shell = &shell_;
  std::thread::id main = main_thread_;
  // The responder captures the shell and thread id rather than the bridge itself, so a late reply
  // needs the shell to be alive but does not touch the bridge.
  Responder respond = [shared, shell, main](CommandReply r) {
    if (std::this_thread::get_id() == main) {
      (*shared)(std::move(r));
    } else {
      // The box lets the posted closure be copied without copying the reply. Its content is moved
      // out, so the posted task must run no more than once.
      auto boxed = std::make_shared<CommandReply>(std::move(r));
      shell->post_to_main([shared, boxed] { (*shared)(std::move(*boxed)); });
    }
  };
  run_app_command_(Invocation{message.cmd, std::move(message.args), std::string(label)},
                   std::move(respond));
}

}  // namespace quillory::shell
