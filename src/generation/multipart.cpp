/*
 * Builds a multipart/form-data body as one growing string. The constructor fixes the boundary,
 * each add call appends a finished part that starts with it, and `body()` adds the closing
 * delimiter to a copy, so parts may still be added afterwards. The header from `content_type()`
 * must come from the same form as the body, since both carry its boundary.
 */
#include "generation/multipart.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "support/text.h"

namespace quillory::generation {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// Names and file names are quoted; a quote or line break inside would end the header early.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

MultipartForm::MultipartForm() {
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) {
    for (auto& b : random) b = static_cast<unsigned char>(std::rand());
  }
  // Hex keeps the boundary free of characters that would need quoting: 9 prefix characters plus 24
  // digits for the 12 bytes.
  boundary_ = "quillory-" + hex_encode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, quoted(name));
  parts_ += value;
  parts_ += "\r\n";
}

// The type and subtype must be token characters with one slash between them; parameters after `;`
// only have to be printable ASCII. "image/png; q=1" passes, while "/png", "image/" and "a/b/c"
// fail.
Status check_content_type(std::string_view mime) {
  std::string_view t = mime;
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0) return fail(fmt::format("invalid media type `{}`", mime));
  size_t end = t.find(';');
  std::string_view essence = t.substr(0, end);
  for (size_t i = 0; i < essence.size(); ++i) {
    if (i == slash) continue;
    if (!is_token_char(essence[i])) return fail(fmt::format("invalid media type `{}`", mime));
  }
  if (slash + 1 >= essence.size()) return fail(fmt::format("invalid media type `{}`", mime));
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      return fail(fmt::format("invalid media type `{}`", mime));
    }
  }
  return {};
}

// The type is checked before anything is appended, so a refused file leaves the form as it was.
Status MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view mime,
                               std::string_view bytes) {
  QY_CHECK(check_content_type(mime));
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                        boundary_, quoted(name), quoted(file_name), mime);
  parts_ += bytes;
  parts_ += "\r\n";
  return {};
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace quillory::generation
