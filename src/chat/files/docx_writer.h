#pragma once
// The Word document of a chat file: seven WordprocessingML parts, one paragraph per line of the
// Markdown-like content, three heading levels and bullets.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/files/document_text.h"
#include "chat/files/office_package.h"
#include "support/result.h"

namespace quillory::chat_files {

std::string write_docx_paragraph(std::string_view line);
std::string write_docx_body(std::string_view content);

// The package's parts in their order.
std::vector<PackagePart> docx_parts(std::string_view title, std::string_view content, int64_t created_unix_ns);

// `title` is the request's file name as sent; it becomes the document's title.
Status write_docx_file(const std::filesystem::path& path, std::string_view title, std::string_view content,
                       const WallClock& clock);

}  // namespace quillory::chat_files
