/*
 * Carries out the application's commands for the browser extension: status, pairing, web drops and
 * installation. Each handler decodes its arguments, fetches the shared bridge state where it needs
 * it, and leaves the work to the pairing, status, drag and install functions; a failure at any
 * step ends the command with that error. register_browser_extension_commands ties the handlers to
 * their public names and puts those that touch the same files on a common lane. Handlers keep
 * nothing between calls, so what lasts is in the bridge state or on disk.
 */
#include "browser_extension/browser_extension_commands.h"

#include <fmt/format.h>

#include "browser_extension/bridge_state.h"
#include "browser_extension/extension_install.h"
#include "browser_extension/extension_status.h"
#include "browser_extension/image_drags.h"
#include "browser_extension/pairing.h"
#include "shell/shell.h"
#include "support/text.h"

namespace quillory {

namespace {

using namespace browser_extension;

// The install commands prepare one folder: they run one at a time, in call order.
constexpr const char* kInstallLane = "browser-extension-install";
// Given both when the pairing file's path is unset and when the configuration itself is absent.
constexpr const char* kNotInitialised = "配对配置尚未初始化";

// Returns a borrowed pointer into the shell's registered states, never null on success. An
// application without a shell fails in the same way as one where the state was not registered.
Result<BrowserExtensionManagerState*> bridge_state(CommandCall& call) {
  auto* state = call.app.shell ? call.app.shell->states().try_get<BrowserExtensionManagerState>() : nullptr;
  if (!state) return fail("the browser-extension bridge state is not registered");
  return state;
}

// "chrome", "edge", or the same as an object {"chrome": null}.
Result<BrowserKind> decode_browser(const Json& value) {
  // The single key is passed on as if it were the plain string, so {"edge": null} gives Edge and
  // {"opera": null} fails with the same unknown variant error as "opera". An object of any other
  // shape falls through and is refused as a wrong type.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return browser_from_json(Json(value.begin().key()));
  return browser_from_json(value);
}

Result<BrowserKind> browser_arg(CommandCall& call) {
  return call.args.required_as<BrowserKind>("browser", decode_browser);
}

CommandReply get_status(CommandCall& call) {
  QY_TRY(state, bridge_state(call));
  return build_extension_status(*state);
}

// Opens a new pairing window for the browser, then answers with the status built after that step,
// so the caller need not ask for it separately.
CommandReply retry_pairing(CommandCall& call) {
  QY_TRY(browser, browser_arg(call));
  QY_TRY(state, bridge_state(call));
  open_pairing_window(*state, browser, ConnectionState::WaitingForPairing, "等待浏览器扩展自动连接");
  return build_extension_status(*state);
}

CommandReply dismiss_setup_prompt(CommandCall& call) {
  QY_TRY(state, bridge_state(call));
  std::optional<std::filesystem::path> path;
  {
    // The path is copied out and its lock released before the configuration is locked, which keeps
    // to the rule that no two of the state's locks are held together.
    std::lock_guard lock(state->pairing_config_path.mutex);
    path = state->pairing_config_path.value;
  }
  if (!path) return fail(kNotInitialised);
  // Held until the file is written, so no other holder of this lock can change the configuration
  // between setting the flag and saving it. If saving fails, the command fails but the flag stays
  // set in memory.
  std::lock_guard lock(state->pairing_config.mutex);
  auto& config = state->pairing_config.value;
  if (!config) return fail(kNotInitialised);
  config->setup_prompt_dismissed = true;
  QY_CHECK(save_pairing_config(*path, *config));
  return Json(nullptr);
}

// The boolean is the result of accept_current_web_drag; a failure there reaches the caller as an
// error, not as false.
CommandReply accept_web_drag(CommandCall& call) {
  QY_TRY(state, bridge_state(call));
  QY_TRY(taken, accept_current_web_drag(*state, call.app.shell, call.app.data_dir));
  return Json(taken);
}

// Both in call order: a list never misses a removal asked before it.
constexpr const char* kDropsLane = "web-drops";

CommandReply pending_drops(CommandCall& call) {
  Json out = Json::array();
  for (Json& drop : pending_web_drops(call.app.data_dir)) out.push_back(std::move(drop));
  return out;
}

// The whole id list is decoded before any drop is touched, so a malformed list removes nothing.
// The reply is the number that mark_web_drops_filed returns.
CommandReply drops_filed(CommandCall& call) {
  QY_TRY(ids, call.args.required_as<std::vector<std::string>>("dragIds", json::to_string_list));
  QY_TRY(removed, mark_web_drops_filed(call.app.data_dir, ids));
  return Json(removed);
}

// Takes the install from detection to the point where the user must act in the browser. The
// pairing window follows the progress: Installing while files are prepared, then Error if that
// fails, or WaitingForBrowserConfirmation once the extensions page and the folder have been
// opened.
CommandReply begin_install(CommandCall& call) {
  QY_TRY(browser, browser_arg(call));
  QY_TRY(state, bridge_state(call));
  // Detection comes before the first window call, so a browser that is not installed leaves the
  // pairing window as it was.
  BrowserDetection detected = detect_browser(browser);
  if (!detected.installed || !detected.executable_path)
    return fail(fmt::format("未检测到 {}", browser_text(browser)));
  open_pairing_window(*state, browser, ConnectionState::Installing, "正在准备扩展文件");
  auto prepared = resolve_extension_resources(*state, resource_dir(), call.app.data_dir);
  if (!prepared) {
    // The same error goes to two places: into the window, where the status can show it, and back
    // to the caller.
    open_pairing_window(*state, browser, ConnectionState::Error, prepared.error().text());
    return fail(prepared.error());
  }
  const std::string url = extensions_page_url(browser);
  QY_CHECK(open_url_in_browser(*detected.executable_path, url));
  QY_CHECK(open_prepared_folder(*prepared));
  open_pairing_window(*state, browser, ConnectionState::WaitingForBrowserConfirmation, kInstallInstruction);
  Json out = Json::object();
  out["browser"] = std::string(browser_text(browser));
  out["mode"] = "development";
  out["status"] = std::string(state_text(ConnectionState::WaitingForBrowserConfirmation));
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry.
  out["preparedExtensionPath"] = sanitize_utf8(prepared->string());
  out["openedUrl"] = url;
  out["instruction"] = kInstallInstruction;
  return out;
}

// Only opens the page: unlike begin_install it prepares no files and leaves the pairing window
// alone.
CommandReply open_extension_page(CommandCall& call) {
  QY_TRY(browser, browser_arg(call));
  BrowserDetection detected = detect_browser(browser);
  if (!detected.installed || !detected.executable_path)
    return fail(fmt::format("未检测到 {}", browser_text(browser)));
  QY_CHECK(open_url_in_browser(*detected.executable_path, extensions_page_url(browser)));
  return Json(nullptr);
}

// Prepares the folder afresh on every call before opening it, so files changed by hand inside it
// are lost.
CommandReply open_prepared_folder_command(CommandCall& call) {
  QY_TRY(state, bridge_state(call));
  QY_TRY(prepared, resolve_extension_resources(*state, resource_dir(), call.app.data_dir));
  QY_CHECK(open_prepared_folder(prepared));
  return Json(sanitize_utf8(prepared.string()));
}

}  // namespace

// The install lane matters because begin_install and open_prepared_folder_command both delete and
// rebuild the same folder; run side by side, one could remove files the other is copying or
// showing.
void register_browser_extension_commands(CommandTable& table) {
  // Status and pairing launch each browser's "--version", so they wait on child processes.
  table.add("browser_extension_get_status", CommandMode::SyncOffMain, "{} -> object", get_status);
  table.add("browser_extension_retry_pairing", CommandMode::SyncOffMain, "{browser: string | object} -> object", retry_pairing);
  table.add("browser_extension_dismiss_setup_prompt", CommandMode::Sync, "{} -> null", dismiss_setup_prompt);
  // Writing the dropped image (up to 16 MiB, synced) would hold the windows' thread.
  table.add("browser_extension_accept_current_web_drag", CommandMode::SyncOffMain, "{} -> boolean", accept_web_drag,
            kDropsLane);
  table.add("get_pending_web_drops", CommandMode::SyncOffMain, "{} -> object[]", pending_drops, kDropsLane);
  table.add("mark_web_drops_filed", CommandMode::SyncOffMain, "{dragIds: string[]} -> integer", drops_filed, kDropsLane);
  table.add("browser_extension_begin_install", CommandMode::SyncOffMain, "{browser: string | object} -> object", begin_install, kInstallLane);
  table.add("browser_extension_open_extension_page", CommandMode::SyncOffMain, "{browser: string | object} -> null", open_extension_page,
            kInstallLane);
  table.add("browser_extension_open_prepared_folder", CommandMode::SyncOffMain, "{} -> string", open_prepared_folder_command,
            kInstallLane);
}

}  // namespace quillory
