#pragma once
// multipart/form-data bodies built in memory, with a random boundary.
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::generation {

class MultipartForm {
 public:
  MultipartForm();
  void add_text(std::string_view name, std::string_view value);
  // Fails with the reason when `mime` cannot stand in a Content-Type header.
  Status add_file(std::string_view name, std::string_view file_name, std::string_view mime, std::string_view bytes);
  std::string content_type() const;
  std::string body() const;  // the closing delimiter appended
  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string parts_;
};

// A media type of the form type/subtype[; parameters] in visible ASCII.
Status check_content_type(std::string_view mime);

}  // namespace quillory::generation
