#pragma once
// Which plugin commands ("plugin:<plugin>|<command>") a page may call, and their scopes.
// The application's own commands are not governed here.
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct PluginCommandName {
  std::string plugin;
  std::string command;
};

bool is_plugin_command(std::string_view name);
// Splits "plugin:<plugin>|<command>"; nullopt-like failure for anything else.
Result<PluginCommandName> parse_plugin_command(std::string_view name);

// Every allowed call name, "plugin:<plugin>|<command>".
const std::vector<std::string>& plugin_allow_list();
// The window label patterns of the grant.
const std::vector<std::string>& granted_window_patterns();

// Glob match: '*' any run of characters (also none), '?' exactly one.
bool glob_match(std::string_view pattern, std::string_view text);
bool window_label_granted(std::string_view label);

// Admits a plugin call from the window `label`; `from_app_page` tells whether the calling page
// belongs to the application's own origin.
Status check_plugin_call(std::string_view name, std::string_view label, bool from_app_page);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
Status check_opener_url(std::string_view url);
// The file-system plugin's scope is empty: every path is refused.
Status check_fs_path(std::string_view path);

}  // namespace quillory::shell
