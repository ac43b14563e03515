#pragma once
// The composition root: builds the application's services once, the same way for the desktop
// application, tools/invoke and the test harness, and runs their lifecycle (started in order,
// stopped in reverse).
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/credential_store.h"
#include "platform/screen_capture.h"
#include "shell/dispatcher.h"
#include "shell/service.h"

namespace quillory {

struct ApplicationOptions {
  std::filesystem::path data_dir;  // "": the application data folder
  shell::Shell* shell = nullptr;   // events and windows; outlives the application
  // None: the Secret Service store.
  std::unique_ptr<platform::CredentialStore> credentials;
  // None: the shared states hold no screen capture (screen-area commands then fail).
  std::unique_ptr<platform::ScreenCapture> screen_capture;
  unsigned workers = 0;  // task runtime workers; 0: one per core
  // None: application_services(). The command table then comes from these services too.
  std::optional<std::vector<std::unique_ptr<Service>>> services;
  // None: the table of the services' commands.
  const CommandTable* commands = nullptr;
};

class Application {
 public:
  explicit Application(ApplicationOptions options);
  ~Application();  // stop()
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppContext& context() { return context_; }
  // How many temporaries of killed writers the application removed from the data folder as it
  // was built (the first application of a process for that folder looks).
  size_t temporaries_removed() const { return temporaries_removed_; }
  const CommandTable& commands() const { return *commands_; }

  // One call as the pages make it; false for a name not in the table (the caller answers with
  // command_not_found_text).
  bool dispatch(Invocation call, Responder respond);

  // Starts the services in order. On a failure the ones already started stop again (in reverse)
  // and the error names the service: "{name}: {error}".
  Status start();
  // Stops the started services in reverse order, then the task runtime. Idempotent.
  void stop();

 private:
  struct Owned;
  std::unique_ptr<Owned> owned_;
  std::vector<std::unique_ptr<Service>> services_;
  size_t started_ = 0;
  CommandTable own_commands_;
  const CommandTable* commands_ = nullptr;
  AppContext context_;
  size_t temporaries_removed_ = 0;
};

// Every service of this build, in start order (main/command_registry.cpp).
std::vector<std::unique_ptr<Service>> application_services();

}  // namespace quillory
