#pragma once
// Base64 with the standard alphabet. The strict decoder is the one for data the application
// receives; the lenient one is for plugin payloads, which come unpadded as often as not.
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory {

// Standard alphabet, padded.
std::string encode_base64(std::string_view bytes);

// Strict RFC 4648: standard alphabet, padding required, zero trailing bits, no white space.
// Errors name the first offending byte as the usual decoder does ("Invalid symbol 10, offset 4.",
// "Invalid padding", "Invalid input length: 1", "Invalid last symbol 66, offset 2.").
Result<std::string> decode_base64_strict(std::string_view text);

// Standard alphabet; trailing "=" of any count dropped, padding optional, trailing bits ignored.
// "invalid base64 data" for any other byte or an impossible length.
Result<std::string> decode_base64_lenient(std::string_view text);

}  // namespace quillory
