// Windows: creation, geometry, state, and the signals of each.
#include "shell/gtk/gtk_desktop_shell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/plugin_commands.h"
#include "shell/gtk/x11_geometry.h"
#include "support/log.h"

namespace quillory::shell::gtk {

// order_ holds the labels as the windows were created; create_window and close_window keep it in
// step with windows_.
std::vector<std::string> GtkDesktopShell::window_labels() const { return order_; }

// Builds the GTK window and its entry, and registers the entry before anything realizes or shows
// the window. A label in use fails before any widget is made. A visible window gets its web view
// at once, a hidden one not until show_window.
Status GtkDesktopShell::create_window(const WindowConfig& config) {
  if (find(config.label)) return fail(fmt::format("a window labelled {} already exists", config.label));
  auto entry = std::make_unique<WindowEntry>();
  entry->config = config;
  // One bound is enough to set a minimum; the other stays at 0, which apply_geometry raises to 1.
  // A min_width of 320 with a min_height of 0 gives a hint of 320 x 1.
  if (config.min_width > 0 || config.min_height > 0)
    entry->min_size = LogicalSize{config.min_width, config.min_height};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be set before the window is realized, since an X window keeps the one it
    // was created with. A screen without an RGBA visual leaves the default. App-paintable keeps
    // GTK from filling the window with the theme's background.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), entry->box);
  gtk_widget_show_all(entry->box);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), this);

  // The reference stays good after the move: the map takes over the pointer, while the entry
  // itself stays where it is. It must be in windows_ by now because realizing the window below
  // runs on_realize, which looks it up.
  WindowEntry& e = *entry;
  windows_.emplace(config.label, std::move(entry));
  order_.push_back(config.label);
  // Every window stays resizable for GTK; a window the user may not resize gets equal minimum
  // and maximum size hints instead, so that code can still size it exactly.
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // The menu bar first: the size asked for is the whole window's, bar included.
  if (config.label == kMainLabel && menubar_) {
    gtk_box_pack_start(GTK_BOX(e.box), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  }
  // Comes before the window is shown or realized, so that it starts out at the right size.
  apply_size(e, config.width, config.height);
  apply_geometry(e);

  if (config.visible) {
    create_view(e);
    gtk_widget_show(window);
  } else {
    // Realizing creates the X window without mapping it. That runs on_realize and gives later
    // calls a GdkWindow to work on, while no page is loaded yet.
    gtk_widget_realize(window);
  }
  return {};
}

// Rounds to whole units and raises the result to 1 and to the minimum size. With a minimum of 320
// x 200, a request for 300.4 x 240.6 becomes 320 x 241. Both numbers must be finite, as lround has
// no defined result otherwise; set_size checks this for its callers.
void GtkDesktopShell::apply_size(WindowEntry& e, double width, double height) {
  int w = std::max(1, static_cast<int>(std::lround(width)));
  int h = std::max(1, static_cast<int>(std::lround(height)));
  if (e.min_size) {
    w = std::max(w, static_cast<int>(std::lround(e.min_size->width)));
    h = std::max(h, static_cast<int>(std::lround(e.min_size->height)));
  }
  e.config.width = w;
  e.config.height = h;
  // The window takes the size later, when the window manager answers. Until on_configure clears
  // this, current_size reports the size asked for instead of the old one.
  e.requested_size = std::pair{w, h};
  if (e.view) gtk_widget_set_size_request(GTK_WIDGET(e.view), 1, 1);
  // The hints go before the resize. A window of fixed size still has its old size as minimum and
  // maximum, and GTK would hold the new request to that.
  apply_geometry(e);
  // The default size counts only until the window is first shown; the resize request is what
  // changes one already on screen.
  gtk_window_set_default_size(GTK_WINDOW(e.window), w, h);
  gtk_window_resize(GTK_WINDOW(e.window), w, h);
}

void GtkDesktopShell::apply_geometry(WindowEntry& e) {
  GdkGeometry geometry{};
  int flags = GDK_HINT_MIN_SIZE;
  if (e.config.resizable) {
    geometry.min_width = e.min_size ? std::max(1, static_cast<int>(std::lround(e.min_size->width))) : 1;
    geometry.min_height = e.min_size ? std::max(1, static_cast<int>(std::lround(e.min_size->height))) : 1;
  } else {
    geometry.min_width = geometry.max_width = std::max(1, static_cast<int>(e.config.width));
    geometry.min_height = geometry.max_height = std::max(1, static_cast<int>(e.config.height));
    // GTK reads only the fields named in the flags, so without this bit the maximum set above
    // would be ignored.
    flags |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &geometry, static_cast<GdkWindowHints>(flags));
}

void GtkDesktopShell::apply_input_shape(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  // Before it is realized the window has no X window to shape. The wish stays in ignore_cursor,
  // and on_realize calls this again.
  if (!gdk) return;
  if (e.ignore_cursor) {
    // An empty region and a null one mean opposite things. With the empty region no point of the
    // window takes input and clicks reach what lies beneath; null removes the shape, so the whole
    // window takes input again.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

// Declares e in the calling method and returns from that method when the label is unknown, so the
// lines after it can use e without a check.
#define QY_ENTRY(label)          \
  WindowEntry* e = find(label); \
  if (!e) return fail(window_not_found_text(label))

// A size still on its way wins over what GTK reports. Otherwise two changes in quick succession
// would build the second on the size before the first.
std::pair<int, int> GtkDesktopShell::current_size(const WindowEntry& e) const {
  if (e.requested_size) return *e.requested_size;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
  return {w, h};
}

// Must run while the window is still mapped, because the frame is gone once it is hidden; for an
// unmapped window it keeps what was stored before.
void GtkDesktopShell::remember_place(WindowEntry& e) {
  GdkWindow* gdk = gtk_widget_get_mapped(e.window) ? gtk_widget_get_window(e.window) : nullptr;
  if (!gdk) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int ox = 0, oy = 0, w = 0, h = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
  // Left and top are the offsets of the content inside the frame, width and height what the frame
  // adds on both sides together. A frame at 100,80 of 804 x 630 around content at 102,108 of 800 x
  // 600 gives 2, 28, 4 and 30.
  e.frame_insets = {ox - frame.x, oy - frame.y, std::max(0, frame.width - w), std::max(0, frame.height - h)};
  // The frame's corner, not the content's, as that is the point gtk_window_move places. Storing
  // the content's origin would shift the window by its title bar at each hide and show.
  e.pending_position = std::pair{frame.x, frame.y};
}

// Makes the view on the first show, then restores the place kept while the window was hidden, if
// there is one. A window already on screen is not moved.
Status GtkDesktopShell::show_window(std::string_view label) {
  QY_ENTRY(label);
  if (!e->view) create_view(*e);
  if (e->minimized) gtk_window_deiconify(GTK_WINDOW(e->window));
  // Read before the show, which changes the answer; both moves depend on it.
  bool was_mapped = gtk_widget_get_mapped(e->window);
  if (!was_mapped && e->pending_position)
    gtk_window_move(GTK_WINDOW(e->window), e->pending_position->first, e->pending_position->second);
  gtk_widget_show(e->window);
  // Asked a second time because many window managers choose the place of a newly mapped window
  // themselves and ignore the position requested before.
  if (!was_mapped && e->pending_position)
    gtk_window_move(GTK_WINDOW(e->window), e->pending_position->first, e->pending_position->second);
  // From here on the real window tells its place; a value left behind would pull it back at a
  // later show.
  e->pending_position.reset();
  return {};
}

Status GtkDesktopShell::hide_window(std::string_view label) {
  QY_ENTRY(label);
  // The place has to be read before the hide, for show_window and window_state to use. The hide
  // then also waits a short while for the frame to leave the screen.
  remember_place(*e);
  x11::hide_and_wait_unmapped(e->window);
  return {};
}

Status GtkDesktopShell::focus_window(std::string_view label) {
  QY_ENTRY(label);
  // Presenting a hidden window would show it, bypassing show_window and perhaps without a view. It
  // is left alone, and the call still succeeds.
  if (!gtk_widget_get_visible(e->window)) return {};
  gtk_window_present_with_time(GTK_WINDOW(e->window), GDK_CURRENT_TIME);
  // The grab directs keys to the page inside the window; the call after it asks the X server to
  // focus the window itself.
  if (e->view) gtk_widget_grab_focus(GTK_WIDGET(e->view));
  if (GdkWindow* gdk = gtk_widget_get_window(e->window)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  return {};
}

// The main window is never destroyed: the rescue of a second launch and the tray bring it back.
// With a tray icon on screen it is hidden there; without one nothing could bring it back or end
// the process (which keeps the global shortcuts), so closing it ends the application.
void GtkDesktopShell::close_main() {
  // Having an icon object is not enough: it may exist while no tray has taken it in, and hiding
  // would then leave the user nothing to click.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool in_tray = tray_icon_ && gtk_status_icon_is_embedded(tray_icon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (in_tray) {
    (void)hide_window(kMainLabel);
  } else {
    log_info("shell", "the main window was closed and no tray holds the application: quitting");
    exit(0);
  }
}

// Removes and destroys any window but main, which close_main handles.
Status GtkDesktopShell::close_window(std::string_view label) {
  QY_ENTRY(label);
  if (label == kMainLabel) {
    close_main();
    return {};
  }
  // The pointer and the label are copied because erasing the entry frees it, and label may be a
  // view of the string inside.
  GtkWidget* window = e->window;
  std::string key(label);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  if (menubar_ && gtk_widget_get_parent(menubar_) == e->box)
    gtk_container_remove(GTK_CONTAINER(e->box), menubar_);
  // The entry goes before the widget, so that a signal sent while the window is torn down finds no
  // entry and its handler does nothing.
  windows_.erase(windows_.find(key));
  gtk_widget_destroy(window);
  // Like closing the last window of any application: the process ends.
  if (windows_.empty()) exit(0);
  return {};
}

Status GtkDesktopShell::minimize_window(std::string_view label) {
  QY_ENTRY(label);
  gtk_window_iconify(GTK_WINDOW(e->window));
  return {};
}

Status GtkDesktopShell::toggle_maximize(std::string_view label) {
  QY_ENTRY(label);
  // Asks GTK for the state it knows now. The request itself takes effect later, when the window
  // manager has answered.
  if (gtk_window_is_maximized(GTK_WINDOW(e->window))) gtk_window_unmaximize(GTK_WINDOW(e->window));
  else gtk_window_maximize(GTK_WINDOW(e->window));
  return {};
}

Status GtkDesktopShell::set_size(std::string_view label, LogicalSize size) {
  QY_ENTRY(label);
  // Zero and negative sizes pass this check; apply_size raises them to the smallest allowed.
  if (!std::isfinite(size.width) || !std::isfinite(size.height))
    return fail("window sizes must be finite numbers");
  apply_size(*e, size.width, size.height);
  return {};
}

// No size removes the minimum. The new limit is set first, then a window below it is enlarged
// explicitly, each side on its own: 300 x 500 with a minimum of 400 x 200 becomes 400 x 500.
Status GtkDesktopShell::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
  QY_ENTRY(label);
  e->min_size = size;
  apply_geometry(*e);
  auto [w, h] = current_size(*e);
  if (size && (w < size->width || h < size->height))
    apply_size(*e, std::max<double>(w, size->width), std::max<double>(h, size->height));
  return {};
}

Status GtkDesktopShell::set_position(std::string_view label, LogicalPosition position) {
  QY_ENTRY(label);
  if (!std::isfinite(position.x) || !std::isfinite(position.y))
    return fail("window positions must be finite numbers");
  int x = static_cast<int>(std::lround(position.x)), y = static_cast<int>(std::lround(position.y));
  gtk_window_move(GTK_WINDOW(e->window), x, y);
  // A hidden window keeps the place for show_window, which asks for it again around the show. A
  // mapped one has been moved already, and storing it would only leave a stale value.
  if (!gtk_widget_get_mapped(e->window)) e->pending_position = std::pair{x, y};
  return {};
}

Status GtkDesktopShell::set_resizable(std::string_view label, bool resizable) {
  QY_ENTRY(label);
  // Unchanged, nothing is asked of the window: a resize request would repeat the size it has
  // now, undoing a size asked for just before that the window has not taken yet.
  if (e->config.resizable == resizable) return {};
  // The size is read from the window because config keeps the last one set by code, not what the
  // user dragged. A window made at 800 x 600 and pulled to 1000 x 700 is then fixed at 1000 x 700.
  auto [w, h] = current_size(*e);
  e->config.resizable = resizable;
  apply_size(*e, w, h);
  return {};
}

Status GtkDesktopShell::set_always_on_top(std::string_view label, bool on_top) {
  QY_ENTRY(label);
  gtk_window_set_keep_above(GTK_WINDOW(e->window), on_top);
  e->config.always_on_top = on_top;
  return {};
}

Status GtkDesktopShell::set_skip_taskbar(std::string_view label, bool skip) {
  QY_ENTRY(label);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(e->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(e->window), skip);
  e->config.skip_taskbar = skip;
  return {};
}

Status GtkDesktopShell::set_decorations(std::string_view label, bool decorations) {
  QY_ENTRY(label);
  gtk_window_set_decorated(GTK_WINDOW(e->window), decorations);
  e->config.decorations = decorations;
  return {};
}

Status GtkDesktopShell::set_shadow(std::string_view label, bool shadow) {
  // X11 window managers draw (or not) their own shadows around server-side frames.
  QY_ENTRY(label);
  e->config.shadow = shadow;
  return {};
}

// Changes only the page's background; the window's visual was settled in create_window. Without a
// view the choice waits in config, where create_view reads it.
Status GtkDesktopShell::set_transparent(std::string_view label, bool transparent) {
  QY_ENTRY(label);
  GdkRGBA color = transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  if (e->view) webkit_web_view_set_background_color(e->view, &color);
  e->config.transparent = transparent;
  return {};
}

Status GtkDesktopShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  QY_ENTRY(label);
  // Stored first, as apply_input_shape works from this field and so does on_realize later.
  e->ignore_cursor = ignore;
  apply_input_shape(*e);
  return {};
}

Status GtkDesktopShell::start_dragging(std::string_view label) {
  QY_ENTRY(label);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Hands the move to the window manager as if button 1 had been pressed at the pointer's place,
  // in root coordinates. It then follows the pointer until the button is released.
  gtk_window_begin_move_drag(GTK_WINDOW(e->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

#undef QY_ENTRY

// Reports sizes and positions in physical pixels: GTK's units times the scale, with fractions cut
// off. A mapped window is measured with its frame, a hidden one with a known place is worked out
// from stored values, and any other keeps the plain GTK values filled in first.
Result<WindowState> GtkDesktopShell::window_state(std::string_view label) const {
  const WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  GtkWindow* w = GTK_WINDOW(e->window);
  double s = scale(*e);
  WindowState st;
  st.label = e->config.label;
  st.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  st.scale_factor = s;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  st.inner_size = {static_cast<int64_t>(width * s), static_cast<int64_t>(height * s)};
  st.outer_size = st.inner_size;
  gtk_window_get_position(w, &x, &y);
  st.outer_position = {static_cast<int64_t>(x * s), static_cast<int64_t>(y * s)};
  st.inner_position = st.outer_position;
  // A hidden window has no frame: it reports the place it will be shown at (where it was asked
  // to go, else where it was when hidden) with the frame it had. GTK itself would tell a place
  // it forgot at the hide.
  GdkWindow* mapped = gtk_widget_get_mapped(e->window) ? gtk_widget_get_window(e->window) : nullptr;
  // With a stored place of 100,80, insets of 2, 28, 4 and 30, content of 800 x 600 and scale 2,
  // the outer position is 200,160, the inner one 204,216 and the outer size 1608 x 1260.
  if (!mapped && e->pending_position) {
    const auto& [px, py] = *e->pending_position;
    const auto& in = e->frame_insets;
    st.outer_position = {static_cast<int64_t>(px * s), static_cast<int64_t>(py * s)};
    st.inner_position = {static_cast<int64_t>((px + in.left) * s), static_cast<int64_t>((py + in.top) * s)};
    st.outer_size = {static_cast<int64_t>((width + in.width) * s), static_cast<int64_t>((height + in.height) * s)};
  }
  // The frame extents include the title bar and borders, while the origin is the corner of the
  // content. The difference between the two positions is the frame's left and top.
  if (GdkWindow* gdk = mapped) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    st.outer_size = {static_cast<int64_t>(frame.width * s), static_cast<int64_t>(frame.height * s)};
    st.outer_position = {static_cast<int64_t>(frame.x * s), static_cast<int64_t>(frame.y * s)};
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    st.inner_position = {static_cast<int64_t>(ox * s), static_cast<int64_t>(oy * s)};
  }
  // This is the widget's own flag, which a minimized window keeps, so minimized has to be looked
  // at as well.
  st.visible = gtk_widget_get_visible(e->window);
  st.focused = gtk_window_is_active(w);
  st.resizable = e->config.resizable;
  st.decorated = gtk_window_get_decorated(w);
  st.always_on_top = e->config.always_on_top;
  st.maximized = gtk_window_is_maximized(w);
  st.minimized = e->minimized;
  st.fullscreen = e->fullscreen;
  // False only for a window that is neither on screen nor has a stored place; current_monitor then
  // gives no monitor.
  st.placed = mapped != nullptr || e->pending_position.has_value();
  return st;
}

Result<PhysicalPosition> GtkDesktopShell::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK gives the position in logical units, so it is multiplied by the scale of the monitor under
  // the pointer: 640,360 at scale 2 becomes 1280,720. Where no monitor is found the scale counts
  // as 1.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{static_cast<int64_t>(x) * s, static_cast<int64_t>(y) * s};
}

Status GtkDesktopShell::set_physical_position(std::string_view label, PhysicalPosition position) {
  WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  double s = scale(*e);
  // The way back from physical pixels to GTK's units, rounded: 1281 at scale 2 is 640.5 and
  // becomes 641. As in set_position, the place is also stored while the window is hidden.
  int x = static_cast<int>(std::lround(position.x / s)), y = static_cast<int>(std::lround(position.y / s));
  gtk_window_move(GTK_WINDOW(e->window), x, y);
  if (!gtk_widget_get_mapped(e->window)) e->pending_position = std::pair{x, y};
  return {};
}

bool GtkDesktopShell::screen_composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

// Replaces the picture under the page. The old surface is released in every case, so no image, an
// empty one or one whose data does not hold exactly four bytes per pixel simply clears the
// backdrop and still succeeds.
Status GtkDesktopShell::set_window_backdrop(std::string_view label, std::optional<RgbaImage> image) {
  WindowEntry* e = find(label);
  if (!e) return fail(window_not_found_text(label));
  if (e->backdrop) cairo_surface_destroy(e->backdrop);
  e->backdrop = nullptr;
  if (image && image->width > 0 && image->height > 0 &&
      image->pixels.size() == static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width, image->height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo chooses the row length, which may exceed four bytes times the width, so rows are found
    // by stride in the surface and by width in the source.
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image->height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
      const uint8_t* from = &image->pixels[static_cast<size_t>(y) * image->width * 4];
      // Packs the bytes R, G, B, A into one word with red highest and drops the alpha: 10 20 30 FF
      // in hex becomes 0x00102030. Written as a whole word, it suits cairo's format on either byte
      // order.
      for (int x = 0; x < image->width; ++x, from += 4)
        row[x] = (uint32_t{from[0]} << 16) | (uint32_t{from[1]} << 8) | from[2];
    }
    // Cairo has to be told that the pixels were changed behind its back, just as the flush had to
    // come before the first write.
    cairo_surface_mark_dirty(surface);
    e->backdrop = surface;
  }
  gtk_widget_queue_draw(e->window);
  return {};
}

Result<std::vector<MonitorInfo>> GtkDesktopShell::available_monitors() const {
  GdkScreen* screen = gdk_screen_get_default();
  // One factor, taken from the root window, serves all monitors; without a screen it is 1.
  double s = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return x11::monitors(gdk_display_get_default(), s);
}

Result<std::optional<MonitorInfo>> GtkDesktopShell::current_monitor(std::string_view label) const {
  QY_TRY(state, window_state(label));
  // A window never shown nor placed has no place yet: the window manager chooses one.
  if (!state.placed) return std::optional<MonitorInfo>{};
  QY_TRY(all, available_monitors());
  // Both the window's outer rectangle and the monitor list are in physical pixels, so they can be
  // compared directly.
  return x11::monitor_for(all, state.outer_position.x, state.outer_position.y,
                          state.outer_size.width, state.outer_size.height);
}

// Falls back from the named window to main, and to null when neither is visible, since a window
// tied to a hidden parent might not appear.
GtkWindow* GtkDesktopShell::parent_for(std::string_view label) {
  WindowEntry* e = find(label);
  if (e && gtk_widget_get_visible(e->window)) return GTK_WINDOW(e->window);
  WindowEntry* main = find(kMainLabel);
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

// Can still be null when no window is active and main does not exist.
WindowEntry* GtkDesktopShell::active_window() {
  for (auto& [label, entry] : windows_)
    if (gtk_window_is_active(GTK_WINDOW(entry->window))) return entry.get();
  return find(kMainLabel);
}

// ---- window signals --------------------------------------------------------------------------

gboolean GtkDesktopShell::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) {
    // A copy, because close_window frees the entry the label lives in.
    std::string label = e->config.label;
    if (label == kMainLabel) shell->close_main();
    else (void)shell->close_window(label);
  }
  // TRUE keeps GTK from destroying the window itself after the handler, which would leave main's
  // entry pointing at a dead widget.
  return TRUE;
}

// Serves both focus signals; the event tells which one it was. FALSE lets GTK do its own focus
// handling afterwards.
gboolean GtkDesktopShell::on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget))
    shell->deliver(*e, kFocusEvent, Json(event->in != 0));
  return FALSE;
}

// Arrives for moves and resizes alike, so each part is compared with the last one reported and the
// page hears only about what changed.
gboolean GtkDesktopShell::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e) return FALSE;
  double s = shell->scale(*e);
  PhysicalPosition pos{static_cast<int64_t>(event->x * s), static_cast<int64_t>(event->y * s)};
  PhysicalSize size{static_cast<int64_t>(event->width * s), static_cast<int64_t>(event->height * s)};
  if (pos.x != e->last_position.x || pos.y != e->last_position.y) {
    e->last_position = pos;
    shell->deliver(*e, kMovedEvent, Json{{"x", pos.x}, {"y", pos.y}});
  }
  // The window took a size (the asked one, one the window manager chose, or the user's).
  bool resized = size.width != e->last_size.width || size.height != e->last_size.height;
  // The second test covers a request for the size the window already has: nothing changes, yet the
  // request is fulfilled. A mere move while another size is still awaited leaves the request
  // standing.
  if (resized || (e->requested_size && e->requested_size->first == event->width &&
                  e->requested_size->second == event->height))
    e->requested_size.reset();
  if (resized) {
    e->last_size = size;
    shell->deliver(*e, kResizedEvent, Json{{"width", size.width}, {"height", size.height}});
  }
  return FALSE;
}

gboolean GtkDesktopShell::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  // Runs before the window draws its page, which then lies over the picture.
  auto* shell = static_cast<GtkDesktopShell*>(self);
  WindowEntry* e = shell->find_by_widget(widget);
  if (!e || !e->backdrop) return FALSE;
  double s = shell->scale(*e);
  cairo_save(cr);
  // GTK's drawing context counts in logical units. Scaling by 1/s maps one picture pixel to one
  // screen pixel; at scale 2 a picture 1600 wide covers a window 800 wide.
  cairo_scale(cr, 1 / s, 1 / s);
  cairo_set_source_surface(cr, e->backdrop, 0, 0);
  // SOURCE replaces what is there instead of blending with it. The restore below undoes the
  // operator and the scale, which would otherwise affect the page drawn next with the same
  // context.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean GtkDesktopShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) {
    // The event carries the complete new state, not just the changed bits, so each flag can be
    // overwritten.
    e->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    e->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    e->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  return FALSE;
}

// Applies the click-through setting to the new X window, as it may have been chosen when there was
// none, and a window realized again starts without a shape.
void GtkDesktopShell::on_realize(GtkWidget* widget, gpointer self) {
  auto* shell = static_cast<GtkDesktopShell*>(self);
  if (WindowEntry* e = shell->find_by_widget(widget)) shell->apply_input_shape(*e);
}

}  // namespace quillory::shell::gtk
