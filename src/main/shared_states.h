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

// The browser-extension bridge: status, running server, pairing and the pairing file's path.
struct BrowserExtensionManagerState {
  struct Status {
    bool running = false;
    std::optional<uint16_t> port;
    std::optional<std::string> last_error;
    std::vector<Json> paired;   // tables start empty
    std::vector<Json> drags;
  };
  Locked<Status> status;
  Locked<std::shared_ptr<void>> server;        // none
  Locked<std::optional<Json>> pairing;         // none
  Locked<std::optional<std::string>> pairing_path;  // none
};

}  // namespace quillory
