#pragma once
// data: URLs as the pages and phones send them: always base64.
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

inline constexpr const char* kInvalidDataUrl = "invalid data url";

struct DataUrlParts {
  std::string header;  // between the "data:" prefixes and the comma, as written
  std::string mime;    // the header up to its first ";": not trimmed, not lower-cased, maybe empty
  std::string bytes;   // the decoded payload
};

// "data:<mime>;...,<base64>": the header's leading "data:" prefixes are dropped (none needed), the
// payload is always strict base64. kInvalidDataUrl without a comma, else the decoder's message.
Result<DataUrlParts> parse_data_url(std::string_view text);

}  // namespace quillory
