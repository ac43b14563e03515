/*
 * Carries an image dragged in the browser from the extension's messages to a stored drop. Chunks
 * gather in the shared runtime, the start message joins them and sets the single pending drag, and
 * acceptance takes that drag, saves the image, writes a record to disk and tells the windows.
 * Records remain until they are marked as filed. Runtime changes are made under its mutex, with
 * expired entries pruned first, while file work and events come after the lock is released.
 * Consumed ids are remembered for a while, so a repeated start message does not revive an accepted
 * drag.
 */
#include "browser_extension/image_drags.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "media/media_cache.h"
#include "media/vips_support.h"
#include "shell/shell.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::browser_extension {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxUrlChars = 8192;
constexpr size_t kMaxTitleChars = 512;

// Trimmed; 8 to 160 characters of A-Z, a-z, 0-9, ".", "_", "-".
std::optional<std::string> valid_id(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view id = trim_unicode(*raw);
  if (id.size() < 8 || id.size() > 160) return std::nullopt;
  // Accepted ids become parts of file names further down. The set contains no path separator, and
  // the minimum of 8 characters rules out "." and "..".
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

bool is_http_url(std::string_view text) {
  auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

std::optional<std::string> cut(const std::optional<std::string>& text, size_t chars) {
  if (!text) return std::nullopt;
  return utf8_prefix(*text, chars);
}

SortedJson ok_body(const std::string& drag_id) {
  SortedJson out = SortedJson::object();
  out["ok"] = true;
  out["dragId"] = drag_id;
  return out;
}

Json drag_payload(const std::string& drag_id) {
  Json out = Json::object();
  out["dragId"] = drag_id;
  return out;
}

// To `main`, then `edge`; a window that is not there simply does not hear it.
void emit_drag_event(shell::Shell* shell, const char* event, const std::string& drag_id) {
  if (!shell) return;
  shell->emit_to("main", event, drag_payload(drag_id));
  shell->emit_to("edge", event, drag_payload(drag_id));
}

// Times are unsigned, so a start later than now would wrap to a huge age and expire the entry at
// once; it counts as age 0 instead.
uint64_t age(uint64_t now, uint64_t then) {
  return then > now ? 0 : now - then;
}

constexpr std::string_view kKinds[] = {"url", "blob", "data"};
constexpr std::string_view kSourceTypes[] = {"img",    "lazy",    "blob",      "data",
                                             "srcset", "picture", "background"};

template <size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  for (auto v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

// No timer does this; the handlers and the accept step call it before they look at the runtime.
// The comparisons are strict: a drag aged 30 seconds stays and one aged 31 goes. An upload's age
// runs from its first chunk and later chunks do not renew it, so sending and announcing share one
// 30-second span.
void prune_bridge_state(BridgeRuntime& runtime, uint64_t now) {
  if (runtime.pending_drag && age(now, runtime.pending_drag->started_at) > kDragLifetimeSecs)
    runtime.pending_drag.reset();
  std::erase_if(runtime.chunk_uploads,
                [&](const auto& entry) { return age(now, entry.second.created_at) > kDragLifetimeSecs; });
  std::erase_if(runtime.consumed_drag_ids,
                [&](const auto& entry) { return age(now, entry.second) > kConsumedLifetimeSecs; });
}

// The size limit applies to the whole text, header included, not to the decoded image. Base64
// turns 3 bytes into 4 characters, so 16,777,216 characters hold a little under 12,582,912 bytes
// of image.
bool is_image_data_url(std::string_view text) {
  if (text.size() > kMaxUploadBytes || !starts_with_ci(text, "data:image/")) return false;
  auto split = split_data_url(text);
  if (!split) return false;
  // Only Base64 data can be stored; a percent-encoded image would fail at the drop instead.
  return to_lower_ascii(split->header).ends_with(";base64");
}

std::string data_url_extension(std::string_view data_url) {
  auto split = split_data_url(data_url);
  // Text that does not split as a data URL is searched whole. The match is by substring, so
  // parameters after the type do no harm, and PNG itself gets its extension from the fallback.
  const std::string header = to_lower_ascii(split ? split->header : data_url);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/jpeg", "jpg"}, {"image/webp", "webp"},   {"image/gif", "gif"},
      {"image/bmp", "bmp"},  {"image/svg+xml", "svg"}, {"image/avif", "avif"},
  };
  for (const auto& [mime, ext] : kTable)
    if (header.find(mime) != std::string::npos) return std::string(ext);
  return "png";
}

namespace {

fs::path web_drop_file(const fs::path& data_dir, const std::string& drag_id) {
  return data_dir / kWebDropsFolder / (drag_id + ".json");
}

Status keep_web_drop(const fs::path& data_dir, const WebDropCommitted& drop) {
  // Without a data folder nothing is recorded and the step still succeeds, so the drop is known
  // only through the event.
  if (data_dir.empty()) return {};
  QY_CHECK(create_dirs(data_dir / kWebDropsFolder));
  Json record = Json::object();
  record["at"] = now_ns();  // the order of the drops
  record["drop"] = web_drop_json(drop);
  // The file is named after the drag id, so writing the same drag again replaces its record rather
  // than adding a second one.
  return write_file_atomic(web_drop_file(data_dir, drop.drag_id), dump_json(record));
}

}  // namespace

std::vector<Json> pending_web_drops(const fs::path& data_dir) {
  std::vector<std::pair<int64_t, Json>> found;
  std::error_code ec;
  fs::directory_iterator it(data_dir / kWebDropsFolder, ec);
  // A folder that does not exist sets the error code, the loop is never entered and the result is
  // empty. An error while stepping ends the listing with what was found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 5 is the length of ".json"; what remains must be a valid drag id, so other files in the
    // folder are passed over. Unreadable or malformed records are skipped too, without failing the
    // whole list.
    if (!name.ends_with(".json") || !valid_id(name.substr(0, name.size() - 5))) continue;
    auto text = read_file(it->path());
    if (!text) continue;
    auto value = parse_json(*text);
    if (!value || !value->is_object() || !value->contains("drop") || !(*value)["drop"].is_object()) continue;
    const auto at = value->find("at");
    // A record without an integer time gets 0 and so sorts ahead of normally dated ones; the
    // stable sort keeps equal times in the order they were read.
    found.emplace_back(at != value->end() && at->is_number_integer() ? at->get<int64_t>() : 0,
                       std::move((*value)["drop"]));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

Result<size_t> mark_web_drops_filed(const fs::path& data_dir, const std::vector<std::string>& drag_ids) {
  size_t removed = 0;
  for (const std::string& id : drag_ids) {
    auto valid = valid_id(id);
    // valid_id trims, but the path is built from the raw text, so an id with surrounding white
    // space is ignored rather than looked up.
    if (!valid || *valid != id) continue;
    std::error_code ec;
    // A file already gone is no error and is simply not counted, so repeating a call does no harm.
    // A real error stops the loop, and the removals made before it stand.
    if (fs::remove(web_drop_file(data_dir, id), ec)) ++removed;
    if (ec) return fail(ec.message());
  }
  return removed;
}

BridgeReply image_drag_chunk(BridgeMessage& m, BridgeContext& ctx) {
  if (!m.payload) return bridge_error(400, "image_chunk_required");
  ImageDragMessage& p = *m.payload;
  auto drag_id = valid_id(p.drag_id);
  if (!drag_id) return bridge_error(400, "invalid_drag_id");
  auto upload_id = valid_id(p.upload_id);
  if (!upload_id) return bridge_error(400, "invalid_upload_id");
  if (!p.chunk_index) return bridge_error(400, "chunk_index_required");
  if (!p.total_chunks) return bridge_error(400, "total_chunks_required");
  if (!p.data_chunk) return bridge_error(400, "data_chunk_required");
  const uint64_t index = *p.chunk_index, total = *p.total_chunks;
  // These limits alone would allow 64 × 409,600 = 26,214,400 bytes, more than kMaxUploadBytes,
  // hence the separate check on the running total below.
  if (!(index < total && total >= 1 && total <= kMaxChunks && p.data_chunk->size() <= kMaxChunkBytes))
    return bridge_error(400, "invalid_image_chunk");
  {
    const uint64_t now = unix_now_secs();
    std::lock_guard lock(ctx.state.runtime.mutex);
    BridgeRuntime& runtime = ctx.state.runtime.value;
    prune_bridge_state(runtime, now);
    // Uploads of other drags are discarded as soon as a chunk for this one arrives, so the map
    // holds the uploads of one drag at a time.
    std::erase_if(runtime.chunk_uploads, [&](const auto& entry) { return entry.second.drag_id != *drag_id; });
    auto [it, created] = runtime.chunk_uploads.try_emplace(*upload_id);
    ChunkUpload& upload = it->second;
    if (created) {
      upload.drag_id = *drag_id;
      // The first chunk to arrive, whatever its index, fixes the number of slots. Empty slots mark
      // what is still to come, so chunks may arrive in any order.
      upload.chunks.assign(total, std::nullopt);
      upload.created_at = now;
    }
    // A later chunk must name the same total; otherwise it is refused and the upload keeps what it
    // has.
    if (upload.drag_id != *drag_id || upload.chunks.size() != total)
      return bridge_error(400, "image_chunk_mismatch");
    // A chunk sent twice replaces the earlier one, so the old size is taken off before the new one
    // is added. With 1000 bytes held, 400 of them in this slot, a new chunk of 300 gives 600 + 300
    // = 900.
    auto& slot = upload.chunks[index];
    const uint64_t held = slot ? slot->size() : 0;
    const uint64_t base = upload.total_bytes > held ? upload.total_bytes - held : 0;
    const uint64_t next = base + p.data_chunk->size();
    // The bound holds for all uploads together: one drag may open any number of upload ids.
    uint64_t others = 0;
    for (const auto& [id, other] : runtime.chunk_uploads)
      if (id != *upload_id) others += other.total_bytes;
    if (next > kMaxUploadBytes || others + next > kMaxUploadBytes) {
      // An upload created by this very call is removed again, so a refusal leaves no empty entry.
      // An older upload keeps its earlier chunks and total.
      if (created) runtime.chunk_uploads.erase(it);
      return bridge_error(400, "image_payload_too_large");
    }
    upload.total_bytes = next;
    slot = std::move(*p.data_chunk);
  }
  BridgeReply reply{200, ok_body(*drag_id)};
  reply.body["chunkIndex"] = index;
  return reply;
}

BridgeReply image_drag_started(BridgeMessage& m, BridgeContext& ctx) {
  if (!m.payload) return bridge_error(400, "image_payload_required");
  ImageDragMessage& p = *m.payload;
  auto drag_id = valid_id(p.drag_id);
  if (!drag_id) return bridge_error(400, "invalid_drag_id");
  if (p.page_url && !is_http_url(*p.page_url)) return bridge_error(400, "invalid_page_url");
  const std::string kind = p.kind.value_or("url");
  if (!one_of(kind, kKinds)) return bridge_error(400, "invalid_image_kind");
  const std::string source_type = p.source_type.value_or("img");
  if (!one_of(source_type, kSourceTypes)) return bridge_error(400, "invalid_image_source_type");
  // An address that is not http(s) is dropped, not refused here. Kind "url" then fails the check
  // further down, while "blob" and "data" go on with their data URL.
  if (p.image_url && !is_http_url(*p.image_url)) p.image_url.reset();

  if (p.upload_id) {
    auto upload_id = valid_id(p.upload_id);
    if (!upload_id) return bridge_error(400, "invalid_upload_id");
    std::optional<ChunkUpload> upload;
    {
      const uint64_t now = unix_now_secs();
      std::lock_guard lock(ctx.state.runtime.mutex);
      BridgeRuntime& runtime = ctx.state.runtime.value;
      prune_bridge_state(runtime, now);
      auto it = runtime.chunk_uploads.find(*upload_id);
      if (it != runtime.chunk_uploads.end()) {
        // The upload leaves the map before it is checked, and the joining runs without the lock.
        // An announcement that finds a gap therefore uses the upload up, and the chunks must be
        // sent again before another try.
        upload = std::move(it->second);
        runtime.chunk_uploads.erase(it);
      }
    }
    if (!upload) return bridge_error(400, "image_upload_not_found");
    if (upload->drag_id != *drag_id) return bridge_error(400, "image_upload_incomplete");
    std::string joined;
    joined.reserve(upload->total_bytes);
    for (auto& chunk : upload->chunks) {
      // Reaching an empty slot means a chunk never arrived; a partial image is not passed on.
      if (!chunk) return bridge_error(400, "image_upload_incomplete");
      joined += *chunk;
      chunk.reset();
    }
    // The joined text replaces any data URL sent in the message itself and goes through the same
    // checks below.
    p.data_url = std::move(joined);
  }

  if (kind == "url") {
    if (!p.image_url) return bridge_error(400, "http_image_url_required");
    // A data URL riding along that could not be stored is left out, so the drop uses the address.
    if (p.data_url && !is_image_data_url(*p.data_url)) p.data_url.reset();
  } else if (!p.data_url || !is_image_data_url(*p.data_url)) {
    return bridge_error(400, "image_data_url_required");
  }

  WebDropCommitted drop;
  drop.drag_id = *drag_id;
  drop.browser = m.browser;
  drop.extension_id = m.extension_id;
  drop.kind = kind;
  drop.image_url = cut(p.image_url, kMaxUrlChars);
  drop.data_url = std::move(p.data_url);
  drop.page_url = cut(p.page_url, kMaxUrlChars);
  drop.page_title = cut(p.page_title, kMaxTitleChars);
  drop.image_title = cut(p.image_title, kMaxTitleChars);
  drop.alt = cut(p.alt, kMaxTitleChars);
  drop.width = p.width;
  drop.height = p.height;
  drop.source_type = source_type;

  std::optional<std::string> replaced;
  {
    const uint64_t now = unix_now_secs();
    std::lock_guard lock(ctx.state.runtime.mutex);
    BridgeRuntime& runtime = ctx.state.runtime.value;
    prune_bridge_state(runtime, now);
    // The drag was already accepted, so a late or repeated announcement is answered with success
    // and "duplicate", and neither a pending drag nor an event results.
    if (runtime.consumed_drag_ids.contains(*drag_id)) {
      BridgeReply reply{200, ok_body(*drag_id)};
      reply.body["duplicate"] = true;
      return reply;
    }
    // Only one drag can be pending, so the newer one takes the place of the older. The old id is
    // kept to send its cancellation after the lock is released; announcing the same id again
    // refreshes the drag without cancelling it.
    if (runtime.pending_drag) replaced = runtime.pending_drag->drop.drag_id;
    runtime.pending_drag = PendingWebDrag{std::move(drop), now};
  }
  if (replaced && *replaced != *drag_id) emit_drag_event(ctx.shell, kDragCancelledEvent, *replaced);
  if (ctx.shell) {
    shell::Shell* sh = ctx.shell;
    // The task captures the shell pointer by value, not the context reference, which may be gone
    // when it runs. The shell itself must outlive the queued task.
    sh->post_to_main([sh] {
      if (sh->has_window("edge")) (void)sh->show_window("edge");
    });
  }
  emit_drag_event(ctx.shell, kDragStartedEvent, *drag_id);
  return BridgeReply{200, ok_body(*drag_id)};
}

BridgeReply image_drag_cancelled(BridgeMessage& m, BridgeContext& ctx) {
  if (!m.payload) return bridge_error(400, "drag_id_required");
  auto drag_id = valid_id(m.payload->drag_id);
  if (!drag_id) return bridge_error(400, "invalid_drag_id");
  // An unknown, expired or already accepted drag is still answered with success, but the event
  // goes out only when a pending drag was really withdrawn.
  bool withdrawn = false;
  {
    const uint64_t now = unix_now_secs();
    std::lock_guard lock(ctx.state.runtime.mutex);
    BridgeRuntime& runtime = ctx.state.runtime.value;
    prune_bridge_state(runtime, now);
    // Chunks already received for the drag go too, even if it was never announced.
    std::erase_if(runtime.chunk_uploads, [&](const auto& entry) { return entry.second.drag_id == *drag_id; });
    if (runtime.pending_drag && runtime.pending_drag->drop.drag_id == *drag_id) {
      runtime.pending_drag.reset();
      withdrawn = true;
    }
  }
  if (withdrawn && ctx.shell) ctx.shell->emit(kDragCancelledEvent, drag_payload(*drag_id));
  return BridgeReply{200, ok_body(*drag_id)};
}

Result<bool> accept_current_web_drag(BrowserExtensionManagerState& state, shell::Shell* shell,
                                     const std::filesystem::path& data_dir) {
  WebDropCommitted drop;
  {
    const uint64_t now = unix_now_secs();
    std::lock_guard lock(state.runtime.mutex);
    BridgeRuntime& runtime = state.runtime.value;
    prune_bridge_state(runtime, now);
    // Taking the drag and marking its id happen under one lock, so of two windows accepting at
    // once only one gets true.
    if (!runtime.pending_drag) return false;
    drop = std::move(runtime.pending_drag->drop);
    runtime.pending_drag.reset();
    if (runtime.consumed_drag_ids.contains(drop.drag_id)) return false;
    // The id is marked before the image is stored. If storing fails, the caller gets the error and
    // the drag is no longer pending; announcing the same id again counts as a duplicate until the
    // mark expires.
    runtime.consumed_drag_ids[drop.drag_id] = now;
  }
  // A drop with only a web address skips this block and goes on without a local path.
  if (drop.data_url) {
    const std::string name =
        fmt::format("browser-image-{}.{}", drop.drag_id, data_url_extension(*drop.data_url));
    auto saved = media::save_data_url_upload(data_dir, name, *drop.data_url);
    if (!saved) return fail(saved.error().with_prefix("保存浏览器图片失败："));
    drop.local_path = std::move(*saved);
    // A drag that did not say its size gets the stored file's: without one the page would load
    // and decode the whole original (up to 16 MiB) only to learn it.
    if (!drop.width && !drop.height) {
      // An unreadable size is no failure; the drop simply continues without one.
      if (auto size = media::image_file_dimensions(*drop.local_path)) {
        drop.width = size->first;
        drop.height = size->second;
      }
    }
    // The stored file stands for the image from here on: the page takes "localPath" first, and a
    // data URL of up to 16 MiB handed to the window as a script would hold up the main thread and
    // the page for seconds.
    drop.data_url.reset();
  }
  // The drag is consumed: from here on only this record stands for it.
  if (auto kept = keep_web_drop(data_dir, drop); !kept)
    return fail(fmt::format("保存浏览器图片失败：{}", kept.error()));
  // The "edge" window gets just the id, while "main" gets the full record, the same JSON that was
  // written to disk.
  if (shell) {
    shell->emit_to("edge", kDropCommittedEvent, drag_payload(drop.drag_id));
    shell->emit_to("main", kDropCommittedEvent, web_drop_json(drop));
  }
  return true;
}

}  // namespace quillory::browser_extension
