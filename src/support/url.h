#pragma once
// URLs as browsers parse them (the WHATWG URL Standard): special schemes with hosts, IPv4 and
// IPv6 hosts, the percent-encode sets, dot segments, default ports, opaque paths for other
// schemes, international domain names mapped by UTS #46 (libidn2), and the
// application/x-www-form-urlencoded serializer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory {

inline constexpr const char* kUrlInvalid = "invalid URL";

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: domain, dotted IPv4, "[v6]", opaque or empty
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::vector<std::string> path;    // segments, unless `opaque_path`
  bool opaque_path = false;
  std::string opaque;  // the path of a URL with an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string href() const;            // the whole URL
  std::string pathname() const;        // "/a/b", or the opaque path
  std::string host_with_port() const;  // host[:port], "" without host
  std::string search() const;          // "?q" or ""
  std::string hash() const;            // "#f" or ""
  std::string href_without_fragment() const;
};

// Parses `input` against an optional base (already parsed). Error: kUrlInvalid (a host that UTS #46
// refuses included).
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The scheme's default port: ftp 21, http 80, https 443, ws 80, wss 443.
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded byte serializer: space as "+", unreserved kept.
std::string form_urlencode(std::string_view bytes);

// Name/value pairs of a query as form data ("+" as space, escapes decoded, invalid UTF-8
// replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The local path a file: URL names, read by the URL parser (so "localhost" is no host and dot
// segments are resolved) and percent-decoded to its bytes. Nothing for another scheme, another
// host, a query or fragment, an empty path or a NUL byte.
std::optional<std::string> file_url_to_path(std::string_view url);

}  // namespace quillory
