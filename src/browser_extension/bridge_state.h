#pragma once
// The one shared object of the browser-extension bridge. Four members, each behind its own lock;
// no operation holds two of them at once (order when several are needed: path, configuration,
// runtime). The bridge keeps its times in whole UNIX seconds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::browser_extension {

enum class BrowserKind { Chrome, Edge };
inline constexpr BrowserKind kBrowsers[] = {BrowserKind::Chrome, BrowserKind::Edge};

std::string_view browser_text(BrowserKind browser);
// "chrome" or "edge"; anything else fails as a value outside the enumeration.
Result<BrowserKind> browser_from_json(const Json& value);

enum class ConnectionState {
  NotDetected,
  BrowserNotInstalled,
  ExtensionNotInstalled,
  Installing,
  WaitingForBrowserConfirmation,
  WaitingForPairing,
  Connected,
  TemporarilyDisconnected,
  Outdated,
  Error,
};
std::string_view state_text(ConnectionState state);

struct PairedExtension {
  BrowserKind browser = BrowserKind::Chrome;
  std::string extension_id;
  uint64_t paired_at = 0;
};

struct PairingConfig {
  std::string extension_pairing_token;
  std::map<std::string, PairedExtension> paired_extensions;  // "{browser}:{id}", byte order
  bool setup_prompt_dismissed = false;
};

struct ExtensionPresence {
  std::string extension_id;
  std::string extension_version;
  uint64_t last_seen = 0;
  bool outdated = false;
};

struct PairingWindow {
  std::optional<std::string> message;
  uint64_t deadline = 0;
  ConnectionState state = ConnectionState::WaitingForPairing;
  // Set by the first successful pairing in this window: from then on only that extension may
  // pair again, so no other local program can take a credential with the same Origin text.
  std::optional<std::string> paired_extension_id;
};

struct ChunkUpload {
  std::string drag_id;
  std::vector<std::optional<std::string>> chunks;
  uint64_t total_bytes = 0;
  uint64_t created_at = 0;
};

// One web drag; also the payload of the drop-committed event to `main`.
struct WebDropCommitted {
  std::string drag_id;
  BrowserKind browser = BrowserKind::Chrome;
  std::string extension_id;
  std::string kind;
  std::optional<std::string> image_url;
  std::optional<std::string> data_url;
  std::optional<std::string> local_path;
  std::optional<std::string> page_url;
  std::optional<std::string> page_title;
  std::optional<std::string> image_title;
  std::optional<std::string> alt;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::string source_type;
};
// The 14 members in declaration order, nulls included.
Json web_drop_json(const WebDropCommitted& drop);

struct PendingWebDrag {
  WebDropCommitted drop;
  uint64_t started_at = 0;
};

struct BridgeRuntime {
  std::optional<std::filesystem::path> prepared_extension_path;
  std::optional<std::string> bridge_error;
  std::optional<PendingWebDrag> pending_drag;
  std::unordered_map<std::string, ChunkUpload> chunk_uploads;
  std::unordered_map<std::string, uint64_t> consumed_drag_ids;
  std::map<BrowserKind, ExtensionPresence> extensions;
  std::map<BrowserKind, PairingWindow> pairing_windows;
  std::optional<uint16_t> bridge_port;
  // Why the pairing file was made anew at start-up (a malformed file set aside); the status
  // shows it while no extension has talked.
  std::optional<std::string> pairing_notice;
};

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

// The running server: destroying it stops the server and waits for its threads.
struct BridgeServerHandle {
  virtual ~BridgeServerHandle() = default;
  virtual uint16_t port() const = 0;
};

struct BrowserExtensionManagerState {
  Guarded<std::optional<PairingConfig>> pairing_config;
  Guarded<std::optional<std::filesystem::path>> pairing_config_path;
  Guarded<BridgeRuntime> runtime;
  Guarded<std::unique_ptr<BridgeServerHandle>> server;
};

// Whole UNIX seconds, 0 before 1970. When $QUILLORY_BRIDGE_CLOCK_OFFSET_FILE names a file, the
// signed number of seconds it holds is added (read at every call), so a test can move the
// bridge's clock without touching the system's.
uint64_t unix_now_secs();
// Tests: replaces the clock (an empty function restores the system clock).
void set_bridge_clock_for_tests(std::function<uint64_t()> clock);

}  // namespace quillory::browser_extension
