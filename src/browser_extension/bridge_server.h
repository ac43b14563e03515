#pragma once
// The bridge's HTTP/1.1 server on 127.0.0.1, on the project's server core: one request per
// connection, the exact gates (Host, Origin, extension id, method, content type) before a request
// takes one of the connection places, and one JSON reply with CORS headers for the extension.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_extension/bridge_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::browser_extension {

inline constexpr uint16_t kFirstBridgePort = 43951;
inline constexpr uint16_t kLastBridgePort = 43959;
inline constexpr size_t kMaxHeadBytes = 524'288;
inline constexpr uint64_t kMaxBodyBytes = 524'288;
inline constexpr const char* kExtensionIdHeader = "x-glimra-extension-id";

struct BridgeServerOptions {
  std::vector<uint16_t> ports;  // empty: 43951 to 43959
  // A request's whole time: its head within the first part, its body within the rest.
  int head_timeout_ms = 4000;
  int body_timeout_ms = 6000;
  int write_timeout_ms = 4000;
  int max_connections = 32;  // requests being handled or answered at once
  // Connections still sending their heads or bodies (the oldest makes room): the credential is
  // in the body, so a request takes a place only once its body is in.
  int max_pending = 32;
  // How often expired drags and uploads are dropped when no request comes to do it.
  int sweep_interval_ms = 5000;
};

// The setup hook's bridge step: unless a server already runs, loads or creates the pairing file
// at `config_path`, stores it in the state, binds the first free port and starts serving. The
// error is the text the hook logs; a bind failure is also kept as the status's bridge error.
Status start_bridge(BrowserExtensionManagerState& state, shell::Shell* shell,
                    const std::filesystem::path& config_path, BridgeServerOptions options = {});
// The same with "browser-extension.json" in the configuration folder.
Status start_bridge(BrowserExtensionManagerState& state, shell::Shell* shell);
// Stops the server (at exit) and waits for its threads.
void stop_bridge(BrowserExtensionManagerState& state);

// Exactly 32 letters a to p.
bool is_chrome_extension_id(std::string_view text);

// The reply's bytes: the head (with the CORS block when `origin` is given) and, but for 204, the
// compact JSON body.
std::string bridge_response_bytes(int status, const std::optional<std::string>& origin,
                                  const SortedJson& body);

// Rust-style UTF-8 check of the head: "" when valid, else "invalid utf-8 sequence of {n} bytes
// from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error(std::string_view bytes);

}  // namespace quillory::browser_extension
