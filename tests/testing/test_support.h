#pragma once
// Shared test fixtures: temporary folders, environment overrides, and a TestApp that runs
// commands through invoke_dispatcher as the pages do.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory {
class Application;
}

namespace quillory::testing {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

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

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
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
