/*
 * Decides by fixed lists whether a page's plugin call is let through. check_plugin_call asks in
 * turn for an application page, a command name in the allow set and a window label that fits a
 * granted pattern, and the first failure gives the text. glob_match serves both the window labels
 * and the opener's URL scope. The lists are function-local statics, built on first use and
 * constant afterwards, so references to them stay valid for later calls.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "support/text.h"

namespace quillory::shell {

namespace {

struct Group {
  const char* plugin;
  std::vector<const char*> commands;
};

// Flattens the groups into full call names: the plugin event with the command emit becomes
// plugin:event|emit. Being listed only permits a call; PluginCommands may still answer that it is
// not available, as it does for the menu commands.
std::vector<std::string> build_allow_list() {
  const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "theme", "title",
        // granted one by one
        "close", "hide", "minimize", "set_position", "set_resizable", "show", "start_dragging",
        "toggle_maximize"}},
      {"clipboard-manager", {"write_text", "write_image"}},
      {"dialog", {"message", "open", "save"}},
      {"fs",
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
      {"global-shortcut", {"is_registered", "register", "unregister"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  std::vector<std::string> out;
  for (const auto& g : groups)
    for (const char* c : g.commands) out.push_back(fmt::format("plugin:{}|{}", g.plugin, c));
  return out;
}

// Copies the list into a hash set for lookup. The two iterators come from separate calls, which
// works only because plugin_allow_list returns the same static vector each time.
const std::unordered_set<std::string>& allow_set() {
  static const std::unordered_set<std::string> set(plugin_allow_list().begin(),
                                                    plugin_allow_list().end());
  return set;
}

}  // namespace

bool is_plugin_command(std::string_view name) { return name.starts_with(kPluginPrefix); }

Result<PluginCommandName> parse_plugin_command(std::string_view name) {
  if (!is_plugin_command(name)) return fail(fmt::format("{} is not a plugin command", name));
  std::string_view rest = name.substr(kPluginPrefix.size());
  size_t bar = rest.find('|');
  // Exactly one bar with text on both sides is required. For plugin:fs|exists the rest is
  // fs|exists and bar is 2, which gives fs and exists; an empty plugin, an empty command or a
  // second bar fails.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size() ||
      rest.find('|', bar + 1) != std::string_view::npos)
    return fail(fmt::format("{} is not a plugin command", name));
  return PluginCommandName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

const std::vector<std::string>& plugin_allow_list() {
  static const std::vector<std::string> list = build_allow_list();
  return list;
}

const std::vector<std::string>& granted_window_patterns() {
  // The pattern with a star takes any label that begins with note_, such as note_12, while the
  // plain names match only themselves.
  static const std::vector<std::string> patterns = {
      "edge",   "main",   "note_*", "note_1", "note_2", "note_3",
      "note_4", "note_5", "note_6", "note_7", "note_8", "snip"};
  return patterns;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point per '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for no characters at all; its place and the text position are kept
      // for a retry.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // After a mismatch the last star takes one more character and the rest of the pattern is
      // tried again. With a*c on abcc, the c at index 2 uses up the pattern too early, so mark
      // moves on to 3 and the final c matches at the end of the text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool window_label_granted(std::string_view label) {
  const auto& patterns = granted_window_patterns();
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, label); });
}

Status check_plugin_call(std::string_view name, std::string_view label, bool from_app_page) {
  if (!from_app_page)
    return fail(fmt::format("{} not allowed: the calling page is not one of the application's pages",
                            name));
  // The whole call name is compared exactly, case included, so a malformed name fails here without
  // being parsed.
  if (!allow_set().contains(std::string(name)))
    return fail(fmt::format("{} not allowed: no permission grants this command", name));
  if (!window_label_granted(label))
    return fail(fmt::format("{} not allowed on window \"{}\"", name, label));
  return {};
}

Status check_opener_url(std::string_view url) {
  // Schemes compare case-insensitively, as a URL parser would normalise them.
  size_t colon = url.find(':');
  // Only the part before the first colon is lowered, so MAILTO:Ann becomes mailto:Ann. Text
  // without a colon stays as it is and fits none of the patterns.
  std::string normalised = colon == std::string_view::npos
                               ? std::string(url)
                               : to_lower_ascii(url.substr(0, colon)) + std::string(url.substr(colon));
  static const char* const patterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
  // A character below 0x20, such as a tab or line break, refuses the address whatever its scheme.
  bool has_control = std::any_of(url.begin(), url.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (!has_control) {
    for (const char* p : patterns) {
      // The size test discounts the star: mailto:* has 8 characters, so an address needs more than
      // 7 and a lone mailto: is refused.
      std::string_view pat(p);
      // A bare scheme with nothing after it is no address.
      if (glob_match(pat, normalised) && normalised.size() > pat.size() - 1) return {};
    }
  }
  return fail(fmt::format("Not allowed to open url {}", url));
}

Status check_fs_path(std::string_view path) {
  // The path serves only the error text; no lookup takes place.
  return fail(fmt::format("forbidden path: {}", path));
}

}  // namespace quillory::shell
