#pragma once
// One-time start-up work that needs the running shell, after the configured windows exist and
// before the event loop starts.
#include <filesystem>

#include "shell/shell.h"
#include "support/result.h"

namespace quillory {

inline constexpr const char* kPostInstallMarker = ".quillory-post-install";

// `executable` is the running program's path (empty when unknown). An error stops start-up.
Status setup_hook(shell::Shell& shell, const std::filesystem::path& executable);

// The application menu: an application menu, then File, Edit, View, Window and Help.
std::vector<shell::Shell::Menu> default_app_menu();
// The tray menu items in menu order.
std::vector<shell::MenuItem> tray_menu_items();

}  // namespace quillory
