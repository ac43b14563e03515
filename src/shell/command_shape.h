#pragma once
// What a command takes and gives back, written beside its registration as a short text:
//
//   "{id: string, dir?: string} -> string | null"
//
// The braces list the argument keys (`?` marks one that may be missing or null); after the arrow
// comes the reply. Types: string, number, integer, boolean, null, object (any JSON object), any
// (any JSON value), `T[]`, `A | B`, `(T)` and `{key: T, ...}` for an object of known keys.
// `tools/invoke --describe` prints every command's shape, and the pages' typed calls are
// generated from that.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory {

struct ShapeField;

struct ShapeType {
  enum class Kind { String, Number, Integer, Boolean, Null, Object, Any, Array, Union, Record };
  Kind kind = Kind::Any;
  std::vector<ShapeType> items;    // Array: one element type; Union: the alternatives
  std::vector<ShapeField> fields;  // Record
};

struct ShapeField {
  std::string name;
  bool optional = false;
  ShapeType type;
};

struct CommandShape {
  std::vector<ShapeField> args;
  ShapeType reply;
};

// Reads a shape text; the error names the offset and what was expected there.
Result<CommandShape> parse_command_shape(std::string_view text);

// The canonical text of a shape or type (single spaces, ", " between fields, " | " in unions).
std::string shape_text(const CommandShape& shape);
std::string type_text(const ShapeType& type);

// The JSON form `--describe` prints: a plain type is its name ("string"); an array is
// {"array": T}, a union {"union": [T, ...]}, an object of known keys {"fields": [FIELD, ...]};
// a field is {"name": ..., "type": T, "optional": bool}.
Json type_json(const ShapeType& type);
Json fields_json(const std::vector<ShapeField>& fields);

}  // namespace quillory
