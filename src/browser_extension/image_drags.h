#pragma once
// Image drags from the extension: chunked uploads of the image's data URL, the announcement of a
// drag (at most one pending), its withdrawal, lazy expiry, and the window's acceptance of a drop.
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "browser_extension/bridge_routes.h"
#include "browser_extension/bridge_state.h"
#include "support/result.h"

namespace quillory::browser_extension {

inline constexpr const char* kDragStartedEvent = "browser-extension-image-drag-started";
inline constexpr const char* kDragCancelledEvent = "browser-extension-image-drag-cancelled";
inline constexpr const char* kDropCommittedEvent = "browser-extension-image-drop-committed";

inline constexpr uint64_t kMaxChunks = 64;
inline constexpr size_t kMaxChunkBytes = 409'600;
inline constexpr uint64_t kMaxUploadBytes = 16'777'216;
inline constexpr uint64_t kDragLifetimeSecs = 30;
inline constexpr uint64_t kConsumedLifetimeSecs = 120;

BridgeReply image_drag_chunk(BridgeMessage& message, BridgeContext& context);
BridgeReply image_drag_started(BridgeMessage& message, BridgeContext& context);
BridgeReply image_drag_cancelled(BridgeMessage& message, BridgeContext& context);

// Drops expired drags, uploads and consumed ids; the runtime's lock is held by the caller.
void prune_bridge_state(BridgeRuntime& runtime, uint64_t now);

// A data URL the accept step can store: at most 16 MiB, "data:image/" (any case), a comma, and a
// header ending in ";base64".
bool is_image_data_url(std::string_view text);
// The stored file's extension from the data URL's header ("png" when none matches).
std::string data_url_extension(std::string_view data_url);

// Takes the pending drag, stores its image in the uploads cache of `data_dir` and tells the
// windows. True when a drag was taken; false when none was pending (or it was already taken).
// Accepted drops are written to this folder of the data folder before the windows hear of them,
// and stay until the page has filed them: a reload or a kill in between loses none.
inline constexpr const char* kWebDropsFolder = "web_drops";
// The drops not yet filed (the event's record each), oldest first.
std::vector<Json> pending_web_drops(const std::filesystem::path& data_dir);
// Removes the named drops; gives how many were there. Texts that are no drag id are ignored.
Result<size_t> mark_web_drops_filed(const std::filesystem::path& data_dir, const std::vector<std::string>& drag_ids);

Result<bool> accept_current_web_drag(BrowserExtensionManagerState& state, shell::Shell* shell,
                                     const std::filesystem::path& data_dir);

}  // namespace quillory::browser_extension
