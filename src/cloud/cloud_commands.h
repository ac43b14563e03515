#pragma once
// The cloud account, wallet, catalogue and gallery commands, and the cloud as one service.
#include <memory>
#include <utility>

#include "cloud/cloud_config.h"
#include "shell/service.h"

namespace quillory::cloud {

void register_cloud_commands(CommandTable& table);

class CloudService : public Service {
 public:
  explicit CloudService(CloudConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "cloud"; }
  void register_commands(CommandTable& table) const override { register_cloud_commands(table); }
  void lend_config(ServiceConfigs& configs) override { configs.lend(config_); }
  Status start(AppContext& app) override;

 private:
  CloudConfig config_;
};

}  // namespace quillory::cloud
