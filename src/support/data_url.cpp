/*
 * Cuts a data URL at its first comma into views of the caller's text, then copies the header and
 * decodes the payload into strings of their own.
 */
#include "support/data_url.h"

#include "support/base64.h"

namespace quillory {

std::optional<DataUrlSplit> split_data_url(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return DataUrlSplit{text.substr(0, comma), text.substr(comma + 1)};
}

Result<DataUrlParts> parse_data_url(std::string_view text) {
  auto split = split_data_url(text);
  if (!split) return fail(kInvalidDataUrl);
  std::string_view header = split->header;
  while (header.starts_with("data:")) header.remove_prefix(5);
  DataUrlParts parts;
  parts.header = std::string(header);
  // Without a ";" find returns npos and substr keeps the whole header.
  parts.mime = std::string(header.substr(0, header.find(';')));
  QY_TRY(bytes, decode_base64_strict(split->payload));
  parts.bytes = std::move(bytes);
  return parts;
}

}  // namespace quillory
