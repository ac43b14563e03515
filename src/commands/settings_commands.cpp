/*
 * Answers the settings commands of the page, working on files in the app's data folder, the
 * credential store and the local Ollama server. The AI analysis settings live in two places: the
 * config file holds the fields, the credential store holds the key, and a load joins them into one
 * object again. A load can therefore write too, since a key it finds in the file is moved to the
 * store. Saving updates the store before the file, so a key that cannot be stored fails the
 * command with the file unchanged. The handlers are reachable only through the table filled at the
 * end.
 */
#include "commands/settings_commands.h"

#include <filesystem>

#include "ai_gateway/ai_gateway_config.h"
#include "ai_gateway/ollama.h"
#include "shell/host_helpers.h"
#include "media/web_image_cache_dir.h"
#include "media/file_names.h"
#include "net/proxy_settings.h"
#include "platform/credential_store.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"
#include "updater/shell_updater.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;

constexpr const char* kAiAnalysisConfigFile = "ai_analysis_config.json";
// Service and account together address the stored key. Changing either one makes a key saved under
// the old pair impossible to find.
constexpr const char* kCredentialService = "app.quillory.desktop.library";
constexpr const char* kCredentialAccount = "ai_analysis_api_key";

// For callers that must not go on without a store: a null pointer becomes a failure here, while
// stored_api_key treats the same case as "no key".
Result<platform::CredentialStore*> credential_store(AppContext& app) {
  if (!app.credentials) return fail("credential store unavailable");
  return app.credentials;
}

// The stored key, or nullopt when there is none or the store cannot be asked.
std::optional<std::string> stored_api_key(AppContext& app) {
  if (!app.credentials) return std::nullopt;
  auto key = app.credentials->get(kCredentialService, kCredentialAccount);
  return key ? *key : std::nullopt;
}

// Each flag tells what this build does: a flag turns true with the feature it reports.
CommandReply get_platform_capabilities(CommandCall& call) {
  Json caps = Json::object();
  caps["platform"] = kPlatformName;
  caps["nativeFileDrag"] = false;
  caps["nativeDrop"] = true;
  caps["virtualDrop"] = false;
  caps["browserExtensionAutoInstall"] = false;
  caps["browserExtensionBridge"] = true;
  caps["globalShortcut"] = true;
  caps["autoStart"] = false;
  // Only an installed release can be replaced, and only packages the configured key signed.
  caps["autoUpdater"] = updater::auto_updater_available(call.app);
  caps["managedCodex"] = false;
  caps["cloudflaredTunnel"] = false;
  caps["localMediaEngines"] = false;
  return caps;
}

// "<name>.log", cut to the 255 bytes a file name may take, at a character boundary.
std::string debug_log_file_name(std::string_view name) {
  // The suffix counts towards the limit, which leaves 251 bytes for the name. A name of 100
  // three-byte characters (300 bytes) keeps 83 of them, 249 bytes, and ends up 253 bytes long with
  // ".log".
  constexpr size_t kMaxFileName = 255;
  constexpr std::string_view kSuffix = ".log";
  std::string base = media::sanitize_file_name(name);
  size_t keep = 0;
  for (size_t i = 0; i < base.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(base, i, cp);
    // A byte that does not decode is stepped over as one byte; without this the loop would never
    // advance.
    if (n == 0) n = 1;
    if (i + n > kMaxFileName - kSuffix.size()) break;
    i += n;
    keep = i;
  }
  base.resize(keep);
  return base + std::string(kSuffix);
}

CommandReply append_ai_debug_log(CommandCall& call) {
  QY_TRY(name, call.args.string("name"));
  QY_TRY(line, call.args.string("line"));
  const fs::path dir = call.app.data_dir / "logs";
  // The logs folder may not exist yet, so it is made before the append.
  QY_CHECK(create_dirs(dir));
  QY_CHECK(append_file(dir / debug_log_file_name(name), line + "\n"));
  return Json(nullptr);
}

// An apiKey left in the file by an older build moves into the credential store; the file is
// rewritten without it only once the store holds it.
void move_file_api_key(AppContext& app, const fs::path& path, const Json& config) {
  auto it = config.find("apiKey");
  if (it == config.end() || !it->is_string()) return;
  const std::string& key = it->get_ref<const std::string&>();
  // An empty key has nothing to store, so it skips the store and is just dropped from the file
  // below.
  if (!key.empty()) {
    auto store = credential_store(app);
    Status stored =
        store ? (*store)->set(kCredentialService, kCredentialAccount, key) : Status(fail(store.error()));
    if (!stored) {
      log_info("settings", "AI analysis key stays in {}: {}", kAiAnalysisConfigFile, stored.error());
      // Returning here leaves the file as it was, so the key is not lost and the next load tries
      // the move again.
      return;
    }
  }
  Json without = config;
  without.erase("apiKey");
  // A failed rewrite is only logged: the key is then in both places, and the next load repeats the
  // move with the same value.
  if (auto written = write_file_atomic(path, dump_json_pretty(without)); !written) {
    log_info("settings", "could not rewrite {}: {}", kAiAnalysisConfigFile, written.error());
  }
}

CommandReply load_ai_analysis_config(CommandCall& call) {
  const fs::path path = call.app.data_dir / kAiAnalysisConfigFile;
  std::error_code ec;
  // Without a file the page gets a complete default object. The key is still looked up, because it
  // can be in the store with no config file present.
  if (!fs::exists(path, ec)) {
    SortedJson defaults = {
        {"provider", "siliconflow"},
        {"endpoint", "https://api.siliconflow.cn/v1"},
        {"apiKey", stored_api_key(call.app).value_or("")},
        {"model", "Qwen/Qwen3-VL-32B-Instruct"},
    };
    return sorted(defaults);
  }
  // A file that exists but cannot be read counts as an empty object, whereas text that is not
  // valid JSON fails the command.
  std::string text = read_file(path).value_or("{}");
  QY_TRY(value, parse_json(text));
  if (value.is_object()) {
    move_file_api_key(call.app, path, value);
    // The store's key takes precedence over one in the file. When the store yields none, value
    // keeps the apiKey it was parsed with, so a key that could not be moved still reaches the
    // page.
    if (auto key = stored_api_key(call.app)) value["apiKey"] = *key;
  }
  return value;
}

CommandReply save_ai_analysis_config(CommandCall& call) {
  QY_TRY(config, call.args.value("config"));
  if (config.is_object()) {
    auto it = config.find("apiKey");
    if (it != config.end() && it->is_string()) {
      QY_TRY(store, credential_store(call.app));
      const std::string key = it->get<std::string>();
      // An empty string means "forget the key" and removes it from the store. A config without an
      // apiKey field never gets here, so the stored key stays as it is.
      QY_CHECK(key.empty() ? store->remove(kCredentialService, kCredentialAccount)
                           : store->set(kCredentialService, kCredentialAccount, key));
      config.erase("apiKey");
    }
  }
  QY_CHECK(write_file_atomic(call.app.data_dir / kAiAnalysisConfigFile, dump_json_pretty(config)));
  return Json(nullptr);
}

CommandReply get_web_image_cache_dir(CommandCall& call) {
  const fs::path dir = intake::resolve_web_image_cache_dir(call.app.data_dir);
  // The folder is created on reading as well, so the path handed to the page exists.
  QY_CHECK(create_dirs(dir));
  return Json(media::display_path(dir));
}

CommandReply set_web_image_cache_dir(CommandCall& call) {
  QY_TRY(text, call.args.string("dir"));
  fs::path dir = intake::resolve_cache_dir_path(call.app.data_dir, text);
  QY_CHECK(create_dirs(dir));
  std::error_code ec;
  // fs::canonical needs an existing path, hence the create_dirs before it. If it fails, the path
  // as resolved is kept.
  if (fs::path canonical = fs::canonical(dir, ec); !ec) dir = canonical;
  // A folder whose name is not UTF-8 is kept as the file URL the folder dialog gave, which reads
  // back to the same bytes.
  const std::string stored = media::display_path(dir);
  QY_CHECK(write_file_atomic(call.app.data_dir / intake::kWebImageCacheDirFileName, stored));
  return Json(stored);
}

CommandReply get_network_proxy(CommandCall& call) {
  return Json(net::read_network_proxy_file(call.app.data_dir));
}

CommandReply set_network_proxy(CommandCall& call) {
  QY_TRY(text, call.args.string("proxy"));
  const fs::path path = call.app.data_dir / net::kNetworkProxyFileName;
  auto proxy = net::normalize_proxy_url(text);
  // Text that cannot be normalized is handled like empty text: the saved proxy is removed and the
  // reply is "". The page learns from the reply what is now in force.
  if (!proxy || proxy->empty()) {
    std::error_code ec;
    fs::remove(path, ec);  // a missing file is already the wanted state
    return Json("");
  }
  QY_CHECK(write_file_atomic(path, *proxy));
  return Json(*proxy);
}

CommandReply get_local_vision_model_status(CommandCall& call) {
  QY_TRY(requested, call.args.optional_string("model"));
  const std::string model = ai_gateway::default_local_vision_model(
      requested ? std::optional<std::string_view>(*requested) : std::nullopt);
  QY_TRY(ready, ai_gateway::ollama_model_installed(
                    call.app.config<ai_gateway::AiGatewayConfig>().ollama_base_url, model));
  // No download is tracked here, so progress has just two values: 100 when the model is installed
  // and 0 when it is not.
  SortedJson status = {{"model", model}, {"progress", ready ? 100.0 : 0.0}, {"ready", ready}};
  return sorted(status);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add("get_platform_capabilities", CommandMode::Sync, "{} -> object", get_platform_capabilities);
  table.add("append_ai_debug_log", CommandMode::Sync, "{name: string, line: string} -> null", append_ai_debug_log);
  table.add("load_ai_analysis_config", CommandMode::Sync, "{} -> object", load_ai_analysis_config);
  table.add("save_ai_analysis_config", CommandMode::Sync, "{config: any} -> null", save_ai_analysis_config);
  table.add("get_web_image_cache_dir", CommandMode::Sync, "{} -> string", get_web_image_cache_dir);
  table.add("set_web_image_cache_dir", CommandMode::Sync, "{dir: string} -> string", set_web_image_cache_dir);
  table.add("get_network_proxy", CommandMode::Sync, "{} -> string", get_network_proxy);
  table.add("set_network_proxy", CommandMode::Sync, "{proxy: string} -> string", set_network_proxy);
  // Waits on the local Ollama server (up to its time-out): off the main thread.
  table.add("get_local_vision_model_status", CommandMode::SyncOffMain, "{model?: string} -> object", get_local_vision_model_status);
}

}  // namespace quillory
