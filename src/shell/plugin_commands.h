#pragma once
// The shell's own commands ("plugin:<plugin>|<command>") that the pages use, run against the
// Shell interface. Calls reach here only after the permission check.
#include <functional>
#include <string>

#include "shell/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {

struct PluginCall {
  std::string name;   // "plugin:window|show"
  std::string label;  // the calling window
  Json args = Json::object();
};

// Event names the shell keeps for itself; pages cannot emit them.
inline constexpr std::string_view kReservedEventPrefix = "quillory://";
inline constexpr std::string_view kFocusEvent = "quillory://window-focus";
inline constexpr std::string_view kMovedEvent = "quillory://window-moved";
inline constexpr std::string_view kResizedEvent = "quillory://window-resized";
inline constexpr std::string_view kDragDropEvent = "quillory://drag-drop";
inline constexpr std::string_view kGlobalShortcutEvent = "quillory://global-shortcut";

class PluginCommands {
 public:
  explicit PluginCommands(Shell& shell) : shell_(shell) {}

  // `reply` runs exactly once, on the main thread (now, or later for dialogs).
  void run(PluginCall call, std::function<void(Result<Json>)> reply);

 private:
  Result<Json> run_window(const PluginCall& call, std::string_view command);
  Result<Json> run_event(const PluginCall& call, std::string_view command);
  Result<Json> run_shortcut(const PluginCall& call, std::string_view command);
  void run_dialog(const PluginCall& call, std::string_view command,
                  std::function<void(Result<Json>)> reply);

  Shell& shell_;
};

// Event names: alphanumerics, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);
}  // namespace quillory::shell
