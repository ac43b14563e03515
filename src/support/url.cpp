/*
 * Parses URLs with a state machine in the manner of the WHATWG URL Standard and writes them back
 * in a normal form. parse_url walks the cleaned input byte by byte, gathers text in a buffer and
 * fills a Url; host text goes through parse_host, which picks IPv6, an opaque host, IPv4 or a
 * domain. Userinfo, path, query and fragment bytes are percent-encoded as they are stored, so href
 * and the other getters just join the parts. The form functions share the encoding helpers, and
 * file_url_to_path builds on the parser.
 */
#include "support/url.h"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "support/text.h"

namespace quillory {
namespace {

// Lies outside 0 to 255, so one int can hold either a byte or the end of input. This relies on
// bytes being read as unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character is_hex accepts. OR with 0x20 lowers a letter first: 'F' becomes 'f', and 'f'
// - 'a' + 10 is 15.
int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The base of the encode sets below. They build on one another, so a character added here or in
// the query or path set also reaches the sets that call it. Bytes above 0x7E are included, which
// is how non-ASCII text ends up as %XX.
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
// '%' is not in this set, so an escape already in the input, such as "%20", passes through
// unchanged instead of becoming "%2520".
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}
// The range from '$' to '&' includes '%', so from this set on a literal percent sign is encoded as
// "%25".
bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}
// What remains unencoded is letters, digits, '*', '-', '.' and '_'. A space is in the set too, so
// form_urlencode has to turn it into '+' before asking.
bool in_form_set(unsigned char c) {
  return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

template <class InSet>
void append_encoded(std::string& out, unsigned char c, InSet in_set) {
  if (in_set(c)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

template <class InSet>
std::string encode_all(std::string_view s, InSet in_set) {
  std::string out;
  for (unsigned char c : s) append_encoded(out, c, in_set);
  return out;
}

// Yields raw bytes that need not be valid UTF-8 and may contain NUL; an incomplete or non-hex
// escape is copied as it stands. The callers here check or repair the result themselves.
std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// '%' is absent, because an opaque host keeps its escapes; is_forbidden_domain adds it for
// domains, which have already been decoded.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// ---- hosts ----

std::optional<uint64_t> parse_ipv4_number(std::string_view s, bool& failed) {
  if (s.empty()) {
    failed = true;
    return std::nullopt;
  }
  // The prefix chooses the base: "0x7f" is 127 and "010" is 8. A single "0" is too short for the
  // octal case and is read as decimal.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as zero.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      failed = true;
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > (1ull << 40)) value = 1ull << 40;  // beyond every limit; keeps from overflowing
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string> parts = split(host, '.');
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  if (parts.empty()) return false;
  const std::string& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  bool failed = false;
  parse_ipv4_number(last, failed);
  return !failed;
}

// Accepts one to four numbers, the last of which fills the bytes the others leave. For "127.1" the
// last may be below 2^24; the sum 1 + (127 << 24) prints as 127.0.0.1. A lone "256" prints as
// 0.0.1.0.
Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string> parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail(kUrlInvalid);
  std::vector<uint64_t> numbers;
  for (const std::string& part : parts) {
    bool failed = false;
    auto n = parse_ipv4_number(part, failed);
    if (failed) return fail(kUrlInvalid);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kUrlInvalid);
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail(kUrlInvalid);
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// Takes the text between the brackets and returns it bracketed again, in its shortest form. Pieces
// are first stored from the left in reading order; if "::" occurred, compress remembers the index
// just after it, and the pieces from there on are moved to the right end afterwards.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kUrlInvalid);
    p += 2;
    // The increment leaves piece 0 as zero, so "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail(kUrlInvalid);
    if (at(p) == ':') {
      // The branch that ends a piece has already consumed its colon, so a colon here is the second
      // of "::", and that may occur once.
      if (compress) return fail(kUrlInvalid);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kUrlInvalid);
      // The digits just read as hex were the first decimal number of an embedded IPv4 tail, so
      // they are read again as decimal.
      p -= length;
      // The tail takes two 16-bit pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail(kUrlInvalid);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kUrlInvalid);
          }
        }
        if (!is_digit(at(p))) return fail(kUrlInvalid);
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused: "0" is a number here, "01" is not.
            return fail(kUrlInvalid);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kUrlInvalid);
          ++p;
        }
        // Two decimal numbers share a piece: 1 then 2 gives 0x0102, and piece moves on after the
        // second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kUrlInvalid);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the very end is refused, while "1::" goes on to the compress branch.
      if (at(p) == kEof) return fail(kUrlInvalid);
    } else if (at(p) != kEof) {
      return fail(kUrlInvalid);
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after "::" to the end, last one first. For "::1", compress is 1 and piece is
  // 2, so one swap exchanges address[7] with address[1]; the zeros swapped back fill the gap.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kUrlInvalid);
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // In the middle, the piece before has already written one colon, so one more completes "::";
      // at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The four characters that UTS #46 maps differently in its transitional processing.
bool has_deviation_character(std::string_view utf8) {
  for (std::string_view d : {"\u00DF", "\u03C2", "\u200C", "\u200D"}) {
    if (utf8.find(d) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::string> idn2_to_ascii(const std::string& domain, int flags, int& code) {
  char* out = nullptr;
  code = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                        flags | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP);
  // Takes ownership before the result is checked, so the buffer is released on the failure path as
  // well.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
  if (code != IDN2_OK || !out) return fail(kUrlInvalid);
  return std::string(out);
}

// Domain to ASCII: UTS #46 mapping, normalisation, validity and Punycode, non-transitional, by
// libidn2. A domain of ASCII only without "xn--" labels only lowers its letters. libidn2 holds
// the IDNA2008 repertoire against U-labels in its non-transitional mode, so it refuses symbols
// that UTS #46 allows ("☃"); its transitional mode checks UTS #46 validity instead and maps
// differently only the deviation characters, so a domain without them that IDNA2008 refuses is
// asked again that way.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower = domain;
    // Lowering comes before the label test, so "XN--" is recognised too. Such labels go on to
    // libidn2 even in an ASCII domain, because their Punycode has to be checked.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    bool punycode = false;
    for (const std::string& label : split(lower, '.')) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  // libidn2 reads up to a NUL; a NUL is a forbidden domain code point anyway.
  if (domain.find('\0') != std::string::npos) return fail(kUrlInvalid);
  int code = IDN2_OK;
  auto mapped = idn2_to_ascii(domain, IDN2_NONTRANSITIONAL, code);
  if (!mapped && code == IDN2_DISALLOWED && !has_deviation_character(domain))
    mapped = idn2_to_ascii(domain, IDN2_TRANSITIONAL, code);
  return mapped;
}

Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail(kUrlInvalid);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return fail(kUrlInvalid);
    }
    return encode_all(input, in_c0_control_set);
  }
  // Escapes are decoded before the mapping, so "%41.com" becomes "a.com". A '%' still left
  // afterwards, as from "a%2541", is refused by the check below.
  QY_TRY(ascii, domain_to_ascii(percent_decode_bytes(input)));
  if (ascii.empty()) return fail(kUrlInvalid);
  for (unsigned char c : ascii) {
    if (is_forbidden_domain(c)) return fail(kUrlInvalid);
  }
  // Comes after the mapping, so digits that IDNA maps to ASCII are seen as numbers: "0x7f.1" and
  // its mapped equivalents become 127.0.0.1.
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The letter pair must end the text or be followed by a separator: "C|/x" and "C:" match, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || to_lower_ascii(s) == "%2e";
}
// Escaped dots count as well, in either letter case. The path buffer still holds "%2e" at this
// point, because '%' passes the path set.
bool is_double_dot(std::string_view s) {
  std::string l = to_lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool Url::special() const {
  return is_special_scheme(scheme);
}

// A slash goes before each segment, so an empty last segment stands for a trailing slash: "a" and
// "" give "/a/".
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

// An absent host and an empty one both print as "", but href_without_fragment tells them apart and
// writes "//" for the empty one.
std::string Url::host_with_port() const {
  if (!host) return "";
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

// A query that is present but empty gives "" here, while href_without_fragment keeps its "?".
std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : "";
}
std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_with_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would print as "//x" and be read back as
    // host x. The "/." prevents that: segments "" and "x" under foo print as "foo:/.//x", which
    // parses to the same segments.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Signed, because p drops to -1 when a state steps back from the first character.
  const auto size = static_cast<ptrdiff_t>(input.size());
  auto at = [&](ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
  };
  // The text after position p, whereas rest_from includes the character at p.
  auto remaining = [&](ptrdiff_t p) -> std::string_view {
    return p + 1 < size ? std::string_view(input).substr(static_cast<size_t>(p + 1)) : std::string_view{};
  };
  auto rest_from = [&](ptrdiff_t p) -> std::string_view {
    return p < size ? std::string_view(input).substr(static_cast<size_t>(p)) : std::string_view{};
  };

  // The loop advances p after each round. A state that hands its character to the next state
  // therefore does --p, and one that consumes an extra character does ++p.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += static_cast<char>(c | 0x20);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(is_alpha(c) ? c | 0x20 : c);
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, so reading starts again from the first
          // character. The buffer cannot be reused, since its letters were lowered.
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base a relative reference has nothing to resolve against, and a base with an
        // opaque path accepts a fragment and nothing else.
        if (!base || (base->opaque_path && c != '#')) return fail(kUrlInvalid);
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Set before the tests below, because url.special() depends on it to decide whether a
        // backslash counts as a slash.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // The query inherited from the base survives an empty or fragment reference alone.
            // Here a new path begins: "c" against "/a/b?q" drops the query and the last segment
            // and gives "/a/c".
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      // After one slash of a relative reference, a second one starts a new authority; otherwise
      // the host and login of the base are kept and the path starts from nothing, so "/x" replaces
      // the whole base path.
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the login: for "a@b@h" the second '@' makes the
          // buffer "%40b", the username becomes "a%40b" and h is the host.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first colon ends the username; later ones belong to the password and are encoded
            // as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kUrlInvalid);
          // Goes back to the start of the host, with one extra step for the loop's ++p. The buffer
          // holds unencoded input bytes since the last '@', so its size is the distance: for "h/"
          // the slash at 1 gives 1 - 2 = -1, and reading resumes at 0.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // A colon inside brackets is part of an IPv6 address, not the start of a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kUrlInvalid);
          QY_TRY(host, parse_host(buffer, !url.special()));
          url.host = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail(kUrlInvalid);
          QY_TRY(host, parse_host(buffer, !url.special()));
          url.host = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint64_t>(d - '0');
              // Checked after each digit, so a long run of digits cannot overflow the number.
              if (port > 65535) return fail(kUrlInvalid);
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kUrlInvalid);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path.empty() &&
                is_windows_drive_letter(base->path[0], true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            QY_TRY(host, parse_host(buffer, !url.special()));
            // "localhost" is stored as an empty host, which lets file_url_to_path accept it as
            // local.
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // Dot segments are resolved as they end. When one is the last segment, an empty segment
          // follows to keep the trailing slash: "/a/.." gives "/" and "/a/." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // "C|" as the first segment of a file URL is stored as "C:", the form shorten_path and
            // the base drive checks look for.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          int next = at(p + 1);
          // A space just before '?' or '#' is written as %20, because it would be trimmed as
          // trailing space if the URL were later parsed without that part. Other spaces stay as
          // they are.
          url.opaque += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        // The states that lead here set url.query to "" first, so it holds a value. The text is
        // gathered unencoded and encoded at its end; a single quote is encoded for special schemes
        // and kept for others.
        if (c == kEof || c == '#') {
          *url.query +=
              url.special() ? encode_all(buffer, in_special_query_set) : encode_all(buffer, in_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // The fragment runs to the end of input, so a further '#' is part of it, and it has been
        // set to "" by the state before.
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    // A state may step back at the end of input so that the next one sees the end too. Then p is
    // below size and the loop goes on; testing c alone would skip that state, and with it the last
    // segment or the host check.
    if (c == kEof && p >= size) break;
  }
  return url;
}

// A space becomes '+' and a real plus sign becomes %2B, so the two stay apart: "a b+c" gives
// "a+b%2Bc".
std::string form_urlencode(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, in_form_set);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      // Done before the escapes are decoded, so a plus sign from %2B is not taken for a space.
      if (c == '+') c = ' ';
    }
    return sanitize_utf8(percent_decode_bytes(plus));
  };
  // Splitting comes before decoding, so %26 and %3D inside a name or value stay data. "a&b=1&&"
  // gives a with an empty value and b with 1, "a=b=c" gives a with "b=c", and repeated names are
  // kept in order.
  for (const std::string& piece : split(query, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = std::string_view(piece).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view{} : std::string_view(piece).substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::optional<std::string> file_url_to_path(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "file" || url->opaque_path) return std::nullopt;
  if (url->host && !url->host->empty()) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;
  std::string path;
  for (const auto& segment : url->path) {
    path += '/';
    path += percent_decode(segment);
  }
  // An escaped %00 appears only after decoding, so the NUL check has to look at the finished path;
  // a C-style file call would cut the name short there.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace quillory
