#pragma once
// The desktop's default-application launcher and file manager. The launcher is xdg-open, found
// on the search path and started by its absolute path with an argument vector (never through a
// shell), standard streams on /dev/null.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillory::platform {

// Hands one target (a path or an address, used exactly as given) to the launcher and waits for
// it to exit: a non-zero status is an error naming the launcher and the status. A launcher
// still running after `wait` (some desktops keep it until the application quits) counts as
// launched and is reaped in the background.
Status open_with_default_application(std::string_view target,
                                     std::chrono::milliseconds wait = std::chrono::seconds(15));

// Shows a folder, or a file selected in its folder, through the freedesktop FileManager1
// interface on the session bus when a file manager answers there; otherwise the launcher opens
// the folder (the file's parent). `path` is absolute and canonical. Does not wait for the
// file manager.
Status reveal_in_file_manager(const std::filesystem::path& path, bool is_folder);

}  // namespace quillory::platform
