#pragma once
// What the generation tests share: a tiny PNG data URL, a BMP made on the spot, a multipart
// reader for what the fakes received, and a guard that keeps the environment's proxies out.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace quillory::generation::fixtures {

inline const char* kPngDataUrl =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A 2 x 2, 24-bit BMP as a data URL.
std::string bmp_data_url();

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
};
// The parts of a multipart/form-data body, in order (the boundary is the body's first line).
std::vector<FormPart> form_parts(const std::string& body);
std::vector<std::string> part_names(const std::vector<FormPart>& parts);

// Unsets every proxy variable for the scope, so requests go where the test says.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment();

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

}  // namespace quillory::generation::fixtures
