/*
 * Turns the bytes received so far into a parsed request head, a refusal with its kind, or a
 * request for more. read_request_head looks for the blank line, split_head cuts the text before it
 * into words and headers, and Content-Length then gives the body size. Nothing is kept between
 * calls: the caller passes `searched` back so that a long head arriving in small pieces is not
 * scanned from the start each time.
 */
#include "http_server/request_head.h"

#include <algorithm>
#include <charconv>

#include "support/text.h"

namespace quillory::http {

namespace {

// Digits with an optional leading "+"; nullopt when malformed or beyond 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so "12a" and "5, 5" fail the end
  // check; "-5", "++5" and 18446744073709551616 (2^64) fail through `ec`.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The view points into `headers` and holds only while that vector is left unchanged.
std::optional<std::string_view> last_header(const std::vector<Header>& headers, std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (equals_ci(it->name, name)) return std::string_view(it->value);
  return std::nullopt;
}

// Request line words split at spaces and tabs (the first three count); then every line with a
// ':' is a header, split at the first one and trimmed; other lines are skipped.
void split_head(std::string_view lines, ParsedHead& out) {
  size_t line_end = lines.find("\r\n");
  std::string_view line = lines.substr(0, line_end);
  std::string* words[] = {&out.method, &out.target, &out.version};
  size_t word = 0;
  for (size_t i = 0; i < line.size() && word < 3;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words[word++]->assign(line.substr(start, i - start));
  }
  while (line_end != std::string_view::npos) {
    // `lines` comes without the final blank line, so the last header has no CRLF behind it and
    // ends the loop. "A: b:c" gives the name "A" and the value "b:c".
    lines.remove_prefix(line_end + 2);
    line_end = lines.find("\r\n");
    std::string_view field = lines.substr(0, line_end);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.push_back(
        {std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1)))});
  }
}

}  // namespace

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equals_ci(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadOutcome read_request_head(std::string_view bytes, const HeadRules& rules, size_t searched) {
  HeadOutcome outcome;
  auto refuse = [&outcome](FailureKind kind) {
    outcome.state = HeadOutcome::State::Refused;
    outcome.refusal = kind;
    return std::move(outcome);
  };
  // The blank line may straddle what was searched before and what came since.
  size_t from = searched > 3 ? searched - 3 : 0;
  size_t end = bytes.find("\r\n\r\n", std::min(from, bytes.size()));
  if (end == std::string_view::npos) {
    outcome.searched = bytes.size();
    // With max_head_bytes already in and no blank line, no later byte could complete a head that
    // fits.
    if (bytes.size() >= rules.max_head_bytes) return refuse(FailureKind::HeadTooLarge);
    return outcome;
  }
  const size_t size = end + 4;
  // One read can bring the blank line together with bytes past the limit, so a head found complete
  // is measured too.
  if (size > rules.max_head_bytes) return refuse(FailureKind::HeadTooLarge);
  ParsedHead& head = outcome.head;
  head.raw.assign(bytes.substr(0, size));
  split_head(std::string_view(head.raw).substr(0, end), head);

  // Two different lengths could frame the body two ways: refused, as a bad length.
  std::optional<uint64_t> length;
  if (rules.lenient_content_length) {
    if (auto value = last_header(head.headers, "content-length"))
      length = parse_content_length(*value).value_or(0);
  } else {
    for (const auto& h : head.headers) {
      if (!equals_ci(h.name, "content-length")) continue;
      auto n = parse_content_length(h.value);
      // Values are compared as numbers: "5" and "+5" agree, "5" and "6" are refused.
      if (!n || (length && *length != *n)) return refuse(FailureKind::BadContentLength);
      length = n;
    }
  }
  head.transfer_coded = last_header(head.headers, "transfer-encoding").has_value();
  head.body_size = length.value_or(0);
  // `head` is filled in by now, so this refusal still carries the method, target and headers.
  if (head.body_size > rules.max_body_bytes) return refuse(FailureKind::BodyTooLarge);
  outcome.state = HeadOutcome::State::Parsed;
  return outcome;
}

}  // namespace quillory::http
