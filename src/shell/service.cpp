/*
 * Builds a service that only replays a list of registration functions against the command table,
 * in list order, and inherits the do-nothing start and stop.
 */
#include "shell/service.h"

#include <vector>

namespace quillory {

namespace {

class CommandService : public Service {
 public:
  CommandService(std::string name, std::initializer_list<RegisterCommands> parts)
      : name_(std::move(name)), parts_(parts) {}
  std::string_view name() const override { return name_; }
  void register_commands(CommandTable& table) const override {
    for (RegisterCommands add : parts_) add(table);
  }

 private:
  std::string name_;
  // A copy, because an initializer_list's own array can be gone before registration runs.
  std::vector<RegisterCommands> parts_;
};

}  // namespace

std::unique_ptr<Service> command_service(std::string name, std::initializer_list<RegisterCommands> parts) {
  return std::make_unique<CommandService>(std::move(name), parts);
}

}  // namespace quillory
