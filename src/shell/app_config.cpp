/*
 * Builds the fixed window settings and draws the default icon in code, so neither needs a file at
 * run time. The window table and the icon are each built on first use and then shared by
 * reference, while note windows made later get a fresh copy of the settings that the table's own
 * notes use. Two small functions add the application's origin to page addresses and recognise it.
 */
#include "shell/app_config.h"

#include <algorithm>
#include <cmath>

namespace quillory::shell {

namespace {

WindowConfig make(std::string label, std::string url, std::string title, double w, double h,
                  double min_w, double min_h) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = std::move(title);
  c.width = w;
  c.height = h;
  c.min_width = min_w;
  c.min_height = min_h;
  return c;
}

WindowConfig note_config(std::string label) {
  WindowConfig c = make(std::move(label), "note.html", "Desktop Note", 360, 320, 48, 48);
  c.resizable = true;
  c.transparent = true;
  c.decorations = false;
  c.skip_taskbar = true;
  c.visible = false;
  c.shadow = true;
  return c;
}

std::vector<WindowConfig> build_table() {
  std::vector<WindowConfig> t;
  WindowConfig edge = make("edge", "index.html", "Quillory - Edge Trigger", 20, 800, 1, 1);
  edge.resizable = false;
  edge.transparent = true;
  edge.decorations = false;
  edge.skip_taskbar = true;
  edge.visible = false;
  edge.shadow = false;
  t.push_back(edge);

  WindowConfig main = make("main", "index.html", "Quillory", 960, 800, 880, 560);
  main.drag_drop_enabled = true;
  t.push_back(main);

  WindowConfig snip = make("snip", "index.html", "Screenshot Selection", 800, 600, 1, 1);
  snip.resizable = false;
  snip.transparent = true;
  snip.decorations = false;
  snip.always_on_top = true;
  snip.skip_taskbar = true;
  snip.visible = false;
  snip.shadow = false;
  t.push_back(snip);

  t.push_back(note_config("note_1"));
  t.push_back(note_config("note_2"));
  return t;
}

RgbaImage build_icon() {
  // A filled rounded square with a lighter ring: readable at tray sizes.
  RgbaImage img;
  img.width = img.height = 32;
  img.pixels.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distance to a central square reaching 10 from the middle, which rounds the corners. Pixel
      // (0, 16) has dx 5.5 and dy 0, so it is drawn; pixel (0, 0) has d about 7.8 and keeps the
      // zero bytes from resize.
      double dx = std::max(0.0, std::abs(x + 0.5 - 16) - 10), dy = std::max(0.0, std::abs(y + 0.5 - 16) - 10);
      double d = std::sqrt(dx * dx + dy * dy);
      double ring = std::hypot(x + 0.5 - 16, y + 0.5 - 16);
      uint8_t* p = &img.pixels[(y * 32 + x) * 4];
      if (d > 5.5) continue;  // transparent outside
      bool light = ring > 6.5 && ring < 9.5;
      p[0] = light ? 0xf5 : 0x10;
      p[1] = light ? 0xf5 : 0xb9;
      p[2] = light ? 0xf5 : 0x81;
      // Half alpha on the outermost band softens the edge: column 0 has d 5.5, column 1 has 4.5
      // and is opaque.
      p[3] = d > 4.5 ? 0x80 : 0xff;
    }
  }
  return img;
}

}  // namespace

const std::vector<WindowConfig>& window_table() {
  static const std::vector<WindowConfig> table = build_table();
  return table;
}

WindowConfig note_window_config(std::string_view label) { return note_config(std::string(label)); }

std::string app_page_url(std::string_view url) {
  std::string u(url);
  if (u.empty() || u.front() != '/') u.insert(u.begin(), '/');
  return std::string(kAppOrigin) + u;
}

bool is_app_origin_uri(std::string_view uri) {
  // The prefix alone is not enough: a host such as "localhost2" also starts with it, so the next
  // character must end the host. The comparison is case-sensitive.
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

const RgbaImage& default_window_icon() {
  static const RgbaImage icon = build_icon();
  return icon;
}

}  // namespace quillory::shell
