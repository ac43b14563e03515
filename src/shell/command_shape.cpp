/*
 * Reads the short shape texts of commands into a tree and writes that tree back as canonical text
 * or JSON. The reader is a recursive descent parser with one method per grammar level: type
 * handles unions, postfix arrays, and primary names, records and parentheses. Records and types
 * call each other, so nesting is as deep as the text makes it. The writers walk the same tree and
 * rely on the item counts the reader guarantees.
 */
#include "shell/command_shape.h"

#include <fmt/format.h>

#include <cctype>

namespace quillory {

namespace {

// Holds one cursor over the text. Tokens skip the spaces before them, so the grammar methods need
// not, and a method that succeeds leaves the cursor just past what it read.
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : text_(text) {}

  Result<CommandShape> shape() {
    CommandShape out;
    QY_TRY(args, record());
    out.args = std::move(args);
    QY_CHECK(expect("->"));
    QY_TRY(reply, type());
    out.reply = std::move(reply);
    skip_space();
    // Leftover text is an error, so "{} -> string x" is refused instead of being read as a string
    // reply.
    if (pos_ != text_.size()) return error("the end");
    return out;
  }

 private:
  Result<std::vector<ShapeField>> record() {
    QY_CHECK(expect("{"));
    std::vector<ShapeField> fields;
    // The empty record is accepted just here. After a comma another name is required, so "{a:
    // string,}" fails.
    if (take("}")) return fields;
    while (true) {
      ShapeField field;
      QY_TRY(name, word());
      field.name = std::move(name);
      // A repeated key is refused once its name has been read, so the reported offset lies just
      // behind the second occurrence.
      for (const ShapeField& f : fields)
        if (f.name == field.name) return error(fmt::format("a key other than {}", field.name));
      field.optional = take("?");
      QY_CHECK(expect(":"));
      QY_TRY(t, type());
      field.type = std::move(t);
      fields.push_back(std::move(field));
      if (take("}")) return fields;
      QY_CHECK(expect(","));
    }
  }

  Result<ShapeType> type() {
    QY_TRY(first, postfix());
    // A single alternative is returned without a wrapper, so a Union node has at least two items.
    // Parenthesized unions stay nested nodes and are not merged into the outer one.
    if (!peek("|")) return first;
    ShapeType u;
    u.kind = ShapeType::Kind::Union;
    u.items.push_back(std::move(first));
    while (take("|")) {
      QY_TRY(next, postfix());
      u.items.push_back(std::move(next));
    }
    return u;
  }

  Result<ShapeType> postfix() {
    QY_TRY(t, primary());
    // Each pair of brackets wraps what came before: "string[][]" is an array of arrays of strings.
    // Brackets bind tighter than "|", so "string | null[]" means a string or an array of nulls.
    while (take("[")) {
      QY_CHECK(expect("]"));
      ShapeType a;
      a.kind = ShapeType::Kind::Array;
      a.items.push_back(std::move(t));
      t = std::move(a);
    }
    return t;
  }

  Result<ShapeType> primary() {
    ShapeType t;
    if (peek("{")) {
      QY_TRY(fields, record());
      t.kind = ShapeType::Kind::Record;
      t.fields = std::move(fields);
      return t;
    }
    // Parentheses leave no node of their own; they just change how the parts are grouped.
    if (take("(")) {
      QY_TRY(inner, type());
      QY_CHECK(expect(")"));
      return inner;
    }
    // Kept so that an unknown name is reported where it starts, not where it ends. The mark
    // precedes any space: "{} -> strng" reports offset 5, right after the arrow.
    size_t at = pos_;
    QY_TRY(name, word());
    using K = ShapeType::Kind;
    static const std::pair<const char*, K> kNames[] = {
        {"string", K::String}, {"number", K::Number}, {"integer", K::Integer}, {"boolean", K::Boolean},
        {"null", K::Null},     {"object", K::Object}, {"any", K::Any}};
    for (const auto& [n, k] : kNames) {
      // The whole word is compared, so "strings" does not pass as "string" with a letter left
      // over.
      if (name == n) {
        t.kind = k;
        return t;
      }
    }
    pos_ = at;
    return error("a type");
  }

  Result<std::string> word() {
    skip_space();
    size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    if (start == pos_) return error("a name");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Spaces alone are skipped; a tab or line break in a shape text is a parse error.
  void skip_space() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool peek(std::string_view token) {
    skip_space();
    return text_.substr(pos_).starts_with(token);
  }
  bool take(std::string_view token) {
    if (!peek(token)) return false;
    pos_ += token.size();
    return true;
  }
  Status expect(std::string_view token) {
    if (take(token)) return {};
    return error(fmt::format("\"{}\"", token));
  }
  // Returns the bare unexpected value, which converts to the differing Result types of the grammar
  // methods.
  std::unexpected<Error> error(std::string_view expected) const {
    return fail(Error::invalid_arguments(fmt::format("shape \"{}\": expected {} at offset {}", text_, expected, pos_)));
  }

  // A view of the caller's text, which must outlive the reader. Names are copied out, so the
  // finished shape does not depend on it.
  std::string_view text_;
  size_t pos_ = 0;
};

std::string fields_text(const std::vector<ShapeField>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name;
    if (fields[i].optional) out += '?';
    out += ": ";
    out += type_text(fields[i].type);
  }
  return out + "}";
}

}  // namespace

Result<CommandShape> parse_command_shape(std::string_view text) {
  return ShapeReader(text).shape();
}

std::string type_text(const ShapeType& type) {
  using K = ShapeType::Kind;
  switch (type.kind) {
    case K::String:
      return "string";
    case K::Number:
      return "number";
    case K::Integer:
      return "integer";
    case K::Boolean:
      return "boolean";
    case K::Null:
      return "null";
    case K::Object:
      return "object";
    case K::Any:
      return "any";
    case K::Record:
      return fields_text(type.fields);
    case K::Array: {
      // An Array node must hold its element type, as postfix ensures; front() on an empty list
      // would be undefined.
      const ShapeType& item = type.items.front();
      std::string inner = type_text(item);
      // Without the parentheses, an array of "string | null" would print as "string | null[]" and
      // read back as a different type.
      return item.kind == K::Union ? "(" + inner + ")[]" : inner + "[]";
    }
    case K::Union: {
      std::string out;
      for (size_t i = 0; i < type.items.size(); ++i) {
        if (i) out += " | ";
        out += type_text(type.items[i]);
      }
      return out;
    }
  }
  return "any";
}

std::string shape_text(const CommandShape& shape) {
  return fields_text(shape.args) + " -> " + type_text(shape.reply);
}

Json fields_json(const std::vector<ShapeField>& fields) {
  // An array rather than an object keyed by name, so the fields keep their declared order.
  Json out = Json::array();
  for (const ShapeField& f : fields)
    out.push_back(Json{{"name", f.name}, {"type", type_json(f.type)}, {"optional", f.optional}});
  return out;
}

Json type_json(const ShapeType& type) {
  using K = ShapeType::Kind;
  switch (type.kind) {
    case K::Array:
      return Json{{"array", type_json(type.items.front())}};
    case K::Union: {
      Json items = Json::array();
      for (const ShapeType& t : type.items) items.push_back(type_json(t));
      return Json{{"union", std::move(items)}};
    }
    case K::Record:
      return Json{{"fields", fields_json(type.fields)}};
    // The plain kinds share their names with the text form. A new kind with parts of its own needs
    // a case above, or it would be printed here as flat text.
    default:
      return Json(type_text(type));
  }
}

}  // namespace quillory
