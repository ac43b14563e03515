#pragma once
// One document file written whole: its bytes go to a temporary sibling that replaces the target
// only once complete, so a process killed midway never leaves a torn document under the
// finished name.
#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.h"

namespace quillory::chat_files {

// Each followed by the system's text: `create` when the file cannot be made, `finish` when the
// written file cannot be flushed or put in place.
struct DocumentFileTexts {
  std::string_view create;
  std::string_view finish;
};

// `write` puts the bytes into the descriptor (and leaves it open); its failures pass through
// unchanged, and the temporary goes with them.
Status write_document_file(const std::filesystem::path& path, const DocumentFileTexts& texts,
                           const std::function<Status(int fd)>& write);

}  // namespace quillory::chat_files
