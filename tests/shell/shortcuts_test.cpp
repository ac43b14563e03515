/*
 * Checks the two pure steps behind global hotkeys: turning an accelerator string such as Ctrl+K
 * into a keybinder string, and working with X modifier masks. The mask tests cover both
 * directions: lock_variants spreads one set of modifiers over the lock keys, and
 * hotkey_state_matches takes an event's state back to those modifiers. Each test walks a table and
 * prints the failing row. No test opens a display; masks are plain integers.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/shortcuts.h"

namespace quillory::shell {
namespace {

TEST(AcceleratorToKeybinder, Table) {
  struct Case {
    const char* accelerator;
    const char* keys;  // nullptr: refused
  };
  // Names ignore case and spaces around them, and a repeated modifier appears once. A last plus
  // after a separator is the key itself, so "Ctrl++" gives plus, while "Ctrl+" has no key and is
  // refused.
  const Case cases[] = {
      {"CommandOrControl+Shift+S", "<Control><Shift>s"},
      {"CmdOrCtrl+Alt+N", "<Control><Alt>n"},
      {"Ctrl+K", "<Control>k"},
      {"control+k", "<Control>k"},
      {"Alt+Space", "<Alt>space"},
      {"Option+Enter", "<Alt>Return"},
      {"Super+F12", "<Super>F12"},
      {"F1", "F1"},
      {"Shift+ArrowUp", "<Shift>Up"},
      {"Ctrl+KeyA", "<Control>a"},
      {"Ctrl+Digit1", "<Control>1"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+Shift+Ctrl+X", "<Control><Shift>x"},
      {" Ctrl + X ", "<Control>x"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"Ctrl+Shift", nullptr},
      {"Hyper+X", nullptr},
      {"Ctrl+NoSuchKey", nullptr},
      {"Ctrl++X", nullptr},
      {"F25", nullptr},
      {"Ctrl+X+Y", nullptr},
  };
  for (const auto& c : cases) {
    auto r = accelerator_to_keybinder(c.accelerator);
    // A refused row must also echo the accelerator unchanged in its error text.
    if (c.keys) {
      ASSERT_TRUE(r) << c.accelerator << ": " << r.error().text();
      EXPECT_EQ(*r, c.keys) << c.accelerator;
    } else {
      ASSERT_FALSE(r) << c.accelerator << " gave " << *r;
      EXPECT_EQ(r.error().text(), std::string("invalid shortcut: ") + c.accelerator);
    }
  }
}

// X's modifier bits: Shift 1, Lock 2, Control 4, Mod1 (Alt) 8, Mod2 (Num Lock) 16, Mod4 64.
constexpr uint32_t kShift = 1, kLock = 2, kControl = 4, kAlt = 8, kNumLock = 16, kSuper = 64;

TEST(HotkeyGrabs, EveryCombinationOfTheLocks) {
  struct Case {
    uint32_t mods, locks;
    std::vector<uint32_t> want;
  };
  // Each lock bit outside the key's own modifiers doubles the list. The last row has three such
  // bits, 2, 16 and 128, so it wants 8 masks.
  const Case cases[] = {
      {kControl | kShift, 0, {kControl | kShift}},
      {kControl | kShift, kLock, {kControl | kShift, kControl | kShift | kLock}},
      {kAlt, kLock | kNumLock,
       {kAlt, kAlt | kLock, kAlt | kNumLock, kAlt | kLock | kNumLock}},
      // A lock that is also one of the key's own modifiers is not varied.
      {kShift | kLock, kLock | kNumLock, {kShift | kLock, kShift | kLock | kNumLock}},
      {0, kLock | kNumLock | 128, {0, kLock, kNumLock, kLock | kNumLock, 128, 128 | kLock, 128 | kNumLock,
                                    128 | kLock | kNumLock}},
  };
  for (const auto& c : cases) {
    auto got = lock_variants(c.mods, c.locks);
    // The order of the variants is free except that the bare modifiers come first, so the first
    // element stays out of the sort. For mods 8 and locks 18 the sorted list is 8, 10, 24, 26.
    std::sort(got.begin() + 1, got.end());
    auto want = c.want;
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.mods << " " << c.locks;
    EXPECT_EQ(lock_variants(c.mods, c.locks).front(), c.mods);
  }
}

TEST(HotkeyGrabs, AnEventMatchesItsModifiersWhateverLocksAreOn) {
  const uint32_t locks = kLock | kNumLock;
  struct Case {
    uint32_t mods, state;
    bool match;
  };
  // Lock bits and bits above the modifiers are ignored, but an extra real modifier is a mismatch:
  // Control alone (4) must not match a state of 5.
  const Case cases[] = {
      {kControl | kShift, kControl | kShift, true},  // Ctrl+Shift+K: X reports K, the key is the same
      {kControl | kShift, kControl | kShift | kLock, true},
      {kControl | kShift, kControl | kShift | kNumLock | kLock, true},
      {kControl | kShift, kControl, false},
      {kControl, kControl | kShift, false},
      {kAlt | kShift, kAlt | kShift | kNumLock, true},
      {kSuper, kSuper | kAlt, false},
      {0, kNumLock, true},
      {0, kShift, false},
      {kControl, kControl | (1u << 13), true},  // keyboard group bits are not modifiers
  };
  for (const auto& c : cases)
    EXPECT_EQ(hotkey_state_matches(c.mods, c.state, locks), c.match) << c.mods << " " << c.state;
}

}  // namespace
}  // namespace quillory::shell
