#pragma once
// The Codex app server's home folder per runtime mode, its config.toml in the custom-API mode,
// and the fingerprint that tells whether a running app server still matches the settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_settings.h"
#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr const char* kCodexConfigFileName = "config.toml";

struct CodexRuntimeConfig {
  std::filesystem::path codex_home;
  std::string fingerprint;  // 64 lower-case hex digits
  std::optional<std::string> api_key;   // api mode: trimmed (may be empty when nothing was written)
  std::optional<std::string> base_url;  // api mode: as resolved
  bool api_mode = false;
  bool has_api_key = false;
};

// chatgpt mode when the provider is "codex" (any case, blanks around); api mode otherwise.
bool codex_api_mode(const AgentSettingsStored& settings);
std::string_view codex_mode_name(bool api_mode);  // "api" or "chatgpt"

// <data folder>/codex/api-runtime or <data folder>/codex/chatgpt
std::filesystem::path codex_runtime_dir(const AppContext& app, bool api_mode);

std::string escape_toml_string(std::string_view text);

// The whole config.toml of the custom-API mode; `base` is already normalised (no "/v1").
std::string codex_config_toml(std::string_view model, std::string_view base, const HeaderMap& headers);

// Creates the mode's home folder and, in api mode with `write`, checks the access and writes
// config.toml (owner only, replaced whole); then fingerprints the configuration.
Result<CodexRuntimeConfig> write_codex_custom_config(const AppContext& app, const AgentSettingsStored& settings,
                                                     bool write);

}  // namespace quillory::agent
