/*
 * Builds the application's services and the table of their commands. An Application given no
 * services of its own takes both from here: a fresh service list, which it owns, starts and stops,
 * and one command table shared by the whole process. The table is filled from a separate list that
 * is then dropped, so handlers find configuration through the context of the call, not through the
 * service that registered them.
 */
#include "main/command_registry.h"

#include "agent/agent_service.h"
#include "agent/codex_commands.h"
#include "ai_gateway/ai_commands.h"
#include "ai_gateway/ai_gateway_config.h"
#include "ai_gateway/canvas_ai_secrets.h"
#include "browser_extension/browser_extension_service.h"
#include "cloud/cloud_commands.h"
#include "cloud/cloud_config.h"
#include "chat/store/chat_store_commands.h"
#include "chat/files/chat_file_commands.h"
#include "chat/search/chat_search_commands.h"
#include "commands/legacy_storage_commands.h"
#include "commands/library_commands.h"
#include "commands/media_file_commands.h"
#include "commands/migration/migration_commands.h"
#include "commands/settings_commands.h"
#include "generation/generation_config.h"
#include "generation/provider_uploads.h"
#include "intake/mobile_receiver.h"
#include "intake/eagle_importer.h"
#include "intake/intake_config.h"
#include "intake/web_image_collect.h"
#include "intake/web_image_fetch.h"
#include "main/application.h"
#include "media/media_commands.h"
#include "media/save_item_source.h"
#include "shell/media_relay.h"
#include "updater/update_flow.h"
#include "updater/updater_service_config.h"
#include "windows/window_commands.h"

// Each subsystem's service, in start order.

namespace quillory {

// A service's place in this list is its place in the start order, and Application::stop walks back
// from the last one started.
std::vector<std::unique_ptr<Service>> application_services() {
  std::vector<std::unique_ptr<Service>> services;
  services.push_back(
      command_service("commands", {register_settings_commands, register_legacy_storage_commands,
                                   register_library_commands, register_media_file_commands}));
  services.push_back(command_service("migration", {register_migration_commands}));
  services.push_back(command_service("chat", {register_chat_store_commands, register_chat_file_commands,
                                                     register_chat_search_commands}));
  services.push_back(
      command_service("media", {register_media_thumbnail_commands, register_save_item_source_commands}));
  // The environment is read while the list is built, so a variable changed afterwards does not
  // reach this configuration.
  services.push_back(command_service("intake", intake::intake_config_from_environment(),
                                     {register_web_image_commands, register_web_collection_commands}));
  services.push_back(std::make_unique<cloud::CloudService>(cloud::cloud_config_from_environment()));
  services.push_back(command_service("eagle", {register_eagle_commands}));
  services.push_back(command_service("ai-gateway", ai_gateway::ai_gateway_config_from_environment(),
                                     {register_ai_gateway_commands, register_canvas_ai_secret_commands}));
  services.push_back(command_service("generation", generation::generation_config_from_environment(),
                                     {generation::register_generation_commands}));
  services.push_back(std::make_unique<agent::AgentService>());
  services.push_back(std::make_unique<agent::CodexService>());
  services.push_back(command_service("windows", {register_window_commands}));
  services.push_back(
      command_service("updater", updater::UpdaterServiceConfig{}, {updater::register_updater_commands}));
  // Index 13 of the list: if its start fails, Application::start stops services 12 down to 0, and
  // the two after it are not started.
  services.push_back(std::make_unique<shell::MediaRelayService>());
  services.push_back(std::make_unique<browser_extension::BrowserExtensionService>());
  services.push_back(std::make_unique<intake::MobileReceiverService>());
  return services;
}

namespace {
CommandTable build_table() {
  CommandTable table;
  // The temporary list lives until the loop ends, so a registered handler must not keep a pointer
  // or reference to its service.
  for (const auto& service : application_services()) service->register_commands(table);
  return table;
}
}  // namespace

const CommandTable& application_command_table() {
  // The first call builds the table while concurrent callers wait; later calls return the same
  // object.
  static const CommandTable table = build_table();
  return table;
}

}  // namespace quillory
