#pragma once
// The reader for the JSON the library stores. Every record a list returns is parsed, so this is on
// the path of every page, and the general parser (nlohmann's, through parse_json) spends most of
// that time on its own machinery; this strict reader builds the value directly
// (bench/stored_json_bench measures the two on ordinary records). Anything unusual is left to
// the general parser, so the two always agree.
#include <optional>
#include <string_view>

#include "support/json.h"

namespace quillory {

// Well-formed JSON text parsed quickly into the same value the general parser gives; nullopt for
// anything it does not take (malformed text, numbers beyond the double range, deep nesting), which
// callers then hand to the general reader for its result or its error text.
std::optional<Json> parse_stored_json(std::string_view text);

}  // namespace quillory
