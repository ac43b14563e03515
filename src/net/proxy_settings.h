#pragma once
// The stored proxy setting and the one rule that turns a typed setting into a proxy URL.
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

}  // namespace quillory::net
