/*
 * Moves the agent settings between the JSON file, the credential store and the views built from
 * them. Loading starts from defaults, overlays the file and swaps secret references for the
 * secrets; saving goes the other way, storing secrets before writing a file that holds only
 * references. describe_ai_source shows placeholders instead of secrets, and resolve_base_url_input
 * and merge_header_input recognise those placeholders when they come back as input.
 * resolve_agent_api_config produces the trimmed values for API access.
 */
#include "agent/agent_settings.h"

#include <set>

#include <fmt/format.h>

#include "cloud/cloud_config.h"
#include "platform/credential_store.h"
#include "support/files.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::agent {
namespace fs = std::filesystem;
using ai_gateway::classify_gateway_kind;

namespace {

constexpr const char* kKeyAccount = "agent.apiKey";
// Each header has its own account: "X-Team" is stored under "agent.header.X-Team", and the file
// then holds "secret-service:agent.header.X-Team". Renaming a header therefore means a new
// account.
std::string header_account(std::string_view name) { return fmt::format("agent.header.{}", name); }
std::string reference_to(std::string_view account) { return std::string(kSecretReferencePrefix) + std::string(account); }

// A stored text that is a reference resolves through the store; an older file's clear value is
// taken as it is (the next save moves it into the store).
std::string resolve_secret(const AppContext& app, const std::string& stored) {
  if (!stored.starts_with(kSecretReferencePrefix)) return stored;
  if (!app.credentials) return "";
  auto found = app.credentials->get(kAppIdentifier, stored.substr(std::string_view(kSecretReferencePrefix).size()));
  // The outer test is a failed lookup, the inner one a missing entry. Both give an empty secret,
  // so callers cannot tell them apart.
  if (!found || !*found) return "";
  return **found;
}

template <class F>
void read_string(const Json& obj, const char* key, F&& assign) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) assign(it->get<std::string>());
}

}  // namespace

// Tells the model, in Chinese, to talk as a general assistant first, to call tools only when the
// user asks for such work or the request needs it, and to answer in plain text where that is
// enough.
std::string builtin_system_prompt() {
  return "你是Quillory内置的通用 AI 助手。首要职责是像普通通用 AI 助手一样自然交流。"
         "只有当用户明确要求操作素材库或画布、生成图片或视频、运行 Workflow，或请求确实需要这些能力时才调用工具；"
         "纯文本足以回答时直接用纯文本回答。";
}

// Only the address and the prompt are filled in here; the other defaults are the member
// initialisers of AgentSettingsStored.
AgentSettingsStored default_agent_settings(const AppContext& app) {
  AgentSettingsStored s;
  s.api_base_url = app.config<cloud::CloudConfig>().api_base_url + "/v1";
  s.system_prompt = builtin_system_prompt();
  return s;
}

LoadedAgentSettings read_agent_settings(const AppContext& app) {
  LoadedAgentSettings out;
  out.settings = default_agent_settings(app);
  const fs::path path = app.data_dir / kAgentConfigFileName;
  std::error_code ec;
  // With the error code overload a failed check also counts as absent, so the defaults come back
  // with file_present still false.
  if (!fs::exists(path, ec)) return out;
  out.file_present = true;
  auto text = read_file(path);
  std::optional<Json> parsed;
  if (text) {
    auto p = parse_json(*text);
    // The root must be an object. Valid JSON such as an array is treated like a damaged file,
    // which later makes save_agent_settings_file keep a copy of it.
    if (p && p->is_object()) parsed = std::move(*p);
  }
  if (!parsed) {
    out.file_unreadable = true;
    log_info("agent", "agent_config.json could not be read; using the defaults");
    return out;
  }
  const Json& obj = *parsed;
  AgentSettingsStored& s = out.settings;
  read_string(obj, "provider", [&](std::string v) { s.provider = std::move(v); });
  // Three outcomes: a missing key or null clears the kind, so it is worked out from provider,
  // address and headers on use; a recognised value is taken; a value read_gateway_kind rejects
  // leaves the default, Custom.
  if (auto it = obj.find("apiGatewayKind"); it != obj.end()) {
    if (it->is_null()) {
      s.api_gateway_kind = std::nullopt;
    } else if (auto kind = ai_gateway::read_gateway_kind(*it)) {
      s.api_gateway_kind = *kind;
    }
  } else {
    s.api_gateway_kind = std::nullopt;
  }
  read_string(obj, "apiProvider", [&](std::string v) { s.api_provider = std::move(v); });
  read_string(obj, "apiBaseUrl", [&](std::string v) { s.api_base_url = std::move(v); });
  read_string(obj, "apiKey", [&](std::string v) { s.api_key = resolve_secret(app, v); });
  read_string(obj, "apiModel", [&](std::string v) { s.api_model = std::move(v); });
  if (auto it = obj.find("apiHeaders"); it != obj.end() && it->is_object()) {
    s.api_headers.clear();
    for (const auto& [name, value] : it->items()) {
      // A header whose secret cannot be found stays in the map with an empty value. Its name is
      // thus still known to the next save, while clean_header_map leaves it out of the resolved
      // access.
      if (value.is_string()) s.api_headers[name] = resolve_secret(app, value.get<std::string>());
    }
  }
  read_string(obj, "codexExecutable", [&](std::string v) { s.codex_executable = std::move(v); });
  read_string(obj, "codexModel", [&](std::string v) { s.codex_model = std::move(v); });
  read_string(obj, "codexReasoningEffort", [&](std::string v) { s.codex_reasoning_effort = std::move(v); });
  read_string(obj, "codexSandbox", [&](std::string v) { s.codex_sandbox = std::move(v); });
  read_string(obj, "codexApprovalPolicy", [&](std::string v) { s.codex_approval_policy = std::move(v); });
  read_string(obj, "systemPrompt", [&](std::string v) { s.system_prompt = std::move(v); });
  read_string(obj, "approvalMode", [&](std::string v) { s.approval_mode = std::move(v); });
  if (auto it = obj.find("retainHistory"); it != obj.end() && it->is_boolean()) s.retain_history = it->get<bool>();
  return out;
}

AgentSettingsStored load_agent_settings(const AppContext& app) { return read_agent_settings(app).settings; }

// Writes references without checking that the secrets exist, so the caller must have stored them
// first, as save_agent_settings_file does. A blank key is written as an empty string instead of a
// reference.
std::string serialize_agent_settings_file(const AgentSettingsStored& s) {
  Json out = Json::object();
  out["provider"] = s.provider;
  out["apiGatewayKind"] = s.api_gateway_kind ? Json(std::string(ai_gateway::gateway_kind_name(*s.api_gateway_kind)))
                                             : Json(nullptr);
  out["apiProvider"] = s.api_provider;
  out["apiBaseUrl"] = s.api_base_url;
  out["apiKey"] = trim_unicode(s.api_key).empty() ? std::string() : reference_to(kKeyAccount);
  out["apiModel"] = s.api_model;
  Json headers = Json::object();
  for (const auto& [name, value] : s.api_headers) headers[name] = reference_to(header_account(name));
  out["apiHeaders"] = std::move(headers);
  out["codexExecutable"] = s.codex_executable;
  out["codexModel"] = s.codex_model;
  out["codexReasoningEffort"] = s.codex_reasoning_effort;
  out["codexSandbox"] = s.codex_sandbox;
  out["codexApprovalPolicy"] = s.codex_approval_policy;
  out["systemPrompt"] = s.system_prompt;
  out["approvalMode"] = s.approval_mode;
  out["retainHistory"] = s.retain_history;
  return dump_json_pretty(out);
}

Status save_agent_settings_file(const AppContext& app, const AgentSettingsStored& settings) {
  // Secrets first: without a store that answers, nothing is written at all.
  if (!app.credentials) return fail("credential store unavailable");
  // Must be read before the file is replaced: it supplies the old header names, whose secrets may
  // need removing, and tells whether the old file was unreadable.
  const LoadedAgentSettings previous = read_agent_settings(app);
  const std::string key(trim_unicode(settings.api_key));
  if (key.empty()) {
    QY_CHECK(app.credentials->remove(kAppIdentifier, kKeyAccount));
  } else {
    QY_CHECK(app.credentials->set(kAppIdentifier, kKeyAccount, key));
  }
  for (const auto& [name, value] : settings.api_headers) {
    QY_CHECK(app.credentials->set(kAppIdentifier, header_account(name), value));
  }
  // Drops the secrets of headers no longer in the settings: with A and B before and only B now,
  // the entry for A goes. A failed removal does not stop the save. After an unreadable file the
  // earlier header list is empty, so nothing is removed.
  for (const auto& [name, value] : previous.settings.api_headers) {
    if (!settings.api_headers.contains(name)) (void)app.credentials->remove(kAppIdentifier, header_account(name));
  }

  QY_CHECK(create_dirs(app.data_dir));
  const fs::path path = app.data_dir / kAgentConfigFileName;
  if (previous.file_unreadable) {
    // Someone's hand edit (or a damaged file) is kept beside the new one, never just replaced.
    fs::path copy = path;
    // The millisecond time in the name keeps copies from different saves apart.
    copy += fmt::format(".unreadable-{}", now_ms());
    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    // Without the copy the save ends here, leaving the unreadable file in place.
    if (ec) return fail(ec.message());
    // The copy may hold secrets in clear text from an older file, so only the owner may read it.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    log_info("agent", "kept the unreadable agent_config.json as {}", copy.filename().string());
  }
  return write_file_atomic(path, serialize_agent_settings_file(settings), owner_only_write());
}

// Builds the outward view of the settings: header values become the configured mask, the key
// shrinks to its last four characters, and the address goes through describe_gateway_host. Model
// and effort are shown in normalised form; the stored settings are not changed.
Json describe_ai_source(const AgentSettingsStored& s) {
  const std::string provider_id = effective_provider_id(s.api_provider, s.provider);
  const GatewayKind kind =
      s.api_gateway_kind ? *s.api_gateway_kind : classify_gateway_kind(provider_id, s.api_base_url, s.api_headers);
  Json view = Json::object();
  view["provider"] = normalize_agent_provider(s.provider);
  view["apiGatewayKind"] = std::string(ai_gateway::gateway_kind_name(kind));
  view["apiProvider"] = provider_id;
  view["apiBaseUrl"] = ai_gateway::describe_gateway_host(s.api_base_url);
  view["apiModel"] = normalize_api_model(s.api_model);
  Json headers = Json::object();
  for (const auto& [name, value] : s.api_headers) headers[name] = kConfiguredMask;
  view["apiHeaders"] = std::move(headers);
  auto last4 = api_key_last4(s.api_key);
  // Follows the trimmed key, so a key of blanks alone gives false here and null for apiKeyLast4.
  view["hasApiKey"] = last4.has_value();
  view["apiEditable"] = true;
  view["apiCredentialSource"] = "user_settings";
  view["apiKeyLast4"] = last4 ? Json(*last4) : Json(nullptr);
  view["apiError"] = nullptr;
  view["codexExecutable"] = s.codex_executable;
  view["codexModel"] = normalize_codex_model(s.codex_model);
  view["codexReasoningEffort"] = normalize_reasoning_effort(s.codex_reasoning_effort);
  view["codexSandbox"] = s.codex_sandbox;
  view["codexApprovalPolicy"] = s.codex_approval_policy;
  view["systemPrompt"] = s.system_prompt;
  view["approvalMode"] = s.approval_mode;
  view["retainHistory"] = s.retain_history;
  return view;
}

Result<std::string> resolve_base_url_input(std::string_view stored, std::string_view input) {
  std::string_view trimmed = trim_unicode(input);
  // Input equal to the described form means the field came back unedited. The full stored address
  // is then kept, since normalising the shortened text could lose part of it.
  if (trimmed == ai_gateway::describe_gateway_host(stored)) {
    std::string kept(trim_unicode(stored));
    while (kept.ends_with('/')) kept.pop_back();
    return kept;
  }
  return ai_gateway::normalize_api_base_url(trimmed);
}

// The result holds only names present in the input, so leaving a header out deletes it. With A
// stored as "s1", input of A and B masked and C as "new" gives A "s1" and C "new"; B is dropped
// because there is no stored value behind its mask.
HeaderMap merge_header_input(const HeaderMap& stored, const HeaderMap& input) {
  HeaderMap out;
  for (const auto& [name, value] : clean_header_map(input)) {
    if (value == kConfiguredMask) {
      auto it = stored.find(name);
      if (it != stored.end()) out[name] = it->second;
      continue;
    }
    out[name] = value;
  }
  return out;
}

// A stored gateway kind wins; otherwise it is classified from the effective provider, the address
// and the headers as stored, before the trimming below. Trailing slashes are removed from the
// address, so one ending in "/v1//" ends in "/v1".
ai_gateway::AiProviderSettings resolve_agent_api_config(const AgentSettingsStored& s) {
  ai_gateway::AiProviderSettings out;
  const std::string provider = effective_provider_id(s.api_provider, s.provider);
  out.gateway_kind =
      s.api_gateway_kind ? *s.api_gateway_kind : classify_gateway_kind(provider, s.api_base_url, s.api_headers);
  out.provider = std::string(trim_unicode(provider));
  out.base_url = std::string(trim_unicode(s.api_base_url));
  while (out.base_url.ends_with('/')) out.base_url.pop_back();
  out.api_key = std::string(trim_unicode(s.api_key));
  out.model = std::string(trim_unicode(s.api_model));
  out.custom_headers = clean_header_map(s.api_headers);
  return out;
}

}  // namespace quillory::agent
