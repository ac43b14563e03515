#pragma once
// Readers of the update manifest, a JSON document naming the newest release, its package digest
// and size, and the download sources, once for all platforms or per platform entry. The readers
// never fail: whatever is missing or malformed reads as absent or adds no source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/url.h"

namespace quillory::updater {

// The platform entries always tried first, in this order: this platform on this architecture.
// Further entries are tried when their lower-cased key holds a marker and names no other
// architecture (an entry of another architecture would install a program that cannot run).
#if defined(__aarch64__)
inline constexpr std::string_view kPlatformKeys[] = {"linux-aarch64", "linux-arm64"};
inline constexpr std::string_view kForeignArchitectures[] = {"x86_64", "amd64", "x64", "i386", "i686",
                                                              "armv7", "armhf", "riscv64"};
#else
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64", "linux-amd64", "linux-x64"};
inline constexpr std::string_view kForeignArchitectures[] = {"aarch64", "arm64", "i386", "i686",
                                                              "armv7", "armhf", "riscv64"};
#endif
inline constexpr std::string_view kPlatformKeyMarkers[] = {"linux"};

// Hosts containing these domains give sources their default names.
inline constexpr std::string_view kGiteeDomain = "gitee.com";
inline constexpr std::string_view kGithubDomain = "github.com";

struct UpdateSource {
  std::string name;
  Url url;
};

// The manifest is read with sorted keys, so "platforms" entries are visited in byte order.
std::optional<std::string> read_manifest_version(const SortedJson& manifest);
// Upper-case, without white space; no length or hexadecimal check.
std::optional<std::string> read_manifest_sha256(const SortedJson& manifest);
std::optional<uint64_t> read_manifest_size(const SortedJson& manifest);

// The field of the first candidate platform entry that has it.
const SortedJson* lookup_platform_field(const SortedJson& manifest, std::string_view field);
std::vector<std::string> platform_keys_for_manifest(const SortedJson& manifest);

// Ordered and free of duplicate URLs: top-level "urls", then per candidate platform entry its
// "urls" and "url", then the top-level "url".
std::vector<UpdateSource> collect_update_sources(const SortedJson& manifest);
void push_named_update_sources(std::vector<UpdateSource>& sources, const SortedJson* value);
void push_update_source(std::vector<UpdateSource>& sources, std::optional<std::string_view> name,
                        std::optional<std::string_view> url_text);

// "[text](https://host/x)" gives "https://host/x"; any other text comes back trimmed.
std::string extract_markdown_link_url(std::string_view text);

}  // namespace quillory::updater
