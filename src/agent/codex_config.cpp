/*
 * Turns the stored agent settings into what an app server start needs: a home folder for the mode,
 * a config.toml in api mode, and a fingerprint. write_codex_custom_config is the entry that ties
 * the rest together. It resolves the access, picks and creates the folder, writes the file when
 * asked, and hashes the values that matter. The runtime code compares that hash with the one of a
 * running app server to decide between reuse and restart.
 */
#include "agent/codex_config.h"

#include <openssl/evp.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"

namespace quillory::agent {
namespace fs = std::filesystem;

namespace {

// EVP_Digest yields raw bytes and sets `length` to 32 for SHA-256, so the hex text has 64 digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// `before` is the message up to the system's error text. A folder that already exists is no error.
Status create_home(const fs::path& dir, std::string_view before) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec.value(), fmt::format("{}{}", before, os_error_text(ec.value()))));
  return {};
}

}  // namespace

bool codex_api_mode(const AgentSettingsStored& settings) {
  return normalize_agent_provider(settings.provider) != "codex";
}

std::string_view codex_mode_name(bool api_mode) { return api_mode ? "api" : "chatgpt"; }

// Each mode has its own home, so the config.toml written for api mode is not seen by an app server
// in chatgpt mode.
fs::path codex_runtime_dir(const AppContext& app, bool api_mode) {
  return app.data_dir / "codex" / (api_mode ? "api-runtime" : "chatgpt");
}

// Works in one pass over the input, so a backslash added here is not escaped again: a"b becomes
// a\"b. The result goes between double quotes, which the caller supplies.
std::string escape_toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// The key itself stays out of the file: env_key names the variable through which
// start_codex_process hands it over.
std::string codex_config_toml(std::string_view model, std::string_view base, const HeaderMap& headers) {
  std::string out = fmt::format(
      "model = \"{}\"\n"
      "model_provider = \"custom\"\n"
      "\n"
      "approval_policy = \"on-request\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "model_reasoning_effort = \"medium\"\n"
      "\n"
      "[model_providers.custom]\n"
      "name = \"Custom API\"\n"
      "base_url = \"{}\"\n"
      "env_key = \"GLIMRA_CODEX_API_KEY\"\n"
      "wire_api = \"responses\"\n",
      escape_toml_string(model), escape_toml_string(fmt::format("{}/v1", base)));
  // Has to follow the [model_providers.custom] lines, since a TOML key belongs to the last table
  // opened. Headers A=1 and B=2 give { "A" = "1", "B" = "2" }.
  if (!headers.empty()) {
    out += "http_headers = { ";
    bool first = true;
    for (const auto& [name, value] : headers) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("\"{}\" = \"{}\"", escape_toml_string(name), escape_toml_string(value));
    }
    out += " }\n";
  }
  return out;
}

Result<CodexRuntimeConfig> write_codex_custom_config(const AppContext& app, const AgentSettingsStored& settings,
                                                     bool write) {
  const ai_gateway::AiProviderSettings access = resolve_agent_api_config(settings);
  CodexRuntimeConfig config;
  config.api_mode = codex_api_mode(settings);
  config.codex_home = codex_runtime_dir(app, config.api_mode);
  // Runs in both modes and also without `write`, so a mere status query creates the folder too.
  QY_CHECK(create_home(config.codex_home, "创建 Codex 运行目录失败："));
  const std::string key(trim_unicode(access.api_key));
  if (config.api_mode && write) {
    // Key, model and base URL are checked before the write, so a refused setting leaves the
    // previous config.toml as it was.
    if (key.empty()) return fail(Error::invalid_arguments("自定义 API 模式尚未配置 API Key"));
    QY_CHECK(create_home(config.codex_home, "创建自定义 API CODEX_HOME 失败："));
    const std::string model = normalize_api_model(access.model);
    if (model.empty()) return fail(Error::invalid_arguments("自定义 API 模式需要填写模型名"));
    QY_TRY(base, ai_gateway::normalize_api_base_url(access.base_url));
    const std::string toml = codex_config_toml(model, base, access.custom_headers);
    if (auto written = write_file_atomic(config.codex_home / kCodexConfigFileName, toml, owner_only_write()); !written) {
      const int err = written.error().os_errno();
      return fail(Error::io(err, fmt::format("写入自定义 API Codex 配置失败：{}", os_error_text(err))));
    }
  }
  std::string material(codex_mode_name(config.api_mode));
  material += sanitize_utf8(config.codex_home.string());
  // In chatgpt mode only the mode name and the folder count, so edits to the API settings do not
  // force a restart there.
  if (config.api_mode) {
    material += access.base_url;
    material += access.model;
    material += access.api_key;
    for (const auto& [name, value] : access.custom_headers) material += name + value;
    // Set even when the key is empty, which can happen only without `write`; has_api_key tells the
    // two cases apart.
    config.api_key = key;
    config.base_url = access.base_url;
    config.has_api_key = !key.empty();
  }
  config.fingerprint = sha256_hex(material);
  return config;
}

}  // namespace quillory::agent
