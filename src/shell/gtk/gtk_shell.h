#pragma once
// The desktop shell on GTK 3 and WebKitGTK under X11. This header carries no GTK types.
#include <memory>

#include "shell/desktop.h"

namespace quillory::shell {

// Initialises GTK on the X11 backend (GDK_BACKEND is forced to x11 first) and builds the shell
// with one web context for all windows. Fails when no display can be opened.
Result<std::unique_ptr<DesktopShell>> make_gtk_shell(const DesktopOptions& options);

}  // namespace quillory::shell
