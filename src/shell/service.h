#pragma once
// A subsystem of the application as one object: the commands it adds to the table, and the
// long-lived things it runs (servers, child processes, timers) between start() and stop(). The
// composition root (main/application.h) builds every service once, starts them in order and
// stops them in reverse.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"

namespace quillory {

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;

  // Adds the subsystem's rows. The table may be shared by several application instances, so
  // handlers reach running parts through CommandCall::app (the shell's shared states), never
  // through this object.
  virtual void register_commands(CommandTable& table) const { (void)table; }

  // Lends the configuration this service holds to the application's context, where its
  // handlers read it (AppContext::config); called once as the application is built.
  virtual void lend_config(ServiceConfigs& configs) { (void)configs; }

  // Starts what runs while the application runs; an error ends the start of the application.
  // A part that may fail without harm (a server with a fallback) logs and succeeds.
  virtual Status start(AppContext& app) {
    (void)app;
    return {};
  }
  // Ends what start() began and waits for it; called once, only after a successful start.
  virtual void stop() {}
};

using RegisterCommands = void (*)(CommandTable&);

// A subsystem that only adds commands.
std::unique_ptr<Service> command_service(std::string name, std::initializer_list<RegisterCommands> parts);

// A subsystem that only adds commands, holding its configuration for them.
template <class Config>
class ConfiguredCommandService : public Service {
 public:
  ConfiguredCommandService(std::string name, Config config, std::initializer_list<RegisterCommands> parts)
      : name_(std::move(name)), config_(std::move(config)), parts_(parts) {}
  std::string_view name() const override { return name_; }
  void register_commands(CommandTable& table) const override {
    for (RegisterCommands add : parts_) add(table);
  }
  void lend_config(ServiceConfigs& configs) override { configs.lend(config_); }

 private:
  std::string name_;
  Config config_;
  std::vector<RegisterCommands> parts_;
};

template <class Config>
std::unique_ptr<Service> command_service(std::string name, Config config,
                                         std::initializer_list<RegisterCommands> parts) {
  return std::make_unique<ConfiguredCommandService<Config>>(std::move(name), std::move(config), parts);
}

}  // namespace quillory
