#include "support/redaction.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "support/base64.h"

namespace quillory {

namespace {

// The newest secrets, longest first when applied; bounded so a process that meets many proxies
// keeps a fixed cost per error.
constexpr size_t kMaxRemembered = 64;
constexpr size_t kShortest = 4;  // shorter texts would redact ordinary words

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}
std::deque<std::string>& secrets() {
  static std::deque<std::string>* s = new std::deque<std::string>();  // used past static destruction
  return *s;
}

void remember(std::string secret) {
  if (secret.size() < kShortest) return;
  std::lock_guard lock(secrets_mutex());
  auto& list = secrets();
  if (std::find(list.begin(), list.end(), secret) != list.end()) return;
  list.push_back(std::move(secret));
  if (list.size() > kMaxRemembered) list.pop_front();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

void remember_proxy_credentials(std::string_view proxy_url) {
  size_t scheme = proxy_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? proxy_url : proxy_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return;
  const std::string user = percent_decoded(userinfo.substr(0, colon));
  std::string_view raw_password = userinfo.substr(colon + 1);
  const std::string password = percent_decoded(raw_password);
  if (password.empty()) return;
  remember(encode_base64(user + ":" + password));
  remember(user + ":" + password);
  remember(std::string(userinfo));
  remember(password);
  remember(std::string(raw_password));
}

std::string redact_remembered_secrets(std::string text) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(secrets_mutex());
    if (secrets().empty()) return text;
    list.assign(secrets().begin(), secrets().end());
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : list) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = text.find(secret, pos)) != std::string::npos; pos = at + secret.size()) {
      out.append(text, pos, at - pos);
      out += "[redacted]";
    }
    if (pos == 0) continue;
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

}  // namespace quillory
