/*
 * Serves loading and saving of the agent settings. A save decodes the JSON input into a plain
 * struct, loads the stored settings, and builds a complete new record from the two, normalizing
 * values on the way. Stored values matter for the base address, the headers and the API key, which
 * the input may leave unchanged or alter in part. The file is written only after every check has
 * passed, and both commands answer with the same description of the settings.
 */
#include "agent/agent_settings.h"
#include "agent/codex_executable.h"
#include "ai_gateway/endpoint.h"
#include "support/text.h"

namespace quillory::agent {
namespace {

// The input as decoded, before trimming or normalizing. Optional members keep "not sent" apart
// from a sent value, which the save needs for the gateway kind and the key.
struct AgentSettingsInput {
  std::string provider;
  std::optional<GatewayKind> api_gateway_kind;
  std::string api_provider;
  std::string api_base_url;
  std::optional<std::string> api_key;
  bool clear_api_key = false;
  std::string api_model;
  HeaderMap api_headers;
  std::string codex_executable;
  std::string codex_model;
  std::string codex_reasoning_effort;
  std::string codex_sandbox;
  std::string codex_approval_policy;
  std::string system_prompt;
  std::string approval_mode;
  bool retain_history = true;
};

// Fields are read in a fixed order and the first bad one ends the decoding, so the order decides
// which error the caller sees. Keys not named here are ignored.
Result<AgentSettingsInput> decode_input(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct AgentSettingsInput"));
  AgentSettingsInput in;
  auto required = [&](const char* key, std::string& out) -> Status {
    QY_TRY(value, json::field<std::string>(v, key, json::to_string));
    out = std::move(value);
    return {};
  };
  // An absent field leaves the target at its default, here an empty string, and is not an error.
  auto optional = [&](const char* key, std::string& out) -> Status {
    QY_TRY(value, json::optional_field<std::string>(v, key, json::to_string));
    if (value) out = std::move(*value);
    return {};
  };
  QY_CHECK(required("provider", in.provider));
  QY_TRY(kind, json::optional_field<GatewayKind>(v, "apiGatewayKind", [](const Json& k) -> Result<GatewayKind> {
    // Exactly one of the four names.
    if (k.is_string() && k.get<std::string>() == "openai_compatible") {
      // Turned away before read_gateway_kind gets it; the accepted spelling has an underscore
      // between "open" and "ai".
      return fail("unknown variant `openai_compatible`, expected one of `new_api`, `zorv`, `open_ai_compatible`, "
                  "`custom`");
    }
    return ai_gateway::read_gateway_kind(k);
  }));
  in.api_gateway_kind = kind;
  QY_CHECK(optional("apiProvider", in.api_provider));
  QY_CHECK(required("apiBaseUrl", in.api_base_url));
  QY_TRY(key, json::optional_field<std::string>(v, "apiKey", json::to_string));
  in.api_key = std::move(key);
  QY_TRY(clear, json::optional_field<bool>(v, "clearApiKey", json::to_bool));
  in.clear_api_key = clear.value_or(false);
  QY_CHECK(required("apiModel", in.api_model));
  QY_TRY(headers, json::optional_field<HeaderMap>(v, "apiHeaders", ai_gateway::read_header_map));
  if (headers) in.api_headers = std::move(*headers);
  QY_CHECK(required("codexExecutable", in.codex_executable));
  QY_CHECK(required("codexModel", in.codex_model));
  QY_CHECK(optional("codexReasoningEffort", in.codex_reasoning_effort));
  QY_CHECK(required("codexSandbox", in.codex_sandbox));
  QY_CHECK(required("codexApprovalPolicy", in.codex_approval_policy));
  QY_CHECK(required("systemPrompt", in.system_prompt));
  QY_CHECK(required("approvalMode", in.approval_mode));
  QY_TRY(retain, json::field<bool>(v, "retainHistory", json::to_bool));
  in.retain_history = retain;
  return in;
}

// Compares the trimmed value exactly, letter case included, and never fails. For the approval
// policy " never " gives "never", but "Never" falls back to "on-request".
std::string pick(std::string_view value, std::initializer_list<const char*> allowed, const char* otherwise) {
  std::string_view t = trim_unicode(value);
  for (const char* a : allowed) {
    if (t == a) return std::string(t);
  }
  return otherwise;
}

CommandReply save_settings(CommandCall& call) {
  QY_TRY(in, call.args.required_as<AgentSettingsInput>("input", decode_input));
  // Loaded before the new record is built, because the address, headers and key below are worked
  // out against it.
  const AgentSettingsStored stored = load_agent_settings(call.app);
  AgentSettingsStored next;
  next.provider = normalize_agent_provider(in.provider);
  // A kind sent by the caller wins; otherwise it is derived from the provider, address and
  // headers. It has to be settled before the provider id, whose default depends on it.
  const GatewayKind kind = in.api_gateway_kind ? *in.api_gateway_kind
                                               : ai_gateway::classify_gateway_kind(in.api_provider, in.api_base_url,
                                                                                   in.api_headers);
  next.api_gateway_kind = kind;
  next.api_provider = default_provider_id(in.api_provider, kind);
  QY_TRY(base, resolve_base_url_input(stored.api_base_url, in.api_base_url));
  next.api_base_url = std::move(base);
  next.api_model = normalize_api_model(in.api_model);
  next.api_headers = merge_header_input(stored.api_headers, in.api_headers);
  // Clearing wins even if a key is sent along. Otherwise a key that is not blank replaces the
  // stored one, trimmed; an absent key or one of spaces keeps it, so a form can be saved without
  // sending the key again.
  if (in.clear_api_key) {
    next.api_key.clear();
  } else if (in.api_key && !trim_unicode(*in.api_key).empty()) {
    next.api_key = std::string(trim_unicode(*in.api_key));
  } else {
    next.api_key = stored.api_key;
  }
  next.codex_executable = std::string(trim_unicode(in.codex_executable));
  // Filled in before the check below, so the default name has to pass it too.
  if (next.codex_executable.empty()) next.codex_executable = "codex";
  // The setting is run later: refuse what we would not run.
  QY_CHECK(check_codex_executable_setting(next.codex_executable));
  next.codex_model = normalize_codex_model(in.codex_model);
  next.codex_reasoning_effort = normalize_reasoning_effort(in.codex_reasoning_effort);
  // The fallback is the narrowest mode, so an unknown or misspelled value cannot widen access.
  next.codex_sandbox = pick(in.codex_sandbox, {"danger-full-access", "workspace-write"}, "read-only");
  next.codex_approval_policy = pick(in.codex_approval_policy, {"on-failure", "untrusted", "never"}, "on-request");
  next.system_prompt = std::string(trim_unicode(in.system_prompt));
  // Compared without trimming, so only the exact text "auto" turns asking off; " auto" is stored
  // as "ask".
  next.approval_mode = in.approval_mode == "auto" ? "auto" : "ask";
  next.retain_history = in.retain_history;
  // A failed write returns its error here, so the description below is sent only for settings that
  // were saved.
  QY_CHECK(save_agent_settings_file(call.app, next));
  return describe_ai_source(next);
}

}  // namespace

void register_agent_commands(CommandTable& table) {
  table.add("agent_load_settings", CommandMode::Sync, "{} -> object",
            [](CommandCall& call) -> CommandReply { return describe_ai_source(load_agent_settings(call.app)); });
  table.add("agent_save_settings", CommandMode::Sync, "{input: object} -> object", save_settings);
}

}  // namespace quillory::agent
