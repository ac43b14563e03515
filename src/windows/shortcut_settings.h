#pragma once
// The stored key combinations of the global shortcuts ("shortcuts.json" in the data folder).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::windows {

// Trimmed, with every "-" turned into "_".
std::string normalize_shortcut_name(std::string_view name);
// The built-in combination of one of the seven shortcuts.
std::optional<std::string> default_shortcut(std::string_view name);

// The stored members; empty when the file is missing, unreadable, not JSON or not an object.
SortedJson load_shortcuts(const std::filesystem::path& data_dir);
// The stored combination when not blank, else the default (nullopt for an unknown name).
std::optional<std::string> get_shortcut(const std::filesystem::path& data_dir, std::string_view name);
// Stores one combination; updates of the file are serialised (within the process and, through an
// flock on "shortcuts.json.lock" beside it, across processes) and written whole.
Status update_shortcut(const std::filesystem::path& data_dir, std::string_view name,
                       std::string_view shortcut);
// The file's text: pretty-printed, two-space indent, keys in byte order, no final line break.
std::string shortcuts_file_text(const SortedJson& members);

}  // namespace quillory::windows
