#pragma once

// The whole application for tests that run commands as the pages do; links quillory_app.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "testing/test_support.h"

namespace quillory {
class Application;
}

namespace quillory::testing {

// Records every event instead of showing windows.
class RecordingShell : public shell::Shell {
 public:
  struct Event {
    std::string label;  // "" for events to all windows
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  std::vector<Event> events() const;
  // Addresses handed to the desktop's opener, in order; `open_url_error` makes it refuse them.
  Status open_url(std::string_view url) override;
  std::vector<std::string> opened_urls() const;
  void set_open_url_error(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_url_error_;
};

// The application as main/application.h builds it, with HOME and XDG_* pointing into a temporary
// folder, an in-memory credential store, two workers, and the whole command table (or a table
// the test builds). Its long-lived services run only once the test calls application().start().
class TestApp {
 public:
  TestApp();                                   // uses application_command_table()
  explicit TestApp(const CommandTable& table);
  ~TestApp();

  // Runs one command and waits (bounded, 30 s) for its reply.
  CommandReply call(const std::string& name, const Json& args = Json::object(),
                    const std::string& window_label = "main");
  // A call that carries a raw bytes body.
  CommandReply call_bytes(const std::string& name);
  // Unknown names come back as the "Command {} not found" error, as the shell rejects them.

  AppContext& context();
  // The configuration a service of the application holds (its addresses), for a test to point
  // at its fakes before it calls.
  template <class T>
  T& config() {
    return context().configs.get<T>();
  }
  const std::filesystem::path& data_dir() const;
  const std::filesystem::path& home() const { return home_.path(); }
  RecordingShell& shell() { return shell_; }
  platform::CredentialStore& credentials();
  Application& application() { return *app_; }

 private:
  TempDir home_;
  std::unique_ptr<ScopedEnv> env_home_, env_data_, env_cache_, env_config_, env_runtime_, env_ollama_;
  std::unique_ptr<ScopedEnv> env_mobile_bind_;  // the phone receiver listens on loopback only
  RecordingShell shell_;
  std::unique_ptr<Application> app_;
};

}  // namespace quillory::testing
