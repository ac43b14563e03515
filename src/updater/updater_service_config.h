#pragma once
// Where the updater's settings and installation are, held by its service; handlers read it with
// `call.app.config<updater::UpdaterServiceConfig>()`. (The settings themselves are the platform
// configuration document's, read by `read_updater_config`.)
#include <filesystem>
#include <string>

namespace quillory::updater {

struct UpdaterServiceConfig {
  // The shell's platform configuration document (the endpoints, public key and transport
  // allowance); "": the copy compiled into the application.
  std::string platform_config;
  // The release installation the updater replaces; "": the one the running executable belongs to.
  std::filesystem::path install_root;
};

}  // namespace quillory::updater
