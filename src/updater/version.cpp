/*
 * Turns version text into numbers and pre-release identifiers and orders two such texts. A
 * comparison parses the left text, then the right, walks the release numbers, and looks at the
 * pre-release parts only when those are all equal. The functions share no state; a number that
 * does not fit stops the parse with an error that quotes the whole version.
 */
#include "updater/version.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "support/text.h"

namespace quillory::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "1.2.3-beta.1+build.7" splits into release "1.2.3" and pre-release "beta.1". Build metadata
// begins at a "+" right after a letter or digit. A pre-release begins at a "-" between a digit
// and a letter, so date forms such as 2024-01-15 stay plain digit runs.
struct VersionParts {
  std::string_view release;
  std::string_view pre_release;
};

// The returned views point into the caller's text. In "1.2.3-beta.1+build.7" the "+" at index 12
// cuts the build part first, so a "-" inside it cannot start a pre-release; the "-" at index 5
// then splits the rest. Both loops start at 1 because they look at the character before.
VersionParts split_version(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '+' && (is_digit(text[i - 1]) || is_letter(text[i - 1]))) {
      text = text.substr(0, i);
      break;
    }
  }
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '-' && is_digit(text[i - 1]) && is_letter(text[i + 1]))
      return {text.substr(0, i), text.substr(i + 1)};
  }
  return {text, {}};
}

std::strong_ordering compare_pre_release(const std::vector<PreReleaseId>& a,
                                         const std::vector<PreReleaseId>& b) {
  // With exactly one side empty, that side is the release and ranks higher.
  if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.numeric != y.numeric) return x.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    auto c = x.numeric ? x.number <=> y.number : x.text.compare(y.text) <=> 0;
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "beta" is below "beta.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<uint64_t> parse_version_number_part(std::string_view version, std::string_view piece) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first character it cannot use, so the end test makes sure the whole
  // piece was read. Overflow arrives through ec instead.
  if (ec != std::errc() || end != piece.data() + piece.size()) {
    auto err = ec != std::errc() ? ec : std::errc::invalid_argument;
    return fail(fmt::format("版本号比较失败：无法解析版本号 {} 中的 {}: {}", version, piece,
                            std::make_error_code(err).message()));
  }
  return value;
}

Result<ParsedVersion> parse_version_numbers(std::string_view version) {
  std::string_view text = trim(version);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  auto parts = split_version(text);

  ParsedVersion out;
  size_t i = 0;
  const auto release = parts.release;
  while (i < release.size()) {
    // Anything that is not a digit only separates numbers, so "2024-01-15" gives 2024, 1 and 15.
    if (!is_digit(release[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < release.size() && is_digit(release[i])) ++i;
    QY_TRY(n, parse_version_number_part(version, release.substr(start, i - start)));
    out.release.push_back(n);
  }
  if (out.release.empty()) return fail(fmt::format("版本号比较失败：无法从版本号 {} 提取数字段", version));

  for (const auto& piece : split(parts.pre_release, '.')) {
    // Drops empty identifiers, as in "beta..1". Without this the test below would take an empty
    // piece for a number, and parsing it would fail.
    if (piece.empty()) continue;
    PreReleaseId id;
    id.numeric = piece.find_first_not_of("0123456789") == std::string::npos;
    if (id.numeric) {
      QY_TRY(n, parse_version_number_part(version, piece));
      id.number = n;
    } else {
      id.text = piece;
    }
    out.pre_release.push_back(std::move(id));
  }
  return out;
}

Result<std::strong_ordering> compare_app_versions(std::string_view left, std::string_view right) {
  QY_TRY(a, parse_version_numbers(left));
  QY_TRY(b, parse_version_numbers(right));
  // The shorter list is padded with zeros, so "1.2" and "1.2.0" have equal release numbers.
  const size_t n = std::max(a.release.size(), b.release.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.release.size() ? a.release[i] : 0;
    uint64_t y = i < b.release.size() ? b.release[i] : 0;
    if (x != y) return x <=> y;
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace quillory::updater
