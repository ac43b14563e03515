#pragma once
// data: URLs as the pages and phones send them: always base64.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

inline constexpr const char* kInvalidDataUrl = "invalid data url";

// A data URL cut at its first comma, nothing decoded or checked.
struct DataUrlSplit {
  std::string_view header;   // everything before the comma, "data:" included as written
  std::string_view payload;  // everything after it
};
// None when the text has no comma.
std::optional<DataUrlSplit> split_data_url(std::string_view text);

struct DataUrlParts {
  std::string header;  // between the "data:" prefixes and the comma, as written
  std::string mime;    // the header up to its first ";": not trimmed, not lower-cased, maybe empty
  std::string bytes;   // the decoded payload
};

// "data:<mime>;...,<base64>": the header's leading "data:" prefixes are dropped (none needed), the
// payload is always strict base64. kInvalidDataUrl without a comma, else the decoder's message.
Result<DataUrlParts> parse_data_url(std::string_view text);

}  // namespace quillory
