// The update test's build of the application: the same program as `quillory`, except that the
// updater's settings come from the test (QUILLORY_E2E_UPDATE_ENDPOINT, QUILLORY_E2E_UPDATE_PUBKEY,
// plain HTTP allowed) and the version from the VERSION file of the release it runs from. So one
// executable, installed as an older release, can be updated to a newer package of itself with a
// key made for that one run. Never packaged: the release build has no such way in.
#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/installation.h"
#include "support/json.h"
#include "support/text.h"

namespace quillory::shell {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// versions/<v>/VERSION of the installation it runs from; the compiled version elsewhere.
std::string release_version() {
  auto release = running_installation();
  if (!release) return std::string(kAppVersion);
  std::ifstream in(release->version_dir / "VERSION");
  std::string line;
  if (in && std::getline(in, line) && !trim(line).empty()) return std::string(trim(line));
  return std::string(kAppVersion);
}

std::string build_platform_config() {
  Json updater = Json::object();
  updater["endpoints"] = Json::array();
  if (std::string endpoint = env_or_empty("QUILLORY_E2E_UPDATE_ENDPOINT"); !endpoint.empty())
    updater["endpoints"].push_back(endpoint);
  updater["pubkey"] = env_or_empty("QUILLORY_E2E_UPDATE_PUBKEY");
  updater["allowInsecureTransport"] = true;
  Json doc = Json::object();
  doc["identifier"] = "app.quillory.desktop.library";
  doc["productName"] = std::string(kProductName);
  doc["version"] = release_version();
  doc["plugins"]["updater"] = std::move(updater);
  return dump_json_pretty(doc) + "\n";
}

}  // namespace

std::string_view platform_config_document() {
  static const std::string text = build_platform_config();
  return text;
}

std::string Shell::app_version() const {
  static const std::string version = release_version();
  return version;
}

}  // namespace quillory::shell
