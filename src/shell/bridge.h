#pragma once
// The command bridge: one call from a page, checked and routed, with exactly one reply that
// reaches the page on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {

class PluginCommands;

// Runs one application command; `respond` is called exactly once, on any thread, with the
// command's reply or its "Command {} not found" rejection.
using AppCommandRunner = std::function<void(Invocation call, Responder respond)>;

struct BridgeMessage {
  std::string cmd;
  Json args = Json::object();
};

// Reads the page's {cmd, args}; args may be missing or null (an empty object).
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);
// {"ok": value} or {"err": text}, with "code" beside the text when the error has a kind.
Json reply_envelope(const Result<Json>& reply);

class CommandBridge {
 public:
  // Constructed on the main thread, whose identity it keeps.
  CommandBridge(Shell& shell, AppCommandRunner run_app_command);
  ~CommandBridge();

  // A call from the page in window `label`; `from_app_page` says whether that page belongs to
  // the application's own origin. `reply` runs once, on the main thread.
  void handle(std::string_view label, bool from_app_page, BridgeMessage message,
              std::function<void(Result<Json>)> reply);

  PluginCommands& plugins() { return *plugins_; }

 private:
  Shell& shell_;
  AppCommandRunner run_app_command_;
  std::unique_ptr<PluginCommands> plugins_;
  std::thread::id main_thread_;
};

}  // namespace quillory::shell
