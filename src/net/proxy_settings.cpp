/*
 * Decides which proxy, if any, network code should use. resolve_network_proxy tries the explicit
 * value, the stored file and the environment in that order and passes each through
 * normalize_proxy_url, so all three sources accept the same notation. Nothing is cached, so a
 * changed setting counts from the next call.
 */
#include "net/proxy_settings.h"

#include <cstdlib>

#include "support/files.h"
#include "support/text.h"

namespace quillory::net {

std::optional<std::string> normalize_proxy_url(std::string_view setting) {
  std::string_view text = trim(setting);
  if (text.empty()) return std::nullopt;
  std::string lower = to_lower_ascii(text);
  if (lower == "auto" || lower == "system") return std::nullopt;

  std::string candidate;
  if (text.find('=') == std::string_view::npos) {
    candidate = text;
  } else {
    std::optional<std::string> first, https, http, socks;
    for (const std::string& raw : split(text, ';')) {
      std::string_view piece = trim(raw);
      if (piece.empty()) continue;
      std::string_view key, value = piece;
      if (size_t eq = piece.find('='); eq != std::string_view::npos) {
        key = piece.substr(0, eq);
        value = piece.substr(eq + 1);
      }
      std::string k = to_lower_ascii(trim(key));
      std::string v(trim(value));
      if (v.empty()) continue;
      if (!first) first = v;
      if (k == "https") {
        https = v;
      } else if (k == "http") {
        http = v;
      } else if (k == "socks" || k == "socks5") {
        socks = v;
      }
    }
    if (https) {
      candidate = *https;
    } else if (http) {
      candidate = *http;
    } else if (socks) {
      // With libcurl, socks5h leaves resolving host names to the proxy.
      candidate = socks->find("://") == std::string::npos ? "socks5h://" + *socks : *socks;
    } else if (first) {
      candidate = *first;
    } else {
      return std::nullopt;
    }
  }

  std::string_view chosen = trim(candidate);
  if (chosen.empty()) return std::nullopt;
  if (chosen.find("://") != std::string_view::npos) return std::string(chosen);
  return "http://" + std::string(chosen);
}

std::string read_network_proxy_file(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kNetworkProxyFileName);
  // Sanitising changes invalid UTF-8, so any difference means the bytes were not valid.
  if (!text || sanitize_utf8(*text) != *text) return "";
  return std::string(trim(*text));
}

}  // namespace quillory::net

namespace quillory::net {

std::optional<ChosenProxy> resolve_network_proxy(const std::filesystem::path& data_dir,
                                                 std::optional<std::string_view> explicit_proxy) {
  if (explicit_proxy) {
    if (auto url = normalize_proxy_url(*explicit_proxy)) return ChosenProxy{*url, ProxySource::Explicit};
  }
  if (auto url = normalize_proxy_url(read_network_proxy_file(data_dir))) {
    return ChosenProxy{*url, ProxySource::Stored};
  }
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string_view text(value);
    if (sanitize_utf8(text) != text) continue;
    if (auto url = normalize_proxy_url(text)) return ChosenProxy{*url, ProxySource::Environment};
    // A variable that is set but means none ends the search: HTTPS_PROXY=auto gives no proxy even
    // when HTTP_PROXY holds one.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillory::net
