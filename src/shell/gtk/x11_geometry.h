#pragma once
// Monitors and work areas straight from the X server: XRandR monitors in their own order, and
// for each the part that the window manager's struts (panels, docks) leave free.
#include <optional>
#include <vector>

#include "shell/shell.h"
#include "support/result.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GtkWidget GtkWidget;

namespace quillory::shell::x11 {

// Physical pixels; `scale` is the display's scale factor.
Result<std::vector<MonitorInfo>> monitors(GdkDisplay* display, double scale);

// The monitor a rectangle overlaps most, else the one nearest to its centre.
std::optional<MonitorInfo> monitor_for(const std::vector<MonitorInfo>& monitors, int64_t x, int64_t y,
                                       int64_t width, int64_t height);

// Hides a toplevel and returns once the X server shows neither it nor the window manager's
// frame around it (bounded), so that a screen capture right after never catches it.
void hide_and_wait_unmapped(GtkWidget* window);

// Whether OpenGL on this display can render on a GPU: the server offers direct rendering (DRI3,
// DRI2 or NVIDIA's GLX), and LIBGL_ALWAYS_SOFTWARE does not ask for the software rasterizer.
bool renders_directly(GdkDisplay* display);

}  // namespace quillory::shell::x11
