#pragma once
// Downloads one image or video into a file: the body streams into a temporary sibling that
// replaces the target only when it is whole and flushed; redirects stay on HTTPS; the media type
// can be required; a failed road (proxy or direct) is retried once by the other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "support/result.h"

namespace quillory::net {

inline constexpr const char* kMediaAccept =
    "image/avif,image/webp,image/apng,image/svg+xml,image/*,video/*,*/*;q=0.8";

enum class ExpectedMediaKind : int { Any = 0, Image = 1, Video = 2, ImageOrVideo = 3 };

// Hosts fetched without proxy first when a proxy is in effect: exact names (ASCII lower case)
// and one domain ending.
struct DirectFirstMediaHosts {
  std::vector<std::string> exact;
  std::string suffix;
  bool matches(std::string_view host) const;  // host already lower-cased
};
// The current list (the built-in one unless replaced).
DirectFirstMediaHosts direct_first_media_hosts();
void set_direct_first_media_hosts(DirectFirstMediaHosts hosts);

// More than 5 addresses visited: "media download exceeded the redirect limit"; a target whose
// scheme is not https: "media download redirects must use HTTPS".
Status media_redirect_policy(std::string_view target, const std::vector<std::string>& visited);

// "pic.jpg" -> "pic.download.tmp" beside it; a name without extension gains one.
std::filesystem::path download_temp_path(const std::filesystem::path& target);

// Clients with media_redirect_policy and the proxy choice (or none); errors are the client's
// text without prefix.
Result<HttpClient> build_download_client(const std::filesystem::path& data_dir,
                                         std::optional<std::string_view> explicit_proxy,
                                         uint64_t timeout_secs, uint64_t max_bytes = 0);
Result<HttpClient> build_direct_download_client(uint64_t timeout_secs, uint64_t max_bytes = 0);

// One download on `client`. Success carries the reply's Content-Type exactly as received
// (none when absent or not printable ASCII). The target is only ever replaced whole.
Result<std::optional<std::string>> download_to_file(const HttpClient& client, std::string_view url,
                                                    const std::filesystem::path& target, bool rename_only,
                                                    ExpectedMediaKind kind);

// The entry point: proxy first with one direct retry (when the proxy is not the caller's own),
// or direct first for the hosts above with one proxied retry. Blocking. `max_bytes` (0: none)
// ends a body that grows past it, which leaves no file.
Result<std::optional<std::string>> download_media_with_fallback(
    const std::filesystem::path& data_dir, std::string_view url, const std::filesystem::path& target,
    std::optional<std::string_view> explicit_proxy, uint64_t timeout_secs, bool rename_only,
    ExpectedMediaKind kind, uint64_t max_bytes = 0);

}  // namespace quillory::net
