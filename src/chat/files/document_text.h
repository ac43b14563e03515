#pragma once
// The text rules the document writers share: XML escaping, the creation time of the package
// properties, the Markdown-like line classes and the emphasis markers that are dropped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.h"  // rfc3339_utc, the packages' creation time

namespace quillory::chat_files {

// Unix time in nanoseconds; tests hand in a fixed one so whole packages compare byte for byte.
using WallClock = std::function<int64_t()>;
WallClock system_wall_clock();

// Drops what XML 1.0 cannot carry (controls other than tab, line feed and carriage return, and
// the non-characters U+FFFE and U+FFFF, with which office suites refuse the whole part) and
// escapes & < > " '.
std::string escape_xml(std::string_view text);


// Removes every "**", then "__", then "`", then "~~".
std::string strip_markdown_emphasis(std::string_view text);

// The content's lines: split at line feeds, a carriage return before one dropped, no extra line
// after a final line break, none at all for an empty text.
std::vector<std::string_view> split_document_lines(std::string_view content);

enum class LineClass { Blank, Heading1, Heading2, Heading3, Bullet, Body };

struct ClassifiedLine {
  LineClass kind = LineClass::Blank;
  std::string text;  // without its marker; "• " before a bullet's text; the whole line for body
};

ClassifiedLine classify_line(std::string_view line);

}  // namespace quillory::chat_files
