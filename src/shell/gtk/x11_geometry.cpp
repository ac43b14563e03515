/*
 * Measures monitors and hides windows by talking to the X server over the connection GTK holds.
 * The monitor list is read in device pixels, and from each monitor's work area the strips that
 * panels reserve are then taken off. Choosing a monitor for a rectangle is plain arithmetic on
 * such a list, so the rectangle must be in the same pixels. Hiding also waits for the window
 * manager's frame to go, up to a limit. No state is kept between calls.
 */
#include "shell/gtk/x11_geometry.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <limits>
#include <string>

namespace quillory::shell::x11 {

namespace {

struct Rect {
  int64_t x0, y0, x1, y1;  // x1, y1 exclusive
  // Rectangles that only touch do not overlap: a bar that begins at x 1920 leaves a monitor
  // spanning 0 to 1920 alone.
  bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// A CARDINAL or WINDOW list property; empty when missing.
std::vector<unsigned long> long_property(Display* dpy, Window w, const char* name, Atom type) {
  // True asks only for an atom that already exists. If there is none, no window can carry the
  // property.
  Atom atom = XInternAtom(dpy, name, True);
  if (atom == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Reads at most 4096 items without deleting the property; a longer list is cut off there. Type
  // and format are checked because any client can store something else under the name.
  if (XGetWindowProperty(dpy, w, atom, 0, 4096, False, type, &actual, &format, &count, &rest, &data) ==
          Success &&
      data && actual == type && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);  // 32-bit items come as longs
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// The strut rectangles of every managed window, in root coordinates.
std::vector<std::pair<int, Rect>> struts(Display* dpy, Window root, int64_t sw, int64_t sh) {
  // The order follows the first four numbers of the strut properties, and monitors() compares with
  // the plain values 0 to 3, so it must not change.
  enum { Left, Right, Top, Bottom };
  std::vector<std::pair<int, Rect>> out;
  for (unsigned long client : long_property(dpy, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto s = long_property(dpy, client, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL);
    // The older property has four widths and no ranges, so each bar is taken to run along its
    // whole edge. The longer screen side is used as the end for all four, which covers either
    // direction.
    if (s.size() < 12) {
      auto plain = long_property(dpy, client, "_NET_WM_STRUT", XA_CARDINAL);
      if (plain.size() < 4) continue;
      unsigned long full = static_cast<unsigned long>(std::max(sw, sh));
      s = {plain[0], plain[1], plain[2], plain[3], 0, full, 0, full, 0, full, 0, full};
    }
    auto v = [&](int i) { return static_cast<int64_t>(s[i]); };
    // The ranges in the property include their last pixel, hence the + 1. A top bar 32 high from 0
    // to 1919 becomes the rectangle 0,0 to 1920,32. Widths count from the edge of the whole
    // screen, not of a monitor.
    if (v(0) > 0) out.push_back({Left, {0, v(4), v(0), v(5) + 1}});
    if (v(1) > 0) out.push_back({Right, {sw - v(1), v(6), sw, v(7) + 1}});
    if (v(2) > 0) out.push_back({Top, {v(8), 0, v(9) + 1, v(2)}});
    if (v(3) > 0) out.push_back({Bottom, {v(10), sh - v(3), v(11) + 1, sh}});
  }
  return out;
}

}  // namespace

// Fails only without an X11 display. Otherwise the list has at least one entry, each with the
// given scale.
Result<std::vector<MonitorInfo>> monitors(GdkDisplay* display, double scale) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("no X11 display");
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(dpy);
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &count);
  std::vector<MonitorInfo> out;
  int64_t sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  if (!list || count <= 0) {
    // A server without RandR monitors: the whole screen is one.
    if (list) XRRFreeMonitors(list);
    MonitorInfo m;
    m.size = m.work_size = {sw, sh};
    m.scale_factor = scale;
    out.push_back(m);
  } else {
    for (int i = 0; i < count; ++i) {
      MonitorInfo m;
      if (char* name = list[i].name != None ? XGetAtomName(dpy, list[i].name) : nullptr) {
        m.name = std::string(name);
        XFree(name);
      }
      m.position = {list[i].x, list[i].y};
      m.size = {list[i].width, list[i].height};
      m.scale_factor = scale;
      out.push_back(m);
    }
    XRRFreeMonitors(list);
  }
  auto bars = struts(dpy, root, sw, sh);
  for (auto& m : out) {
    Rect r{m.position.x, m.position.y, m.position.x + m.size.width, m.position.y + m.size.height};
    Rect area = r;
    // Each bar is tested against the full monitor and not the shrinking area, so their order does
    // not matter. Two bars on one side do not add up: tops of 24 and 32 take off 32, and 1920 x
    // 1080 leaves a work area of 1920 x 1048 at 0,32.
    for (const auto& [side, bar] : bars) {
      if (!bar.overlaps(r)) continue;
      if (side == 0) area.x0 = std::max(area.x0, bar.x1);
      if (side == 1) area.x1 = std::min(area.x1, bar.x0);
      if (side == 2) area.y0 = std::max(area.y0, bar.y1);
      if (side == 3) area.y1 = std::min(area.y1, bar.y0);
    }
    if (area.x1 <= area.x0 || area.y1 <= area.y0) area = r;  // struts that would cover it all
    m.work_position = {area.x0, area.y0};
    m.work_size = {area.x1 - area.x0, area.y1 - area.y0};
  }
  return out;
}

// Picks the monitor that shows the largest part of the rectangle; on a tie the earlier one in the
// list stays. Empty only when the list is.
std::optional<MonitorInfo> monitor_for(const std::vector<MonitorInfo>& monitors, int64_t x, int64_t y,
                                       int64_t width, int64_t height) {
  std::optional<MonitorInfo> best;
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    // The overlap on each axis, zero or negative when there is none. A window from x 1800 to 2200
    // shares 120 with a monitor from 0 to 1920 and 280 with the next, so at equal height the next
    // one wins.
    int64_t w = std::min(x + width, m.position.x + m.size.width) - std::max(x, m.position.x);
    int64_t h = std::min(y + height, m.position.y + m.size.height) - std::max(y, m.position.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = m;
    }
  }
  if (best) return best;
  // Off every monitor: the one nearest to the window's centre.
  int64_t cx = x + width / 2, cy = y + height / 2;
  int64_t nearest = std::numeric_limits<int64_t>::max();
  for (const auto& m : monitors) {
    // The distance to the monitor's span on this axis, 0 within it: a centre at 2000 is 80 away
    // from a monitor that ends at 1920. Squares are compared, as no root is needed to find the
    // smallest.
    int64_t dx = std::max({m.position.x - cx, int64_t{0}, cx - (m.position.x + m.size.width)});
    int64_t dy = std::max({m.position.y - cy, int64_t{0}, cy - (m.position.y + m.size.height)});
    if (dx * dx + dy * dy < nearest) {
      nearest = dx * dx + dy * dy;
      best = m;
    }
  }
  return best;
}

// The frame has to be found before the hide, because window managers take a withdrawn window out
// of its frame and the way up to it would be lost. A window that is not mapped is hidden without
// any wait.
void hide_and_wait_unmapped(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_mapped(window) ? gtk_widget_get_window(window) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
    gtk_widget_hide(window);
    return;
  }
  Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
  // The frame: the ancestor just below the root.
  Window xid = GDK_WINDOW_XID(gdk), top = xid;
  for (Window w = xid;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) {
      top = w;
      break;
    }
    w = parent;
  }
  gtk_widget_hide(window);
  // Sends the hide and waits until the server has handled it, so that the polling does not start
  // ahead of it.
  XSync(dpy, False);
  // No window manager put a frame around it, so there is nothing more to wait for.
  if (top == xid) return;
  // The window manager may destroy the frame between two looks. The X error this raises would end
  // the program without the trap; with it the query just fails, which ends the loop as well.
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  for (int i = 0; i < 100; ++i) {  // at most 0.5 s for the window manager to take the frame down
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, top, &attrs) || attrs.map_state != IsViewable) break;
    usleep(5000);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
}

// Answers from signs, without creating a GL context. LIBGL_ALWAYS_SOFTWARE means no unless it is
// unset, empty or exactly 0. After that one of the listed server extensions is enough for a yes,
// and where there is no X11 display to ask the answer is also yes.
bool renders_directly(GdkDisplay* display) {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && std::string_view(software) != "0") return false;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return true;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  for (const char* extension : {"DRI3", "DRI2", "NV-GLX"}) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(x, extension, &opcode, &event, &error)) return true;
  }
  return false;
}

}  // namespace quillory::shell::x11
