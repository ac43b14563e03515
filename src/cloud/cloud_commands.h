#pragma once
// The cloud account, wallet, catalogue and gallery commands, and the cloud as one service.
#include <memory>

#include "shell/service.h"

namespace quillory::cloud {

void register_cloud_commands(CommandTable& table);

// The deployment's addresses, read by every way the application starts (the desktop, tools/invoke,
// the test harness): QUILLORY_CLOUD_API_URL overrides the built-in base address and
// QUILLORY_CLOUD_RESULT_BUCKET_HOST the result bucket's host (tests point them at a loopback fake).
void read_cloud_settings(AppContext& app);

class CloudService : public Service {
 public:
  std::string_view name() const override { return "cloud"; }
  void register_commands(CommandTable& table) const override { register_cloud_commands(table); }
  Status start(AppContext& app) override;
};

}  // namespace quillory::cloud
