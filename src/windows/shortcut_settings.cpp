#include "windows/shortcut_settings.h"

#include <fmt/format.h>

#include <mutex>

#include "support/files.h"
#include "support/text.h"

namespace quillory::windows {

namespace {

constexpr const char* kFileName = "shortcuts.json";

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string normalize_shortcut_name(std::string_view name) {
  std::string out(trim_unicode(name));
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

std::optional<std::string> default_shortcut(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> defaults[] = {
      {"update_shortcut", "Alt+G"},         {"update_snip_shortcut", "F1"},
      {"update_text_shortcut", "Alt+T"},    {"update_search_shortcut", "Alt+S"},
      {"update_trigger_shortcut", "Alt+Q"}, {"update_note_shortcut", "Alt+E"},
      {"update_canvas_shortcut", "Alt+`"},
  };
  for (const auto& [n, combo] : defaults)
    if (n == name) return std::string(combo);
  return std::nullopt;
}

SortedJson load_shortcuts(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kFileName);
  if (!text) return SortedJson::object();
  SortedJson parsed = SortedJson::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return SortedJson::object();
  return parsed;
}

std::optional<std::string> get_shortcut(const std::filesystem::path& data_dir, std::string_view name) {
  std::string key = normalize_shortcut_name(name);
  SortedJson members;
  {
    std::lock_guard lock(file_mutex());
    members = load_shortcuts(data_dir);
  }
  if (auto it = members.find(key); it != members.end() && it->is_string()) {
    std::string_view value = trim_unicode(it->get_ref<const std::string&>());
    if (!value.empty()) return std::string(value);
  }
  return default_shortcut(key);
}

std::string shortcuts_file_text(const SortedJson& members) {
  return members.dump(2);
}

Status update_shortcut(const std::filesystem::path& data_dir, std::string_view name,
                       std::string_view shortcut) {
  std::string key = normalize_shortcut_name(name);
  if (!default_shortcut(key)) return fail(fmt::format("unknown shortcut name: {}", key));
  std::string_view combo = trim_unicode(shortcut);
  if (combo.empty()) return fail("shortcut cannot be empty");
  // One writer at a time, so that two updates never drop each other's member.
  std::lock_guard lock(file_mutex());
  SortedJson members = load_shortcuts(data_dir);
  members[key] = std::string(combo);
  QY_CHECK(create_dirs(data_dir));
  return write_file_atomic(data_dir / kFileName, shortcuts_file_text(members));
}

}  // namespace quillory::windows
