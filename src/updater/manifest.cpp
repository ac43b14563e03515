/*
 * Reads version, digest, size and download sources out of an already parsed manifest. Digest and
 * size go through the candidate platform entries first and fall back to the top level, while the
 * sources of both places are gathered into one ordered list. platform_keys_for_manifest decides
 * the candidates and their order for both uses. The internal lookups return pointers and views
 * into the manifest, which must outlive them; the public readers of values return copies.
 */
#include "updater/manifest.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "support/log.h"
#include "support/text.h"

namespace quillory::updater {
namespace {

// Null means the key is absent or `obj` is not an object. A key holding JSON null still gives a
// pointer, so callers check the kind themselves.
const SortedJson* member(const SortedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_member(const SortedJson& obj, std::string_view key) {
  const SortedJson* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

const SortedJson* platforms_object(const SortedJson& manifest) {
  const SortedJson* p = member(manifest, "platforms");
  return p && p->is_object() ? p : nullptr;
}

// The platform field if a candidate entry has it, else the top-level field.
const SortedJson* platform_or_top_level(const SortedJson& manifest, std::string_view field) {
  // Presence decides, not the kind: a platform entry whose "size" is, say, an array hides a good
  // top-level "size", and the reader then reports the size as absent.
  if (const SortedJson* v = lookup_platform_field(manifest, field)) return v;
  return member(manifest, field);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; "+42" gives 42, while "++42" and "-42"
  // fail the digits test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits, such as 18446744073709551616, sets ec and reads as absent instead of
  // wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The WHATWG parser writes IPv4 hosts in dotted decimal and IPv6 hosts in brackets.
bool is_domain_host(const Url& url) {
  if (!url.special() || !url.host || url.host->empty()) return false;
  const std::string& h = *url.host;
  if (h.front() == '[') return false;
  return h.find_first_not_of("0123456789.") != std::string::npos;
}

std::string default_source_name(const Url& url) {
  if (is_domain_host(url)) {
    if (url.host->find(kGiteeDomain) != std::string::npos) return "Gitee 国内镜像";
    if (url.host->find(kGithubDomain) != std::string::npos) return "GitHub Release";
  }
  return "更新源";
}

}  // namespace

std::optional<std::string> read_manifest_version(const SortedJson& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const SortedJson* v = member(manifest, "version");
  // "latest" is tried only when "version" is absent. A "version" of the wrong kind or blank text
  // gives no version, even beside a good "latest".
  if (!v) v = member(manifest, "latest");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trim(v->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> platform_keys_for_manifest(const SortedJson& manifest) {
  // The fixed keys are listed whether or not the manifest has them, so callers must expect lookups
  // to miss.
  std::vector<std::string> keys(std::begin(kPlatformKeys), std::end(kPlatformKeys));
  if (const SortedJson* platforms = platforms_object(manifest)) {
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      const std::string lower = to_lower_ascii(it.key());
      bool marked = false;
      for (auto marker : kPlatformKeyMarkers) marked = marked || lower.find(marker) != std::string::npos;
      // One foreign architecture in the name is enough to clear the mark. In an x86-64 build
      // "Linux-x64-musl" is accepted and "Linux-ARM64" is not.
      for (auto arch : kForeignArchitectures) marked = marked && lower.find(arch) == std::string::npos;
      if (!marked) continue;
      // The key is added in its own spelling, since the later lookup is case-sensitive; the search
      // keeps a fixed key from being listed twice.
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
    }
  }
  return keys;
}

const SortedJson* lookup_platform_field(const SortedJson& manifest, std::string_view field) {
  const SortedJson* platforms = platforms_object(manifest);
  if (!platforms) return nullptr;
  // Each field is searched for separately: when the first entry has "sha256" but no "size", the
  // size may come from a later candidate.
  for (const auto& key : platform_keys_for_manifest(manifest)) {
    const SortedJson* entry = member(*platforms, key);
    if (!entry || !entry->is_object()) continue;
    if (const SortedJson* v = member(*entry, field)) return v;
  }
  return nullptr;
}

std::optional<std::string> read_manifest_sha256(const SortedJson& manifest) {
  const SortedJson* v = platform_or_top_level(manifest, "sha256");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trim(v->get_ref<const std::string&>());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {  // not UTF-8 at all: kept byte for byte
      out.push_back(text[i++]);
      continue;
    }
    // White space inside the digest is dropped as well, so "ab 12" becomes "AB12". Upper case
    // matches what sha256_upper_hex writes, so the two texts can be compared directly.
    if (!is_unicode_space(cp)) {
      for (size_t k = 0; k < len; ++k) {
        char c = text[i + k];
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
    }
    i += len;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<uint64_t> read_manifest_size(const SortedJson& manifest) {
  const SortedJson* v = platform_or_top_level(manifest, "size");
  if (!v) return std::nullopt;
  // Tested before the signed case, because is_number_integer is true for unsigned values too and
  // those above the int64_t range would not survive the conversion there.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (v->is_string()) return parse_unsigned_decimal(trim(v->get_ref<const std::string&>()));
  return std::nullopt;  // fractions, exponents and other kinds
}

std::string extract_markdown_link_url(std::string_view text) {
  text = trim(text);
  // Text that only looks like a link, with no "](" inside, falls through and comes back whole.
  // "[x]()" gives an empty string, which push_update_source drops.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ')') {
    size_t pair = text.find("](");
    if (pair != std::string_view::npos && pair + 2 < text.size()) {
      std::string_view target = text.substr(pair + 2);
      while (!target.empty() && target.back() == ')') target.remove_suffix(1);
      return std::string(trim(target));
    }
  }
  return std::string(text);
}

void push_update_source(std::vector<UpdateSource>& sources, std::optional<std::string_view> name,
                        std::optional<std::string_view> url_text) {
  if (!url_text) return;
  const std::string text = extract_markdown_link_url(*url_text);
  if (text.empty()) return;
  auto url = parse_url(text);
  if (!url) {
    log_info("app-update", "skip invalid update url: {}", text);
    return;
  }
  const std::string href = url->href();
  for (const auto& s : sources)
    if (s.url.href() == href) return;  // the earlier source keeps its place and name
  std::string source_name = default_source_name(*url);
  if (name) {
    std::string_view given = trim(*name);
    // A blank name leaves the default one in place.
    if (!given.empty()) source_name = std::string(given);
  }
  sources.push_back({std::move(source_name), std::move(*url)});
}

void push_named_update_sources(std::vector<UpdateSource>& sources, const SortedJson* value) {
  if (!value || !value->is_array()) return;
  // Items may be plain URL strings or objects with "url" and an optional "name". Other kinds are
  // passed over, and an object without a string "url" adds nothing.
  for (const auto& item : *value) {
    if (item.is_string()) {
      push_update_source(sources, std::nullopt, item.get_ref<const std::string&>());
    } else if (item.is_object()) {
      push_update_source(sources, string_member(item, "name"), string_member(item, "url"));
    }
  }
}

std::vector<UpdateSource> collect_update_sources(const SortedJson& manifest) {
  std::vector<UpdateSource> sources;
  // The order of the calls is the order of the result, and for a repeated URL it also decides
  // which name is kept.
  push_named_update_sources(sources, member(manifest, "urls"));
  if (const SortedJson* platforms = platforms_object(manifest)) {
    for (const auto& key : platform_keys_for_manifest(manifest)) {
      const SortedJson* entry = member(*platforms, key);
      if (!entry) continue;
      if (entry->is_object()) push_named_update_sources(sources, member(*entry, "urls"));
      const std::string name = key + " url";
      // An entry that is not an object passes no URL and so adds no source.
      push_update_source(sources, name, entry->is_object() ? string_member(*entry, "url") : std::nullopt);
    }
  }
  push_update_source(sources, "Legacy url", string_member(manifest, "url"));
  return sources;
}

}  // namespace quillory::updater
