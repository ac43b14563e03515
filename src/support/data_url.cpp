#include "support/data_url.h"

#include "support/base64.h"

namespace quillory {

Result<DataUrlParts> parse_data_url(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return fail(kInvalidDataUrl);
  std::string_view header = text.substr(0, comma);
  while (header.starts_with("data:")) header.remove_prefix(5);
  DataUrlParts parts;
  parts.header = std::string(header);
  parts.mime = std::string(header.substr(0, header.find(';')));
  QY_TRY(bytes, decode_base64_strict(text.substr(comma + 1)));
  parts.bytes = std::move(bytes);
  return parts;
}

}  // namespace quillory
