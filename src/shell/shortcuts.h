#pragma once
// Accelerator texts as the pages write them ("CommandOrControl+Shift+S", "Alt+Space") and the
// X11 key-grab form of the same key ("<Control><Shift>s").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::shell {

// "invalid shortcut: {}" for texts that name no single key with optional modifiers.
Result<std::string> accelerator_to_keybinder(std::string_view accelerator);

// A global key is grabbed by key code with its modifier bits (X's eight real modifiers). Lock
// modifiers (Caps Lock, Num Lock, Scroll Lock) change the state X reports without changing the
// key, so the grab is made once for every combination of them: `mods` with each subset of
// `locks`, `mods` itself first.
std::vector<uint32_t> lock_variants(uint32_t mods, uint32_t locks);
// Whether a key event's modifier `state` is the grabbed `mods`, whatever locks are on.
bool hotkey_state_matches(uint32_t mods, uint32_t state, uint32_t locks);

}  // namespace quillory::shell
