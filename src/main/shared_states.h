#pragma once
// The process-wide shared states the shell owns for the application's lifetime. Each guards its
// own parts; they start empty and their owning subsystems fill them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "browser_extension/bridge_state.h"
#include "support/json.h"

namespace quillory {

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

// The agent's runtime: cancellable requests by request id, two further maps of its own, and
// the slot of the Codex app-server runtime.
struct AgentRuntimeState {
  Locked<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>> cancellable_requests;
  Locked<std::unordered_map<std::string, Json>> streams;
  Locked<std::unordered_map<std::string, Json>> tasks;
  Locked<std::shared_ptr<void>> codex_runtime;  // none until the app server is started
};

// The browser-extension bridge's state is its subsystem's own type.
using browser_extension::BrowserExtensionManagerState;

}  // namespace quillory
