#pragma once
// The stored proxy setting, the one rule that turns a typed setting into a proxy URL, and the
// choice between an explicit proxy, the stored one and the environment's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::net {

inline constexpr const char* kNetworkProxyFileName = "network_proxy.txt";

// The proxy URL a setting stands for, or nullopt for none: blank, "auto" and "system" (any
// case) mean none; "k=v;k=v" lists pick https, then http, then socks/socks5 (as socks5h://),
// then the first value; a value without "://" gains "http://". The URL itself is not checked.
std::optional<std::string> normalize_proxy_url(std::string_view setting);

// network_proxy.txt in the data folder, trimmed; empty when missing, unreadable or not UTF-8.
std::string read_network_proxy_file(const std::filesystem::path& data_dir);

enum class ProxySource { Explicit, Stored, Environment };

struct ChosenProxy {
  std::string url;  // always holds "://"
  ProxySource source;
};

// The caller's explicit proxy, else network_proxy.txt, else the first set (and valid UTF-8) of
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy. An explicit or stored value that means
// none ("auto", blank) does not stop the search; the first set variable decides alone.
// Reads the file and the environment on every call.
std::optional<ChosenProxy> resolve_network_proxy(const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> explicit_proxy);

}  // namespace quillory::net
