// What a build names about itself: its version and the updater's settings of the compiled
// platform configuration. Kept apart so that a test executable can bring its own.
#include "shell/app_config.h"
#include "shell/shell.h"
#include "support/json.h"
#include "update_settings.h"

#ifndef QUILLORY_UPDATE_ENDPOINTS
#define QUILLORY_UPDATE_ENDPOINTS "https://updates.quillory.invalid/downloads/linux/stable/latest.json"
#endif
#ifndef QUILLORY_UPDATE_PUBKEY
#define QUILLORY_UPDATE_PUBKEY ""
#endif
#ifndef QUILLORY_UPDATE_ALLOW_HTTP
#define QUILLORY_UPDATE_ALLOW_HTTP 0
#endif

namespace quillory::shell {

namespace {
std::string build_platform_config() {
  Json endpoints = Json::array();
  // The build setting lists the endpoints separated by ";".
  std::string_view list = QUILLORY_UPDATE_ENDPOINTS;
  while (!list.empty()) {
    size_t cut = list.find(';');
    std::string_view item = list.substr(0, cut);
    if (!item.empty()) endpoints.push_back(std::string(item));
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  Json updater = Json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = QUILLORY_UPDATE_PUBKEY;
  updater["allowInsecureTransport"] = QUILLORY_UPDATE_ALLOW_HTTP != 0;
  Json doc = Json::object();
  doc["identifier"] = "app.quillory.desktop.library";
  doc["productName"] = std::string(kProductName);
  doc["version"] = std::string(kAppVersion);
  doc["plugins"]["updater"] = std::move(updater);
  return dump_json_pretty(doc) + "\n";
}
}  // namespace

std::string_view platform_config_document() {
  static const std::string text = build_platform_config();
  return text;
}

}  // namespace quillory::shell

namespace quillory::shell {
std::string Shell::app_version() const {
  return std::string(kAppVersion);
}
}  // namespace quillory::shell
