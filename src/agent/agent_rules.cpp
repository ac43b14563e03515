/*
 * Pure string functions that bring loosely typed provider, model, effort and header values into
 * one canonical form. Each trims Unicode blanks first, then picks a fallback, looks up an alias or
 * filters out blanks. The two model functions share lookup_key, so spacing and ASCII case do not
 * matter for aliases, while a name that matches no alias comes back trimmed with its own spelling.
 * Nothing is kept between calls except the constant alias tables.
 */
#include "agent/agent_rules.h"

#include <algorithm>
#include <map>

#include "support/text.h"

namespace quillory::agent {
namespace {

// Builds the key for the alias tables only; the result is never returned as a model name. "GPT
// 5.5" gives "gpt5.5", which the tables turn into "gpt-5.5".
std::string lookup_key(std::string_view trimmed) {
  // Lower-cased, every white-space character inside removed.
  std::string out;
  size_t i = 0;
  while (i < trimmed.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(trimmed, i, cp);
    // A zero length means no character could be decoded here; stepping one byte keeps the loop
    // moving.
    if (n == 0) n = 1;
    std::string_view piece = trimmed.substr(i, n);
    // A character that trims away to nothing is white space, so the same rule decides inside the
    // text as at its ends.
    if (trim_unicode(piece).empty() && !piece.empty()) {
      i += n;
      continue;
    }
    out += to_lower_ascii(piece);
    i += n;
  }
  return out;
}

}  // namespace

std::string normalize_agent_provider(std::string_view provider) {
  return to_lower_ascii(trim_unicode(provider)) == "codex" ? "codex" : "openai-compatible";
}

// An API provider wins over the general provider: ("", "codex") gives "openai-compatible", ("", "
// foo ") gives "foo".
std::string effective_provider_id(std::string_view api_provider, std::string_view provider) {
  std::string_view api = trim_unicode(api_provider);
  if (!api.empty()) return std::string(api);
  std::string_view p = trim_unicode(provider);
  if (p.empty() || p == "codex") return "openai-compatible";
  return std::string(p);
}

std::string default_provider_id(std::string_view api_provider, GatewayKind kind) {
  std::string_view api = trim_unicode(api_provider);
  if (!api.empty()) return std::string(api);
  switch (kind) {
    case GatewayKind::NewApi: return "new-api";
    case GatewayKind::Zorv: return "zorv-chat";
    case GatewayKind::OpenAiCompatible: return "openai-compatible";
    case GatewayKind::Custom: return "custom";
  }
  // Reached only for a kind value that matches none of the cases above.
  return "custom";
}

std::string normalize_api_model(std::string_view model) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"5.5", "gpt-5.5"},           {"gpt5.5", "gpt-5.5"},           {"5.4", "gpt-5.4"},
      {"gpt5.4", "gpt-5.4"},        {"4.1", "gpt-4.1"},              {"gpt4.1", "gpt-4.1"},
      {"5.4-mini", "gpt-5.4-mini"}, {"gpt5.4-mini", "gpt-5.4-mini"}, {"4.1-mini", "gpt-4.1-mini"},
      {"gpt4.1-mini", "gpt-4.1-mini"}, {"4.1-nano", "gpt-4.1-nano"}, {"gpt4.1-nano", "gpt-4.1-nano"},
  };
  std::string_view trimmed = trim_unicode(model);
  if (trimmed.empty()) return "";
  auto it = table.find(lookup_key(trimmed));
  return it != table.end() ? it->second : std::string(trimmed);
}

std::string normalize_codex_model(std::string_view model) {
  // The first four aliases map to an empty name, the same result as blank input.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"auto", ""},           {"default", ""},        {"recommended", ""},
      {"codex", ""},          {"5.5", "gpt-5.5"},     {"gpt5.5", "gpt-5.5"},
      {"5.4", "gpt-5.4"},     {"gpt5.4", "gpt-5.4"},  {"5.4-mini", "gpt-5.4-mini"},
      {"gpt5.4-mini", "gpt-5.4-mini"}, {"spark", "gpt-5.3-codex-spark"},
      {"codex-spark", "gpt-5.3-codex-spark"},
  };
  std::string_view trimmed = trim_unicode(model);
  if (trimmed.empty()) return "";
  auto it = table.find(lookup_key(trimmed));
  return it != table.end() ? it->second : std::string(trimmed);
}

std::string normalize_reasoning_effort(std::string_view effort) {
  std::string e = to_lower_ascii(trim_unicode(effort));
  for (const char* known : {"minimal", "low", "medium", "high", "xhigh"}) {
    if (e == known) return e;
  }
  return "";
}

HeaderMap clean_header_map(const HeaderMap& headers) {
  // std::map walks names in byte order, so a later untrimmed name overwrites an earlier one.
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    std::string_view n = trim_unicode(name);
    std::string_view v = trim_unicode(value);
    // Skipping before the assignment keeps a blank value from overwriting an earlier usable one of
    // the same trimmed name.
    if (n.empty() || v.empty()) continue;
    out[std::string(n)] = std::string(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> header_pairs(const Json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  // Sorts by untrimmed name whatever order the object keeps. The pointers refer into the argument,
  // which outlives them. Names that become equal after trimming are both returned, unlike in
  // clean_header_map.
  std::map<std::string, const Json*> ordered;
  for (const auto& [name, value] : object.items()) ordered[name] = &value;
  for (const auto& [name, value] : ordered) {
    if (!value->is_string()) continue;
    std::string_view n = trim_unicode(name);
    std::string_view v = trim_unicode(value->get_ref<const std::string&>());
    if (n.empty() || v.empty()) continue;
    out.emplace_back(std::string(n), std::string(v));
  }
  return out;
}

std::optional<std::string> api_key_last4(std::string_view key) {
  std::string_view trimmed = trim_unicode(key);
  if (trimmed.empty()) return std::nullopt;
  // Byte offset of each character, so the cut never splits a multi-byte one. For "abcd1234" the
  // fourth offset from the end is 4, which gives "1234".
  std::vector<size_t> starts;
  for (size_t i = 0; i < trimmed.size();) {
    starts.push_back(i);
    char32_t cp = 0;
    size_t n = decode_utf8(trimmed, i, cp);
    i += n == 0 ? 1 : n;
  }
  if (starts.size() <= 4) return std::string(trimmed);
  return std::string(trimmed.substr(starts[starts.size() - 4]));
}

}  // namespace quillory::agent
