#pragma once
// Reads JSON text into a value through the parser's public event interface, stopping before a
// value nests deeper than a bound: deeper values would overflow the stack in every later copy,
// comparison or dump of the tree.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.h"

namespace quillory {

// What happens to a key given twice in one object.
enum class JsonKeyRule {
  LastWins,      // the later value counts (the parser's own rule)
  Refuse,        // the read stops at the repeat
  KeepAll,       // every member stays, repeats included, in text order (a sorted value: LastWins)
  SortLastWins,  // members in ascending byte order of their keys, a repeat keeping its later value
};

struct JsonReadLimits {
  int max_depth = kMaxJsonDepth - 1;  // arrays and objects open at once; one more stops the read
  JsonKeyRule keys = JsonKeyRule::LastWins;
};

struct JsonReadFailure {
  enum class Kind { Syntax, TooDeep, RepeatedKey };
  Kind kind = Kind::Syntax;
  std::size_t position = 0;  // Syntax: the bytes the parser had read when it stopped
  std::string message;       // Syntax: the parser's own text, "[json.exception.…] …"
  std::string key;           // RepeatedKey: the key given twice
};

// `Json` or `SortedJson`.
template <class J>
std::expected<J, JsonReadFailure> read_json_tree(std::string_view text, JsonReadLimits limits = {});

// The parser's text without its leading "[json.exception.…] " code.
std::string parser_message_text(std::string_view what);

}  // namespace quillory
