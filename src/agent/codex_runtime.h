#pragma once
// The Codex app server as a child process: one started instance kept in the agent's shared
// state, reused while its configuration is unchanged, stopped (killed and reaped) when replaced,
// when asked, and when the application ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/codex_channel.h"
#include "agent/codex_config.h"
#include "shell/dispatcher.h"
#include "support/child_process.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

// Deadlines and limits of the runtime; tests shorten them.
struct CodexTunables {
  std::chrono::milliseconds initialize_timeout{20000};
  std::chrono::milliseconds account_timeout{15000};
  std::chrono::milliseconds request_timeout{45000};
  // --version and login status, which should end on their own.
  std::chrono::milliseconds program_timeout{30000};
  // From SIGTERM to SIGKILL when stopping; none: SIGKILL at once.
  std::chrono::milliseconds stop_grace{0};
  size_t max_line_bytes = size_t{16} << 20;
};

// A started app server: the child with its two readers, and the channel they feed.
struct CodexProcess {
  std::unique_ptr<StreamingChild> child;
  std::shared_ptr<CodexChannel> channel;
};

// Copies share the process; dropping a copy never stops it.
struct CodexRuntime {
  std::string executable;
  std::string version;
  std::filesystem::path codex_home;
  std::string fingerprint;
  std::shared_ptr<CodexProcess> process;
  bool api_mode = false;
};

// Its process has not ended and its output is still open.
bool codex_child_alive(const CodexRuntime& runtime);
// SIGKILL (after the grace, if any) to its process group, input closed, reaped.
void stop_codex_child(const CodexRuntime& runtime);
pid_t codex_child_pid(const CodexRuntime& runtime);

// The agent's slot for the runtime, a shared state of the shell.
class CodexRuntimeSlot {
 public:
  CodexRuntimeSlot() = default;
  ~CodexRuntimeSlot();  // stops what is stored
  CodexRuntimeSlot(const CodexRuntimeSlot&) = delete;
  CodexRuntimeSlot& operator=(const CodexRuntimeSlot&) = delete;

  CodexTunables tunables() const;
  void set_tunables(const CodexTunables& tunables);

  std::optional<CodexRuntime> copy() const;
  // A copy of the stored runtime when its process is alive (tested under the lock).
  std::optional<CodexRuntime> alive_copy() const;
  bool running() const;
  // Stores `runtime`; gives back what it replaced.
  std::optional<CodexRuntime> replace(CodexRuntime runtime);
  // Takes the stored runtime out and stops it while the lock is held.
  void stop_stored();

  // Held by a start for its whole sequence, so starts never overlap (the slot's own lock is
  // never held while a start waits).
  std::mutex& start_mutex() { return start_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::optional<CodexRuntime> runtime_;
  CodexTunables tunables_;
  std::mutex start_mutex_;
};

// The slot registered with the shell; nullptr when none is.
CodexRuntimeSlot* codex_runtime_slot(const AppContext& app);
// Stops the stored runtime, if any (the application's end).
void stop_codex_runtime(const AppContext& app);

struct CodexRuntimeStatus {
  bool installed = false;
  bool running = false;
  bool authenticated = false;
  bool managed = false;
  bool install_available = false;
  std::string managed_version;
  std::string executable;
  std::string version;
  std::string auth_detail;
  std::string runtime_mode;
  std::string codex_home;
};

Json serialize_codex_runtime_status(const CodexRuntimeStatus& status);

// Starts the configured app server, or reuses the stored one when it still matches. Takes the
// slot's start lock; `start_locked` is the same for a caller that holds it.
Result<CodexRuntimeStatus> ensure_codex_runtime(const AppContext& app, CodexRuntimeSlot& slot);
Result<CodexRuntimeStatus> ensure_codex_runtime_start_locked(const AppContext& app, CodexRuntimeSlot& slot);

// The status of the configured runtime without starting anything; `running` as the caller saw it.
Result<CodexRuntimeStatus> collect_codex_status(const AppContext& app, const AgentSettingsStored& settings,
                                                bool running, const CodexTunables& tunables);

}  // namespace quillory::agent
