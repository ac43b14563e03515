#pragma once
// What an extension sends (one `BridgeMessage` per request), the route table, and the gates every
// route passes: message type, extension version, pairing credential and protocol version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser_extension/bridge_state.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::browser_extension {

inline constexpr const char* kMinimumExtensionVersion = "1.1.0";
inline constexpr uint64_t kHeartbeatSeconds = 60;
inline constexpr size_t kMaxExtensionVersionBytes = 64;

struct ImageDragMessage {
  std::optional<std::string> drag_id, upload_id;
  std::optional<uint64_t> chunk_index, total_chunks;
  std::optional<std::string> data_chunk, kind, image_url, data_url, page_url, page_title, image_title, alt,
      source_type;
  std::optional<uint32_t> width, height;
};

struct BridgeMessage {
  std::string type;
  std::string extension_id;
  BrowserKind browser = BrowserKind::Chrome;
  std::string extension_version;
  uint32_t protocol_version = 0;
  std::optional<std::string> credential;
  std::optional<ImageDragMessage> payload;
};

// The JSON body; the error is the reader's message ("missing field `type` at line 1 column 2").
Result<BridgeMessage> parse_bridge_message(std::string_view body);

struct BridgeReply {
  int status = 200;
  SortedJson body;  // written compactly, keys in byte order
};
// {"error": code} with the status.
BridgeReply bridge_error(int status, std::string code);

// What a route needs besides the message: the shared state and the windows to tell.
struct BridgeContext {
  BrowserExtensionManagerState& state;
  shell::Shell* shell = nullptr;  // none in tests that do not watch events
};

// Routes a message that passed the server's checks.
BridgeReply handle_bridge_request(std::string_view path, BridgeMessage& message, BridgeContext& context);

// True when `version` is older than "1.1.0" (at most four dotted parts, leading digits each).
bool check_extension_version(std::string_view version);

}  // namespace quillory::browser_extension
