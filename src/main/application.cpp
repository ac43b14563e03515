#include "main/application.h"

#include <mutex>
#include <optional>
#include <set>

#include "agent/codex_runtime.h"
#include "main/command_registry.h"
#include "main/shared_states.h"
#include "net/http_client.h"
#include "platform/credential_store.h"
#include "platform/screen_capture.h"
#include "repositories/asset_search_keeper.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/task_runtime.h"
#include "windows/window_state.h"

namespace quillory {
namespace {

// The settings files (and the other data files written whole) leave a temporary sibling when a
// process dies before its rename. Every process that writes them builds an Application, so the
// first one of a process for a data folder removes the ones no running process still writes,
// before this process has written anything there.
size_t remove_leftover_temporaries_once(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> cleaned;
  std::lock_guard lock(mutex);
  if (!cleaned.insert(data_dir.lexically_normal()).second) return 0;
  return remove_stale_atomic_temporaries(data_dir);
}

}  // namespace

struct Application::Owned {
  explicit Owned(unsigned workers) : runtime(workers) {}
  TaskRuntime runtime;
  std::unique_ptr<platform::CredentialStore> credentials;
  std::optional<AssetSearchKeeper> search_keeper;
  bool runtime_stopped = false;
};

Application::Application(ApplicationOptions options) : owned_(std::make_unique<Owned>(options.workers)) {
  owned_->credentials =
      options.credentials ? std::move(options.credentials) : platform::make_secret_service_store();
  if (options.services) {
    services_ = std::move(*options.services);
    for (const auto& service : services_) service->register_commands(own_commands_);
    commands_ = &own_commands_;
  } else {
    services_ = application_services();
    commands_ = &application_command_table();
  }
  if (options.commands) commands_ = options.commands;

  context_.data_dir = options.data_dir.empty() ? app_data_dir() : options.data_dir;
  temporaries_removed_ = remove_leftover_temporaries_once(context_.data_dir);
  context_.runtime = &owned_->runtime;
  context_.shell = options.shell;
  context_.credentials = owned_->credentials.get();
  // Each service holds its subsystem's configuration, read from the environment as
  // application_services() built it, so the desktop, tools/invoke and the test harness all go
  // where the environment says; handlers find it through the context.
  for (const auto& service : services_) service->lend_config(context_.configs);
  net::apply_test_switches_from_environment();

  // Shared states, one per type, for the life of the shell.
  if (shell::Shell* sh = options.shell) {
    sh->states().manage(std::make_unique<AgentRuntimeState>());
    sh->states().manage(std::make_unique<agent::CodexRuntimeSlot>());
    sh->states().manage(std::make_unique<BrowserExtensionManagerState>());
    sh->states().manage(std::make_unique<windows::SnipState>());
    if (options.screen_capture)
      sh->states().manage(std::make_unique<platform::ScreenCaptureSlot>(
          platform::ScreenCaptureSlot{std::move(options.screen_capture)}));
  }
}

Application::~Application() {
  stop();
}

bool Application::dispatch(Invocation call, Responder respond) {
  return invoke_dispatcher(*commands_, context_, std::move(call), std::move(respond));
}

Status Application::start() {
  if (!owned_->search_keeper) owned_->search_keeper.emplace();
  for (; started_ < services_.size(); ++started_) {
    Service& service = *services_[started_];
    if (auto status = service.start(context_); !status) {
      std::string error = fmt::format("{}: {}", service.name(), status.error());
      while (started_ > 0) services_[--started_]->stop();
      return fail(std::move(error));
    }
  }
  return {};
}

void Application::stop() {
  while (started_ > 0) services_[--started_]->stop();
  // Also when no service was started (tools, tests): the app server's readers send events to a
  // shell that must still be there.
  agent::stop_codex_runtime(context_);
  owned_->search_keeper.reset();
  if (!owned_->runtime_stopped) {
    owned_->runtime_stopped = true;
    owned_->runtime.shutdown();
  }
}

}  // namespace quillory
