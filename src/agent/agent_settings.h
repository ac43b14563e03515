#pragma once
// The agent's settings: agent_config.json in the data folder for the plain values, the Secret
// Service for the API key and the custom header values (the file holds references to them),
// the view the settings panel sees and the resolved API access other subsystems use.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/agent_rules.h"
#include "ai_gateway/endpoint.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::platform {
class CredentialStore;
}

namespace quillory::agent {

inline constexpr const char* kAgentConfigFileName = "agent_config.json";
// A stored value of this form names a secret of the credential store instead of holding it.
inline constexpr const char* kSecretReferencePrefix = "secret-service:";
inline constexpr const char* kConfiguredMask = "[configured]";

struct AgentSettingsStored {
  std::string provider = "openai-compatible";
  std::optional<GatewayKind> api_gateway_kind = GatewayKind::Custom;
  std::string api_provider = "tarvenn-wallet";
  std::string api_base_url;  // filled from the cloud API address by `default_agent_settings`
  std::string api_key;       // the secret itself once loaded; never written to the file
  std::string api_model = "tarvenn-agent";
  HeaderMap api_headers;  // values are the secrets themselves once loaded
  std::string codex_executable = "codex";
  std::string codex_model;
  std::string codex_reasoning_effort;
  std::string codex_sandbox = "read-only";
  std::string codex_approval_policy = "on-request";
  std::string system_prompt;
  std::string approval_mode = "ask";
  bool retain_history = true;
};

std::string builtin_system_prompt();
AgentSettingsStored default_agent_settings(const AppContext& app);

struct LoadedAgentSettings {
  AgentSettingsStored settings;
  bool file_present = false;
  bool file_unreadable = false;  // present, but not a JSON object we could read
};

// Known keys are read one by one: a missing or mistyped value takes its default alone, so one
// bad key never costs the others. Secrets come from the credential store (missing: empty).
LoadedAgentSettings read_agent_settings(const AppContext& app);
AgentSettingsStored load_agent_settings(const AppContext& app);

// The file text: two-space indentation, keys in their fixed order, secrets as references, no
// line break at the end.
std::string serialize_agent_settings_file(const AgentSettingsStored& settings);
// Stores the secrets, keeps a copy of an unreadable file, then replaces the file (owner only).
Status save_agent_settings_file(const AppContext& app, const AgentSettingsStored& settings);

Json describe_ai_source(const AgentSettingsStored& settings);
Result<std::string> resolve_base_url_input(std::string_view stored, std::string_view input);
HeaderMap merge_header_input(const HeaderMap& stored, const HeaderMap& input);

// The agent's resolved API access (source user settings).
ai_gateway::AiProviderSettings resolve_agent_api_config(const AgentSettingsStored& settings);

// `agent_load_settings`, `agent_save_settings`.
void register_agent_commands(CommandTable& table);

}  // namespace quillory::agent
