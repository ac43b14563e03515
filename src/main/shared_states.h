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

#include "agent/agent_runtime_state.h"
#include "browser_extension/bridge_state.h"
#include "support/json.h"

namespace quillory {

// The agent's state is its subsystem's own type.
using agent::AgentRuntimeState;

// The browser-extension bridge's state is its subsystem's own type.
using browser_extension::BrowserExtensionManagerState;

}  // namespace quillory
