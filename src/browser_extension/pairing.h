#pragma once
// The pairing configuration ("browser-extension.json": the token every credential derives from,
// the paired extensions and the set-up prompt flag), the per-browser pairing windows, and the
// pairing credential.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "browser_extension/bridge_state.h"
#include "support/result.h"

namespace quillory::browser_extension {

inline constexpr const char* kPairingFileName = "browser-extension.json";
inline constexpr uint64_t kPairingWindowSecs = 600;

// $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>; an error without a home folder.
Result<std::filesystem::path> app_config_dir();

// The read rules: the token is required, the other two members may be absent, unknown members are
// skipped, a member given twice is an error.
Result<PairingConfig> parse_pairing_config(std::string_view text);
// Two-space pretty form, members in fixed order, no newline at the end.
std::string serialize_pairing_config(const PairingConfig& config);
// Temporary sibling (mode 0600), fsync, rename over the target, folder fsync.
Status save_pairing_config(const std::filesystem::path& path, const PairingConfig& config);

// 64 lower-case hexadecimal digits from 32 bytes of the system's secure random source.
Result<std::string> new_pairing_token();
// Exactly 64 hexadecimal digits: anything else could never make a valid credential.
bool is_valid_pairing_token(std::string_view token);

struct LoadedPairingConfig {
  PairingConfig config;
  // Set when a malformed file was moved aside and a new one made.
  std::optional<std::string> notice;
};
// Reads `path`, or makes and saves a new configuration when the file is missing, is not a
// regular file, holds an unusable token, or cannot be parsed (then it is first renamed to
// "<name>.bak"). Fails only when the file cannot be read or a new one cannot be written.
Result<LoadedPairingConfig> load_or_create_pairing_config(const std::filesystem::path& path);

// Opens (or replaces) the browser's pairing window for 600 s with the state the status shows.
void open_pairing_window(BrowserExtensionManagerState& state, BrowserKind browser,
                         ConnectionState window_state, std::string message);
// Pairing is admitted while the browser's window is open, in a waiting state, and either no
// extension has paired in it yet or `extension_id` is the one that did.
bool is_pairing_window_open(BrowserExtensionManagerState& state, BrowserKind browser,
                            std::string_view extension_id);

// Hexadecimal to bytes; "Odd number of digits" or "Invalid character {c:?} at position {i}".
Result<std::string> hex_decode(std::string_view hex);
// HMAC-SHA256 keyed with the decoded token over the credential message, as 64 lower-case digits.
Result<std::string> compute_pairing_credential(std::string_view token, BrowserKind browser,
                                               std::string_view extension_id);
// The credential check: 32 decoded bytes equal to the computed value, compared in constant time.
bool credential_matches(std::string_view token, BrowserKind browser, std::string_view extension_id,
                        std::string_view credential);
std::string paired_extension_key(BrowserKind browser, std::string_view extension_id);

}  // namespace quillory::browser_extension
