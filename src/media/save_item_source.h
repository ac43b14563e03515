#pragma once
// Saving what is behind a card or canvas node to a file the user chose: a text, a data URL, a
// local file or a web address.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::media {

struct SaveItemSourceRequest {
  std::string source;
  std::string dest;  // used as it is; its folder must exist
  std::optional<std::string> content;
  std::optional<std::string> item_type;
};

// Blocking. The destination is only ever replaced whole: every write goes to a temporary sibling
// that is flushed and renamed over it, so a failure leaves an existing file as it was.
Status save_item_source_as(const std::filesystem::path& data_dir, const SaveItemSourceRequest& request);

}  // namespace quillory::media

namespace quillory {
// `save_item_source_as`.
void register_save_item_source_commands(CommandTable& table);
}  // namespace quillory
