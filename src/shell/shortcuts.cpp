/*
 * Turns an accelerator text into a key-grab string and works out which modifier states belong to a
 * grabbed key. The text is cut at '+': the last piece goes through key_of(), those before it
 * through modifier_of(), and an empty answer from either becomes the "invalid shortcut" error. The
 * other two functions work on modifier bits and belong together: given the same `mods` and
 * `locks`, hotkey_state_matches() accepts the states that lock_variants() lists.
 */
#include "shell/shortcuts.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "support/text.h"

namespace quillory::shell {

namespace {

// Expects a lower-case token; empty for an unknown one. The result views a literal in the table,
// not the argument, so it outlives the temporary string the caller passes.
std::string_view modifier_of(std::string_view token) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"ctrl", "<Control>"},         {"control", "<Control>"},  {"commandorcontrol", "<Control>"},
      {"commandorctrl", "<Control>"}, {"cmdorctrl", "<Control>"}, {"cmdorcontrol", "<Control>"},
      {"primary", "<Control>"},      {"shift", "<Shift>"},      {"alt", "<Alt>"},
      {"option", "<Alt>"},           {"altgr", "<Mod5>"},       {"super", "<Super>"},
      {"meta", "<Super>"},           {"command", "<Super>"},    {"cmd", "<Super>"},
  };
  for (const auto& [name, mod] : table)
    if (name == token) return mod;
  return {};
}

// Tries code names, single characters, function keys and then the name table; an empty result
// means no known key.
std::string key_of(std::string_view original) {
  std::string token = to_lower_ascii(original);
  // "KeyA" and "Digit1" are the DOM's code names.
  if (token.size() == 4 && token.starts_with("key") && std::isalpha(static_cast<unsigned char>(token[3])))
    return token.substr(3);
  if (token.size() == 6 && token.starts_with("digit") && std::isdigit(static_cast<unsigned char>(token[5])))
    return token.substr(5);
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalnum(c)) return token;
    static const std::pair<char, std::string_view> punct[] = {
        {'+', "plus"},  {'-', "minus"},     {'=', "equal"},      {',', "comma"},
        {'.', "period"}, {'/', "slash"},    {'\\', "backslash"}, {';', "semicolon"},
        {'\'', "apostrophe"}, {'`', "grave"}, {'[', "bracketleft"}, {']', "bracketright"},
    };
    for (const auto& [ch, name] : punct)
      if (ch == token[0]) return std::string(name);
    return {};
  }
  // "f12" gives n = 12 and so "F12"; "f0" and "f25" are out of range and find no name below. A
  // lone "f" was already returned as a letter.
  if (token.size() >= 2 && token[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (size_t i = 1; i < token.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(token[i]))) digits = false;
      else n = n * 10 + (token[i] - '0');
    }
    if (digits && n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"space", "space"},       {"enter", "Return"},        {"return", "Return"},
      {"tab", "Tab"},           {"escape", "Escape"},       {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},     {"del", "Delete"},
      {"insert", "Insert"},     {"home", "Home"},           {"end", "End"},
      {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},  {"up", "Up"},
      {"down", "Down"},         {"left", "Left"},           {"right", "Right"},
      {"arrowup", "Up"},        {"arrowdown", "Down"},      {"arrowleft", "Left"},
      {"arrowright", "Right"},  {"plus", "plus"},           {"minus", "minus"},
      {"equal", "equal"},       {"comma", "comma"},         {"period", "period"},
      {"slash", "slash"},       {"backslash", "backslash"}, {"semicolon", "semicolon"},
      {"quote", "apostrophe"},  {"backquote", "grave"},     {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"}, {"printscreen", "Print"}, {"print", "Print"},
      {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"},   {"scrolllock", "Scroll_Lock"},
      {"pause", "Pause"},
  };
  for (const auto& [name, key] : named)
    if (name == token) return std::string(key);
  return {};
}

}  // namespace

Result<std::string> accelerator_to_keybinder(std::string_view accelerator) {
  auto invalid = [&] { return fail(fmt::format("invalid shortcut: {}", accelerator)); };
  std::string_view text = trim(accelerator);
  if (text.empty()) return invalid();
  // Split on '+', but a trailing "+" (as in "Ctrl++") names the plus key.
  std::vector<std::string> tokens;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // For "Ctrl++" the first '+' ends "Ctrl"; the second finds `current` empty at the end of the
    // text and becomes the key. In "Ctrl+++" the second is not the last character, so the text is
    // refused.
    if (c == '+' && !current.empty()) {
      tokens.push_back(std::string(trim(current)));
      current.clear();
    } else if (c == '+' && i + 1 == text.size()) {
      current.assign(1, '+');
    } else if (c == '+') {
      return invalid();
    } else {
      current.push_back(c);
    }
  }
  if (trim(current).empty()) return invalid();
  tokens.push_back(std::string(current == "+" ? current : std::string(trim(current))));

  std::string modifiers;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string_view mod = modifier_of(to_lower_ascii(tokens[i]));
    if (mod.empty()) return invalid();
    // Aliases and repeats collapse: "Ctrl+Control+S" gives "<Control>s".
    if (modifiers.find(mod) == std::string::npos) modifiers += mod;
  }
  std::string key = key_of(tokens.back());
  if (key.empty()) return invalid();
  return modifiers + key;
}

std::vector<uint32_t> lock_variants(uint32_t mods, uint32_t locks) {
  // Bits already in `mods` are dropped, or the same mask would be listed twice.
  locks &= ~mods & 0xffu;
  std::vector<uint32_t> out;
  // Every subset of the lock bits, counted down through the bits of `locks` only.
  for (uint32_t subset = 0;;) {
    out.push_back(mods | subset);
    // The unsigned wrap-around carries across the gaps between lock bits: for locks = 0x12 the
    // subsets are 0, 0x02, 0x10, 0x12, then 0 again, which ends the loop. Without lock bits the
    // first step already gives 0.
    subset = (subset - locks) & locks;
    if (subset == 0) break;
  }
  return out;
}

bool hotkey_state_matches(uint32_t mods, uint32_t state, uint32_t locks) {
  uint32_t ignored = locks & ~mods;
  // With mods 0x04 and locks 0x12, state 0x16 matches and 0x05 does not. A lock bit that is part
  // of `mods` must still be set.
  return (state & 0xffu & ~ignored) == (mods & 0xffu);
}

}  // namespace quillory::shell
