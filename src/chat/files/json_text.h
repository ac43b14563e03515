#pragma once
// JSON as the chat files print it: numbers in their shortest round-trip form (a whole float keeps
// ".0", exponents as "1e21" and "1.5e-7"), object keys in ascending byte order, and the two
// layouts the files use (compact, and two-space indented without a final line break).
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace quillory::chat_files {

// Either key order goes in; objects always print with their keys sorted.
std::string json_number_text(const SortedJson& number);
std::string json_number_text(const Json& number);
// A number that is not finite (the reader's value for 1e400) has no JSON text: the printing fails.
Result<std::string> compact_json_text(const SortedJson& value);
Result<std::string> compact_json_text(const Json& value);
Result<std::string> pretty_json_text(const SortedJson& value);

}  // namespace quillory::chat_files
