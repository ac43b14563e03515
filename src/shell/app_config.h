#pragma once
// The configuration compiled into the application: identity, origins, the window table and the
// default window icon.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quillory::shell {

inline constexpr std::string_view kProductName = "Quillory";
inline constexpr std::string_view kAppVersion = "7.0.0";

// The application's own pages are served on this scheme and origin.
inline constexpr std::string_view kAppScheme = "quillory";
inline constexpr std::string_view kAppOrigin = "quillory://localhost";
// Local files by path: kAssetOrigin + "/" + percent-encoded path.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// The policy every page of the application carries.
inline constexpr std::string_view kContentSecurityPolicy = "script-src 'self'; object-src 'none'";

// Labels of the configured windows.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kEdgeLabel = "edge";
inline constexpr std::string_view kSnipLabel = "snip";

// The windows created at start-up, in creation order.
const std::vector<WindowConfig>& window_table();
// The settings of a desktop note window built at run time under `label`.
WindowConfig note_window_config(std::string_view label);

// The address a window with `url` ("index.html", "note.html") loads.
std::string app_page_url(std::string_view url);
// True when `uri` belongs to the application's own origin.
bool is_app_origin_uri(std::string_view uri);

// The shell's platform configuration document as compiled into the application: a JSON text whose
// plugins.updater holds the update manifest endpoints, the minisign public key that update
// packages are verified against, and whether plain-HTTP update addresses are allowed. Build
// settings fill it (QUILLORY_UPDATE_ENDPOINTS, QUILLORY_UPDATE_PUBKEY, QUILLORY_UPDATE_ALLOW_HTTP);
// by default it names a placeholder host and no key.
inline constexpr std::string_view kPlatformConfigFileName = "quillory.linux.conf.json";
std::string_view platform_config_document();

// 32 x 32 RGBA; the tray icon and the windows' icon.
const RgbaImage& default_window_icon();

}  // namespace quillory::shell
