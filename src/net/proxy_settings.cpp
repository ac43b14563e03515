#include "net/proxy_settings.h"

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
  if (!text || sanitize_utf8(*text) != *text) return "";
  return std::string(trim(*text));
}

}  // namespace quillory::net
