#include "media/file_names.h"

#include <limits>
#include <vector>

#include "support/paths.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::media {
namespace {

// What follows the host of a local-asset address ("asset://localhost" or
// "http(s)://asset.localhost", scheme and host in any letter case, no port or user part).
std::optional<std::string_view> asset_url_path(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = to_lower_ascii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t host_end = rest.find_first_of("/?#");
  std::string host = to_lower_ascii(rest.substr(0, host_end));
  bool asset_scheme = scheme == "asset" && host == "localhost";
  bool asset_host = (scheme == "http" || scheme == "https") && host == "asset.localhost";
  if (!asset_scheme && !asset_host) return std::nullopt;
  return host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
}

}  // namespace

unsigned __int128 now_millis_u128() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return static_cast<unsigned __int128>(duration_cast<milliseconds>(since).count());
}

std::string u128_to_string(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string display_path(const std::filesystem::path& path) {
  if (sanitize_utf8(path.native()) != path.native()) return path_for_pages(path.native());
  std::string text = path.native();
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kExtended = "\\\\?\\";
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kExtended)) return text.substr(kExtended.size());
  return text;
}

int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  auto ms = duration_cast<milliseconds>(since).count();
  if (ms < 0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

namespace {

constexpr size_t kNameChars = 120;
// Most file systems allow 255 bytes in a name; stored names get a prefix of up to 20 more.
constexpr size_t kNameBytes = 200;
// A longer "extension" is just part of the name.
constexpr size_t kKeptExtensionBytes = 16;

std::string cut_to(std::string_view s, size_t chars, size_t bytes) {
  return utf8_prefix_bytes(utf8_prefix(s, chars), bytes);
}

// At most 120 characters and 200 bytes, cut on a character boundary; an extension stays on.
std::string cut_file_name(std::string_view v) {
  const size_t chars = utf8_length(v);
  if (chars <= kNameChars && v.size() <= kNameBytes) return std::string(v);
  size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || v.size() - dot > kKeptExtensionBytes + 1)
    return cut_to(v, kNameChars, kNameBytes);
  std::string_view ext = v.substr(dot);
  std::string stem = cut_to(v.substr(0, dot), kNameChars - utf8_length(ext), kNameBytes - ext.size());
  return stem + std::string(ext);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string text = sanitize_utf8(name);
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      replaced += '_';
      ++i;
      continue;
    }
    bool control = b <= 0x1F || b == 0x7F;
    bool reserved = b == '\\' || b == '/' || b == ':' || b == '*' || b == '?' || b == '"' || b == '<' ||
                    b == '>' || b == '|';
    replaced += control || reserved ? '_' : text[i];
  }
  std::string_view v = trim(replaced);
  while (v.starts_with('.')) v.remove_prefix(1);
  while (v.ends_with('.')) v.remove_suffix(1);
  v = trim(v);
  if (v.empty()) return "dropped_file";
  return cut_file_name(v);
}

std::string percent_decode_path(std::string_view text) {
  return sanitize_utf8(percent_decode(text));
}

std::optional<std::string> local_path_from_url(std::string_view raw) {
  std::string_view text = trim(raw);

  if (text.starts_with("file:")) {
    // Read by the URL parser; a query or fragment is not part of the path.
    auto url = parse_url(text);
    if (url && url->scheme == "file" && !url->opaque_path && (!url->host || url->host->empty())) {
      std::string path;
      for (const auto& seg : url->path) {
        path += '/';
        path += percent_decode(seg);
      }
      return path;
    }
    // A host (or no URL at all): the text after the scheme's slashes is taken as the path.
    for (std::string_view prefix : {std::string_view("file:///"), std::string_view("file://")}) {
      if (!text.starts_with(prefix)) continue;
      std::string_view rest = text;
      while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      return percent_decode_path(rest);
    }
  }

  if (auto rest = asset_url_path(text)) {
    std::string_view path_part = rest->substr(0, rest->find_first_of("?#"));
    while (path_part.starts_with("/")) path_part.remove_prefix(1);
    if (path_part.empty()) return std::nullopt;
    std::string path = percent_decode_path(path_part);
    if (!path.starts_with("/")) path.insert(path.begin(), '/');
    return path;
  }
  return std::nullopt;
}

}  // namespace quillory::media
