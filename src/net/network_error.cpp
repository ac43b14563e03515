/*
 * Turns a NetworkError into display text and into the Error values that callers return. Raw causes
 * pass through clean_cause, which hides addresses, drops control characters and limits the length;
 * client_error_text then uses the first cause, while describe_network_error gathers several under
 * a category. The url field is printed as it stands, so it must have gone through display_url
 * before it is stored. Nothing here keeps state between calls.
 */
#include "net/network_error.h"

#include <fmt/format.h>

#include <memory>

#include "support/text.h"
#include "support/url.h"

namespace quillory::net {
namespace {

constexpr std::string_view kHiddenAddress = "[请求地址已隐藏]";

struct Reason {
  long status;
  std::string_view text;
};

// Searched from the top by http_reason_phrase, so the order is only for reading. A code that is
// not listed, such as 306, gets the "<unknown status code>" text.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The switch has no default, so a compiler can warn when a new kind lacks a phrase; the last
// return covers values outside the enum.
std::string_view kind_phrase(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::Builder:
      return "builder error";
    case NetworkErrorKind::Request:
      return "error sending request";
    case NetworkErrorKind::Redirect:
      return "error following redirect";
    case NetworkErrorKind::Status:
      return "HTTP status error";
    case NetworkErrorKind::Body:
      return "request or response body error";
    case NetworkErrorKind::Decode:
      return "error decoding response body";
    case NetworkErrorKind::Upgrade:
      return "error upgrading connection";
  }
  return "error";
}

// Covers the C0 range, DEL and the C1 range (0x7F to 0x9F). clean_cause drops these so that a
// cause cannot carry terminal codes into a message.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Splits at Unicode white space; invalid bytes stay inside words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    // Zero means no valid sequence starts here. The single byte is kept and the index moves by
    // one, otherwise the loop would never advance.
    if (len == 0) {
      current.push_back(text[i]);
      ++i;
      continue;
    }
    if (is_unicode_space(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts. Runs of spaces add no empty words.
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A dotted IPv4 address or a bracketed IPv6 one, with an optional port and trailing punctuation.
bool looks_like_ip_address(std::string_view word) {
  while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ':' || word.back() == ')'))
    word.remove_suffix(1);
  if (word.starts_with('(')) word.remove_prefix(1);
  if (word.starts_with('[')) return word.find(']') != std::string_view::npos && word.find(':') != std::string_view::npos;
  int dots = 0, digits = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == ':') return dots == 3 && digits > 0 && word.find_first_not_of("0123456789", i + 1) == std::string_view::npos;
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// Works in two passes: the first rebuilds the text word by word with addresses replaced, the
// second drops control characters and clips. Hiding comes first so that clipping cannot cut an
// address into a piece the tests no longer recognise.
std::string clean_cause(std::string_view text) {
  std::string joined;
  const std::vector<std::string> all = words(sanitize_utf8(text));
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& word = all[i];
    std::string lower = to_lower_ascii(word);
    if (!joined.empty()) joined += ' ';
    // libcurl names the host it dialled in its own sentences ("Failed to connect to HOST port N",
    // "Could not resolve host: HOST", "... match target host name 'HOST'"): those words are
    // addresses too.
    const std::string before = i > 0 ? to_lower_ascii(all[i - 1]) : "";
    // Both the host and "port N" must follow, hence i + 2. In "Failed to connect to HOST port 443
    // after", the word "connect" also follows "to" but is not followed by "port", so it stays;
    // HOST matches, and the output continues at "after".
    const bool host_after_to = before == "to" && i + 2 < all.size() && to_lower_ascii(all[i + 1]) == "port";
    if (host_after_to) {
      joined += kHiddenAddress;
      i += 2;  // "port N" named the same address
      continue;
    }
    // The whole word is replaced, along with any punctuation attached to it. The quote test hides
    // every single-quoted word, host or not; the size test spares a bare pair of quotes.
    if (lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
        before == "host:" || before == "proxy:" || looks_like_ip_address(word) ||
        (word.size() > 2 && word.front() == '\'' && (word.back() == '\'' || word.ends_with("'.")))) {
      joined += kHiddenAddress;
    } else {
      joined += word;
    }
  }
  std::string out;
  size_t chars = 0;
  bool clipped = false;
  for (size_t i = 0; i < joined.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(joined, i, cp);
    if (len == 0) len = 1;  // cannot happen after sanitising
    if (!is_control(cp)) {
      // Counts code points, not bytes, and appends whole sequences, so no character is split. Text
      // of exactly 240 stays as it is; a 241st printable character ends the loop and adds the
      // ellipsis.
      if (chars == 240) {
        clipped = true;
        break;
      }
      out.append(joined, i, len);
      ++chars;
    }
    i += len;
  }
  if (clipped) out += "…";
  return out;
}

// The timeout flag is tested before connect, and both before the kind, so a connection that timed
// out reads as "超时". Kinds without their own case share the general "网络".
std::string_view category(const NetworkError& e) {
  if (e.timeout) return "超时";
  if (e.connect) return "连接/DNS/TLS/代理";
  switch (e.kind) {
    case NetworkErrorKind::Request:
      return "构造请求";
    case NetworkErrorKind::Body:
      return "传输响应体";
    case NetworkErrorKind::Decode:
      return "解析响应";
    default:
      return "网络";
  }
}

}  // namespace

std::string display_url(std::string_view url) {
  auto parsed = parse_url(trim(url));
  // A URL can parse and still have no host; it is hidden as well, since there is no host to show.
  if (!parsed || !parsed->host) return std::string(kHiddenAddress);
  std::string path = parsed->pathname();
  // The address is put together from the wanted parts rather than by cutting out the unwanted
  // ones, so a part not named here cannot slip through.
  return parsed->scheme + "://" + parsed->host_with_port() + (path.empty() ? "/" : path);
}

std::string_view http_reason_phrase(long status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "<unknown status code>";
}

std::string http_status_text(long status) {
  return fmt::format("{} {}", status, http_reason_phrase(status));
}

std::string client_error_text(const NetworkError& error) {
  std::string text;
  // Only 400 to 499 count as "client"; every other status reads "server". 404 gives "HTTP status
  // client error (404 Not Found)".
  if (error.kind == NetworkErrorKind::Status) {
    text = fmt::format("HTTP status {} error ({})",
                       error.status >= 400 && error.status <= 499 ? "client" : "server",
                       http_status_text(error.status));
  } else {
    text = std::string(kind_phrase(error.kind));
  }
  if (!error.url.empty()) text += fmt::format(" for url ({})", error.url);
  if (!error.causes.empty()) {
    std::string cause = clean_cause(error.causes.front());
    // A cause made only of spaces or control characters cleans to nothing; the test avoids a
    // dangling ": ".
    if (!cause.empty()) text += ": " + cause;
  }
  return text;
}

std::string describe_network_error(const NetworkError& error) {
  std::vector<std::string> details;
  for (const std::string& cause : error.causes) {
    std::string cleaned = clean_cause(cause);
    if (cleaned.empty()) continue;
    // Compares with the last kept cause only, after cleaning: A, A, B becomes A, B, but A, B, A
    // stays whole. Wrapped errors that differ only in a hidden address thus collapse into one.
    if (!details.empty() && details.back() == cleaned) continue;
    details.push_back(std::move(cleaned));
    // The limit counts kept causes, so blank and repeated ones do not use up a place.
    if (details.size() == 4) break;
  }
  std::string text(category(error));
  if (details.empty()) return text + "错误（请求地址、凭证和请求内容已隐藏）";
  text += "错误：";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i) text += "；";
    text += details[i];
  }
  return text;
}

std::string direct_retry_failure_text(const NetworkError& first, const NetworkError& second) {
  return fmt::format("AI 请求失败：{}；无代理直连重试也失败：{}", client_error_text(first),
                     client_error_text(second));
}

std::string direct_retry_get_failure_text(const NetworkError& first, const NetworkError& second) {
  return fmt::format("AI GET 请求失败：{}；无代理直连重试也失败：{}", client_error_text(first),
                     client_error_text(second));
}

// Carries the timeout flag over beside the text, so callers can tell a time-out without searching
// the message.
Error network_failure(const NetworkError& error, std::string text) {
  return Error::network(std::move(text), error.timeout);
}

Error network_failure_after(const NetworkError& error, std::string_view before) {
  return network_failure(error, std::string(before) + client_error_text(error));
}

}  // namespace quillory::net
