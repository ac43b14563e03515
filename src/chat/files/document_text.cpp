/*
 * Breaks the content into lines, gives each a class by its leading marker, and holds the rules for
 * dropping emphasis markers and escaping XML. Nothing here keeps state. The line views from the
 * splitter point into the caller's content, which has to outlive them, while a classified line
 * owns its text.
 */
#include "chat/files/document_text.h"

#include <fmt/format.h>

#include <ctime>

#include "support/text.h"
#include "support/time.h"

namespace quillory::chat_files {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Goes once from left to right, so matches do not overlap: "***" without "**" leaves "*". An empty
// marker would match without advancing and loop forever.
std::string remove_all(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, marker.size(), marker) == 0) {
      i += marker.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

WallClock system_wall_clock() {
  return [] { return now_ns(); };
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
      continue;
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      // Two bytes here and one from the loop's own step pass over the whole three-byte character.
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(static_cast<char>(c));
    }
  }
  return out;
}


// The order shows in mixed markers: "*`*" becomes "**" in the third pass and stays, since the pass
// for "**" is over.
std::string strip_markdown_emphasis(std::string_view text) {
  std::string s = remove_all(text, "**");
  s = remove_all(s, "__");
  s = remove_all(s, "`");
  return remove_all(s, "~~");
}

std::vector<std::string_view> split_document_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The trimmed line decides the class, so an indented "  - x" is still a bullet. The space after
// the marker is required: "#x" and a lone "#" are body text, and body text keeps its indentation.
ClassifiedLine classify_line(std::string_view line) {
  const std::string_view t = trim_unicode(line);
  if (t.empty()) return {LineClass::Blank, ""};
  if (starts_with(t, "### ")) return {LineClass::Heading3, std::string(t.substr(4))};
  if (starts_with(t, "## ")) return {LineClass::Heading2, std::string(t.substr(3))};
  if (starts_with(t, "# ")) return {LineClass::Heading1, std::string(t.substr(2))};
  if (starts_with(t, "- ") || starts_with(t, "* ")) return {LineClass::Bullet, "\u2022 " + std::string(t.substr(2))};
  return {LineClass::Body, std::string(line)};
}

}  // namespace quillory::chat_files
