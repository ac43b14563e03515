/*
 * Turns a request body into a typed message and answers it according to its path. Parsing checks
 * the JSON types and required members, and the route table then ties each path to one message
 * type. Pairing branches off early because it is what hands out the credential; the other routes
 * must present that credential and pass the protocol and version checks before their handler runs.
 * Pairing config, its path and the runtime state are shared and each has its own mutex, taken here
 * one at a time.
 */
#include "browser_extension/bridge_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "browser_extension/extension_status.h"
#include "browser_extension/image_drags.h"
#include "browser_extension/pairing.h"
#include "support/text.h"

namespace quillory::browser_extension {

namespace {

// "at line L column C" of the body's last character: where the reader stood when it found the
// object incomplete or a member of the wrong kind.
std::string position_of_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0 &&
         (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' || text[end - 1] == '\r'))
    --end;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

Result<std::string> take_string(Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  // Moves the text out of the parsed tree, which avoids copying large data chunks but means that a
  // member can be read only once.
  return std::move(v.get_ref<std::string&>());
}

Result<std::optional<std::string>> take_optional_string(Json& v) {
  // Null reads the same as an absent member; another non-string type is still an error.
  if (v.is_null()) return std::optional<std::string>{};
  QY_TRY(s, take_string(v));
  return std::optional<std::string>(std::move(s));
}

template <class T, class F>
Result<std::optional<T>> optional_of(const Json& v, F&& decode) {
  // Null never reaches `decode`, so the number readers needn't know about optional members.
  if (v.is_null()) return std::optional<T>{};
  QY_TRY(r, decode(v));
  return std::optional<T>(std::move(r));
}

// No member is required here and unknown keys are ignored. The first known member of the wrong
// type ends the reading, and the fields before it stay filled in `out`.
Status read_payload(Json& v, ImageDragMessage& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ImageDragMessage"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    Json& value = it.value();
    std::optional<std::string>* text = nullptr;
    if (key == "dragId")
      text = &out.drag_id;
    else if (key == "uploadId")
      text = &out.upload_id;
    else if (key == "dataChunk")
      text = &out.data_chunk;
    else if (key == "kind")
      text = &out.kind;
    else if (key == "imageUrl")
      text = &out.image_url;
    else if (key == "dataUrl")
      text = &out.data_url;
    else if (key == "pageUrl")
      text = &out.page_url;
    else if (key == "pageTitle")
      text = &out.page_title;
    else if (key == "imageTitle")
      text = &out.image_title;
    else if (key == "alt")
      text = &out.alt;
    else if (key == "sourceType")
      text = &out.source_type;
    // The key only selects the target field, so the text members share one decoding step.
    if (text) {
      QY_TRY(s, take_optional_string(value));
      *text = std::move(s);
    } else if (key == "chunkIndex" || key == "totalChunks") {
      QY_TRY(n, optional_of<uint64_t>(value, json::to_usize));
      (key == "chunkIndex" ? out.chunk_index : out.total_chunks) = n;
    } else if (key == "width" || key == "height") {
      QY_TRY(n, optional_of<uint32_t>(value, json::to_u32));
      (key == "width" ? out.width : out.height) = n;
    }
  }
  return {};
}

Status read_message(Json& v, BridgeMessage& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct BridgeMessage"));
  // One mark per required member, at the same index as its name in kRequired. A new required
  // member needs a place in both.
  bool seen[5] = {false, false, false, false, false};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    Json& value = it.value();
    if (key == "type") {
      QY_TRY(s, take_string(value));
      out.type = std::move(s);
      seen[0] = true;
    } else if (key == "extensionId") {
      QY_TRY(s, take_string(value));
      out.extension_id = std::move(s);
      seen[1] = true;
    } else if (key == "browser") {
      QY_TRY(b, browser_from_json(value));
      out.browser = b;
      seen[2] = true;
    } else if (key == "extensionVersion") {
      QY_TRY(s, take_string(value));
      out.extension_version = std::move(s);
      seen[3] = true;
    } else if (key == "protocolVersion") {
      QY_TRY(n, json::to_u32(value));
      out.protocol_version = n;
      seen[4] = true;
    } else if (key == "credential") {
      QY_TRY(s, take_optional_string(value));
      out.credential = std::move(s);
    } else if (key == "payload") {
      // A null payload counts as none, so a handler sees either a decoded object or an empty
      // optional.
      if (value.is_null()) {
        out.payload.reset();
      } else {
        ImageDragMessage payload;
        QY_CHECK(read_payload(value, payload));
        out.payload = std::move(payload);
      }
    }
  }
  // The order decides which absence is reported: {} names `type`, even though all five are
  // missing.
  static const char* kRequired[] = {"type", "extensionId", "browser", "extensionVersion", "protocolVersion"};
  for (int i = 0; i < 5; ++i)
    if (!seen[i]) return fail(fmt::format("missing field `{}`", kRequired[i]));
  return {};
}

// The leading decimal digits of a part ("+" allowed first); 0 without digits or beyond 64 bits.
uint64_t part_value(std::string_view part) {
  // "12-beta" reads as 12, "+3" as 3 and "beta" as 0.
  size_t i = 0;
  if (i < part.size() && part[i] == '+') ++i;
  size_t start = i;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
  if (i == start) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data() + start, part.data() + i, n);
  // A number beyond 64 bits sets the error code, and the part then counts as 0.
  return ec == std::errc() ? n : 0;
}

std::vector<uint64_t> version_parts(std::string_view version) {
  std::vector<uint64_t> parts;
  for (const auto& part : split(version, '.')) {
    // Parts after the fourth are ignored: "1.2.3.4.5" compares as 1.2.3.4.
    if (parts.size() == 4) break;
    parts.push_back(part_value(part));
  }
  return parts;
}

SortedJson hello_reply() {
  SortedJson out = SortedJson::object();
  out["ok"] = true;
  out["desktopVersion"] = kDesktopVersion;
  out["protocolVersion"] = kProtocolVersion;
  out["heartbeatSeconds"] = kHeartbeatSeconds;
  return out;
}

BridgeReply outdated_reply() {
  BridgeReply reply = bridge_error(426, "extension_outdated");
  // Sends the expected protocol version along, so the extension can tell what the desktop speaks.
  reply.body["protocolVersion"] = kProtocolVersion;
  return reply;
}

bool credential_ok(BridgeContext& ctx, const BridgeMessage& m) {
  std::lock_guard lock(ctx.state.pairing_config.mutex);
  const auto& config = ctx.state.pairing_config.value;
  if (!config) return false;
  // Membership is checked apart from the credential. The credential is computed from the token,
  // browser and id, so taking an extension off this list shuts it out even if it still holds a
  // matching one.
  if (!config->paired_extensions.contains(paired_extension_key(m.browser, m.extension_id))) return false;
  return credential_matches(config->extension_pairing_token, m.browser, m.extension_id,
                            m.credential.value_or(""));
}

BridgeReply pair(BridgeMessage& m, BridgeContext& ctx) {
  // Checked before the pairing window, so an extension with another protocol is recorded as
  // outdated even when no pairing is under way.
  if (m.protocol_version != kProtocolVersion) {
    record_extension_seen(ctx.state, ctx.shell, m.browser, m.extension_id, m.extension_version, true);
    return outdated_reply();
  }
  if (!is_pairing_window_open(ctx.state, m.browser, m.extension_id))
    return bridge_error(403, "pairing_not_active");
  // The path is copied out and its mutex released before the config mutex is taken, so the two are
  // never held together.
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(ctx.state.pairing_config_path.mutex);
    path = ctx.state.pairing_config_path.value;
  }
  if (!path) return bridge_error(500, "pairing_config_unavailable");
  std::string credential;
  {
    std::lock_guard lock(ctx.state.pairing_config.mutex);
    auto& config = ctx.state.pairing_config.value;
    if (!config) return bridge_error(500, "pairing_config_unavailable");
    auto computed = compute_pairing_credential(config->extension_pairing_token, m.browser, m.extension_id);
    if (!computed) return bridge_error(500, computed.error().text());
    credential = std::move(*computed);
    // Pairing again replaces the entry under the same key and renews its time.
    config->paired_extensions[paired_extension_key(m.browser, m.extension_id)] =
        PairedExtension{m.browser, m.extension_id, unix_now_secs()};
    // Saved while the mutex is held, so the config can't change during the write. The credential
    // is returned only if the save succeeds.
    if (auto saved = save_pairing_config(*path, *config); !saved) return bridge_error(500, saved.error().text());
  }
  {
    // The window stays for the status, but from now on admits only this extension.
    const uint64_t now = unix_now_secs();
    std::lock_guard lock(ctx.state.runtime.mutex);
    PairingWindow window;
    window.state = ConnectionState::WaitingForPairing;
    window.message = "扩展已授权，正在建立连接";
    // The time starts afresh here, so connecting gets a full window however late the pairing came.
    window.deadline = now + kPairingWindowSecs;
    window.paired_extension_id = m.extension_id;
    ctx.state.runtime.value.pairing_windows[m.browser] = std::move(window);
  }
  BridgeReply reply;
  reply.body = SortedJson::object();
  reply.body["credential"] = credential;
  reply.body["desktopVersion"] = kDesktopVersion;
  reply.body["protocolVersion"] = kProtocolVersion;
  reply.body["heartbeatSeconds"] = kHeartbeatSeconds;
  return reply;
}

enum class Route { Hello, Pair, Heartbeat, DragStarted, DragChunk, DragCancelled };

struct RouteRow {
  std::string_view path;
  std::string_view type;
  Route route;
};

// A message is accepted only if its path and `type` stand in the same row. A new route needs a row
// here and a case in handle_bridge_request.
constexpr RouteRow kRoutes[] = {
    {"/v1/hello", "extension_hello", Route::Hello},
    {"/v1/pair", "pair_request", Route::Pair},
    {"/v1/heartbeat", "heartbeat", Route::Heartbeat},
    {"/v1/image-drag-started", "image_drag_started", Route::DragStarted},
    {"/v1/image-drag-chunk", "image_drag_chunk", Route::DragChunk},
    {"/v1/image-drag-cancelled", "image_drag_cancelled", Route::DragCancelled},
};

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view body) {
  auto value = parse_json(body);
  if (!value) return fail(value.error());
  BridgeMessage message;
  // Syntax errors carry the parser's own text; only errors about members get the position added
  // here.
  if (auto read = read_message(*value, message); !read)
    return fail(fmt::format("{} {}", read.error(), position_of_end(body)));
  return message;
}

BridgeReply bridge_error(int status, std::string code) {
  BridgeReply reply;
  reply.status = status;
  reply.body = SortedJson::object();
  reply.body["error"] = std::move(code);
  return reply;
}

bool check_extension_version(std::string_view version) {
  std::vector<uint64_t> given = version_parts(version);
  std::vector<uint64_t> minimum = version_parts(kMinimumExtensionVersion);
  const size_t n = std::max(given.size(), minimum.size());
  // Padding is needed because a vector that is a prefix of another compares as smaller: "1.1" as
  // {1, 1} would rank below {1, 1, 0}. Padded, it equals the minimum and passes. Parts compare as
  // numbers, so "1.10.0" is newer than "1.1.0".
  given.resize(n, 0);
  minimum.resize(n, 0);
  return given < minimum;
}

BridgeReply handle_bridge_request(std::string_view path, BridgeMessage& m, BridgeContext& ctx) {
  const RouteRow* row = nullptr;
  for (const auto& r : kRoutes)
    if (r.path == path) row = &r;
  if (!row) return bridge_error(404, "unknown_endpoint");
  if (m.type != row->type) return bridge_error(400, "message_type_mismatch");
  // The length is checked before pairing and before the version is recorded, so an overlong text
  // never enters the shared state.
  if (m.extension_version.size() > kMaxExtensionVersionBytes)
    return bridge_error(400, "invalid_extension_version");
  if (row->route == Route::Pair) return pair(m, ctx);

  if (!credential_ok(ctx, m)) return bridge_error(401, "invalid_pairing_credential");
  // Chunks are answered without touching the record of seen extensions; the other routes update it
  // on each request.
  const bool chunk = row->route == Route::DragChunk;
  if (m.protocol_version != kProtocolVersion) {
    if (!chunk)
      record_extension_seen(ctx.state, ctx.shell, m.browser, m.extension_id, m.extension_version, true);
    return outdated_reply();
  }
  const bool outdated = check_extension_version(m.extension_version);
  // Recorded before the refusal below, so an outdated extension is still noted as seen and
  // outdated.
  if (!chunk)
    record_extension_seen(ctx.state, ctx.shell, m.browser, m.extension_id, m.extension_version, outdated);
  if (outdated) return outdated_reply();

  switch (row->route) {
    case Route::Hello:
    case Route::Heartbeat:
      return BridgeReply{200, hello_reply()};
    case Route::DragChunk:
      return image_drag_chunk(m, ctx);
    case Route::DragStarted:
      return image_drag_started(m, ctx);
    case Route::DragCancelled:
      return image_drag_cancelled(m, ctx);
    // Already answered above; the case only keeps the switch complete.
    case Route::Pair:
      break;
  }
  return bridge_error(404, "unknown_endpoint");
}

}  // namespace quillory::browser_extension
