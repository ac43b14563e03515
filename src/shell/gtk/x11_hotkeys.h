#pragma once
// Global hot keys on X11: grabs on the root window by key code and modifier bits, and a GDK
// filter that turns the grabbed key presses into calls.
//
// A key is grabbed by code, not by the symbol it makes: with Shift held X reports "K" for the
// key of "k", so matching symbols would never see Ctrl+Shift+K. Each grab also covers every
// combination of Caps Lock, Num Lock and Scroll Lock.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/result.h"

typedef struct _GdkDisplay GdkDisplay;

namespace quillory::shell::x11 {

class Hotkeys {
 public:
  explicit Hotkeys(GdkDisplay* display);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // `keys` is the GTK accelerator form ("<Control><Shift>k"). Fails when it names no key of
  // this keyboard, or another client holds the grab.
  Status bind(const std::string& keys, std::function<void()> pressed);
  void unbind(const std::string& keys);
  bool bound(const std::string& keys) const { return bindings_.contains(keys); }

  // A key event on the root window (from the GDK filter): a press of a grabbed key calls it.
  void on_key(bool press, uint32_t keycode, uint32_t state);

 private:
  struct Grab {
    uint32_t keycode;
    uint32_t mods;  // real X modifier bits
  };
  struct Binding {
    std::vector<Grab> grabs;
    std::function<void()> pressed;
  };
  void ungrab(const std::vector<Grab>& grabs);
  uint32_t lock_mask() const;

  GdkDisplay* display_;
  std::map<std::string, Binding> bindings_;
  std::set<uint32_t> held_;  // key codes pressed and not yet released: repeats are not presses
};

}  // namespace quillory::shell::x11
