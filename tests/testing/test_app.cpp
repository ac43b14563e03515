/*
 * Builds the whole application inside a temporary home folder and turns its callback-style command
 * dispatch into blocking calls for tests. The constructor redirects the environment first and
 * creates the application last, with a shell that stores events and opened addresses under a
 * mutex. A call dispatches an invocation, then waits on a future that the reply callback fulfils;
 * unknown commands and missing replies come back as errors.
 */
#include "testing/test_app.h"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "main/application.h"
#include "main/command_registry.h"
#include "platform/credential_store.h"
#include "support/paths.h"

namespace quillory::testing {
namespace fs = std::filesystem;

void RecordingShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({"", std::string(event), payload});
}

void RecordingShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), payload});
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Status RecordingShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // A refused address is not added to the opened list.
  if (open_url_error_) return fail(*open_url_error_);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingShell::set_open_url_error(std::optional<std::string> error) {
  // Passing nullopt makes open_url() accept addresses again.
  std::lock_guard lock(mutex_);
  open_url_error_ = std::move(error);
}

TestApp::TestApp() : TestApp(application_command_table()) {}

TestApp::TestApp(const CommandTable& table) {
  std::string home = home_.path().string();
  // Set before the application is built, so paths it takes from the environment during
  // construction fall inside the temporary home.
  env_home_ = std::make_unique<ScopedEnv>("HOME", home);
  env_data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", home + "/.local/share");
  env_cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", home + "/.cache");
  env_config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home + "/.config");
  env_runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", home + "/run");
  env_ollama_ = std::make_unique<ScopedEnv>("QUILLORY_OLLAMA_URL", std::nullopt);  // the default address
  env_mobile_bind_ = std::make_unique<ScopedEnv>("QUILLORY_MOBILE_BIND_ADDRESS", "127.0.0.1");
  fs::create_directories(home + "/run");
  ApplicationOptions options;
  options.data_dir = home_.path() / ".local" / "share" / kAppIdentifier;
  fs::create_directories(options.data_dir);
  // The shell is lent by address. It is declared before app_, so it is destroyed after the
  // application.
  options.shell = &shell_;
  options.credentials = platform::make_memory_credential_store();
  options.workers = 2;
  // The options hold the address of the caller's table, not a copy.
  options.commands = &table;
  app_ = std::make_unique<Application>(std::move(options));
}

// Stops the application while the shell, the redirected environment and the temporary folder still
// exist; members are destroyed only after this body.
TestApp::~TestApp() { app_->stop(); }

AppContext& TestApp::context() { return app_->context(); }

const fs::path& TestApp::data_dir() const { return app_->context().data_dir; }

platform::CredentialStore& TestApp::credentials() { return *app_->context().credentials; }

namespace {
CommandReply wait_reply(std::future<CommandReply>& future, const std::string& name) {
  // Turns a command that never replies into an error the test can report, instead of a hang.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return fail(fmt::format("test: command {} gave no reply within 30 s", name));
  return future.get();
}
}  // namespace

CommandReply TestApp::call(const std::string& name, const Json& args, const std::string& window_label) {
  // Shared with the callback, so a reply that comes after the 30 s wait has ended still finds a
  // live promise.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  auto replies = std::make_shared<std::atomic<int>>(0);
  bool handled = app_->dispatch(Invocation{name, args, window_label},
                                   [promise, replies](CommandReply reply) {
                                     // Only the first reply is kept; a second set_value on the
                                     // same promise would throw.
                                     if (replies->fetch_add(1) == 0) promise->set_value(std::move(reply));
                                   });
  // Returns at once, since no reply will come and waiting would use up the full 30 s.
  if (!handled) return fail(command_not_found_text(name));
  return wait_reply(future, name);
}

CommandReply TestApp::call_bytes(const std::string& name) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  // Passes nullopt in place of JSON arguments, which sets this apart from call() with its default
  // empty object. The window label is fixed to "main".
  bool handled = app_->dispatch(Invocation{name, std::nullopt, "main"},
                                   [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
  if (!handled) return fail(command_not_found_text(name));
  return wait_reply(future, name);
}

}  // namespace quillory::testing
