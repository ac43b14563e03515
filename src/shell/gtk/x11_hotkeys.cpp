/*
 * Turns accelerator strings into key grabs on the X root window and calls the bound function when
 * a grabbed key goes down. Binding resolves the string to key codes and real modifier bits, grabs
 * each under every lock state, and stores the result by its accelerator string. Key events then
 * come back through the GDK root filter to the matcher, which compares them with the stored grabs.
 * Grabbing and ungrabbing run inside GDK error traps, because X reports their failures
 * asynchronously.
 */
#include "shell/gtk/x11_hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's Status macro would clash with the project's Status type.
#undef Status

#include <algorithm>

#include <fmt/format.h>

#include "shell/shortcuts.h"

namespace quillory::shell::x11 {

namespace {

// GDK's modifier type also has bits for virtual modifiers, which an X grab does not accept; this
// mask keeps the eight real ones.
constexpr uint32_t kRealModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask |
                                    Mod4Mask | Mod5Mask;

GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type == KeyPress || ev->type == KeyRelease)
    static_cast<Hotkeys*>(self)->on_key(ev->type == KeyPress, ev->xkey.keycode, ev->xkey.state);
  // The event is passed on even when a hot key took it, so other GDK handling of the root window
  // still sees it.
  return GDK_FILTER_CONTINUE;
}

}  // namespace

Hotkeys::Hotkeys(GdkDisplay* display) : display_(display) {
  gdk_window_add_filter(gdk_get_default_root_window(), root_filter, this);
}

// The filter holds a raw pointer to this object, so it has to go before the object does.
Hotkeys::~Hotkeys() {
  gdk_window_remove_filter(gdk_get_default_root_window(), root_filter, this);
  for (auto& [keys, binding] : bindings_) ungrab(binding.grabs);
}

// Num Lock and Scroll Lock have no fixed modifier bit, so the server's mapping is asked; a lock
// that no key carries adds nothing.
uint32_t Hotkeys::lock_mask() const {
  Display* dpy = GDK_DISPLAY_XDISPLAY(display_);
  return LockMask | XkbKeysymToModifiers(dpy, XK_Num_Lock) | XkbKeysymToModifiers(dpy, XK_Scroll_Lock);
}

void Hotkeys::ungrab(const std::vector<Grab>& grabs) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(display_);
  Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(display_);
  for (const auto& g : grabs)
    for (uint32_t mods : lock_variants(g.mods, lock_mask())) XUngrabKey(dpy, static_cast<int>(g.keycode), mods, root);
  gdk_x11_display_error_trap_pop_ignored(display_);
}

Status Hotkeys::bind(const std::string& keys, std::function<void()> pressed) {
  guint keyval = 0;
  GdkModifierType gdk_mods{};
  gtk_accelerator_parse(keys.c_str(), &keyval, &gdk_mods);
  if (keyval == 0) return fail(fmt::format("invalid shortcut: {}", keys));
  GdkKeymap* keymap = gdk_keymap_get_for_display(display_);
  // Super, Hyper and Meta are virtual: the keymap tells which real modifier carries them.
  gdk_keymap_map_virtual_modifiers(keymap, &gdk_mods);
  // "<Control><Shift>k" gives ControlMask | ShiftMask, 4 | 1 = 5.
  uint32_t mods = static_cast<uint32_t>(gdk_mods) & kRealModifiers;

  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  std::vector<Grab> grabs;
  if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &count)) {
    for (gint i = 0; i < count; ++i) {
      // Only the first keyboard layout counts.
      if (entries[i].group != 0) continue;
      // A symbol on the shifted level of its key (as "plus" over "=") needs Shift held.
      uint32_t m = mods | (entries[i].level == 1 ? ShiftMask : 0);
      Grab g{entries[i].keycode, m};
      // With Shift already asked for, both levels of one key give the same grab; it is kept once.
      if (std::none_of(grabs.begin(), grabs.end(),
                       [&](const Grab& o) { return o.keycode == g.keycode && o.mods == g.mods; }))
        grabs.push_back(g);
    }
    g_free(entries);
  }
  if (grabs.empty()) return fail(fmt::format("shortcut {} could not be registered: no key makes it", keys));

  Display* dpy = GDK_DISPLAY_XDISPLAY(display_);
  Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(display_);
  for (const auto& g : grabs)
    for (uint32_t m : lock_variants(g.mods, lock_mask()))
      XGrabKey(dpy, static_cast<int>(g.keycode), m, root, False, GrabModeAsync, GrabModeAsync);
  // Makes the server answer the grabs while the trap is still in place.
  XSync(dpy, False);
  // Another client holding one of the grabs answers BadAccess.
  if (gdk_x11_display_error_trap_pop(display_) != 0) {
    // Some of the grabs may have succeeded; all are released, so a failed bind leaves none of them
    // behind.
    ungrab(grabs);
    return fail(fmt::format("shortcut {} could not be registered: the key is taken", keys));
  }
  bindings_[keys] = Binding{std::move(grabs), std::move(pressed)};
  return {};
}

void Hotkeys::unbind(const std::string& keys) {
  auto it = bindings_.find(keys);
  if (it == bindings_.end()) return;
  ungrab(it->second.grabs);
  bindings_.erase(it);
}

void Hotkeys::on_key(bool press, uint32_t keycode, uint32_t state) {
  if (!press) {
    held_.erase(keycode);
    return;
  }
  // A key held down repeats its press; only the first one counts.
  if (!held_.insert(keycode).second) return;
  uint32_t locks = lock_mask();
  // The first match ends the search: one press makes one call, and the loop must not go on after
  // it, since the callback can change bindings_ under the iterator.
  for (const auto& [keys, binding] : bindings_) {
    for (const auto& g : binding.grabs) {
      if (g.keycode != keycode || !hotkey_state_matches(g.mods, state, locks)) continue;
      auto pressed = binding.pressed;  // the call may unbind it
      if (pressed) pressed();
      return;
    }
  }
}

}  // namespace quillory::shell::x11
