#pragma once
// The extension's presence per browser, browser detection, and the status snapshot the settings
// panel shows.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser_extension/bridge_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::browser_extension {

inline constexpr const char* kStatusChangedEvent = "browser-extension-status-changed";
inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr const char* kDesktopVersion = "7.0.0";
inline constexpr uint64_t kDisconnectAfterSecs = 96;
// The settings file that replaces the searched browser paths (per browser, a list of paths).
inline constexpr const char* kBrowserPathsFile = "browser_paths.json";

// Replaces the browser's presence record, ends its pairing window and tells every window.
void record_extension_seen(BrowserExtensionManagerState& state, shell::Shell* shell, BrowserKind browser,
                           const std::string& extension_id, const std::string& extension_version,
                           bool outdated);

struct BrowserDetection {
  BrowserKind browser = BrowserKind::Chrome;
  bool installed = false;
  std::optional<std::string> executable_path;
  std::optional<std::string> version;
};
Json detection_json(const BrowserDetection& detection);

// The paths searched for a browser, in order: the browser's list in `kBrowserPathsFile` of the
// configuration folder when it has one, else the usual Debian places (Chromium counts as Chrome).
std::vector<std::filesystem::path> find_browser_app(BrowserKind browser);
std::vector<std::filesystem::path> default_browser_paths(BrowserKind browser);
// The first candidate that is a regular file (duplicates, compared without letter case, dropped),
// and the version its "--version" prints (bounded in time; none when unreadable).
BrowserDetection detect_browser(BrowserKind browser, const std::vector<std::filesystem::path>& candidates);
BrowserDetection detect_browser(BrowserKind browser);

// The first piece of the output (split at white space) that starts with a digit.
std::optional<std::string> version_from_output(std::string_view output);

// `BrowserExtensionStatus` from both detections (Chrome, then Edge) and the runtime.
Json build_extension_status(BrowserExtensionManagerState& state, const BrowserDetection& chrome,
                            const BrowserDetection& edge);
Json build_extension_status(BrowserExtensionManagerState& state);

}  // namespace quillory::browser_extension
