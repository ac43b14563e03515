/*
 * Turns a phone's GET queries and uploads into text, link and file items for the page. The two
 * handle_mobile functions choose a branch by content, and the branches unpack the body until an
 * item reaches emit_mobile_text, save_mobile_uploads or the link case of json_item. These three
 * claim a signature, write the inbox entry, emit the event and then mark the claim as taken, so a
 * quick resend succeeds without a second event. Bodies travel as ByteSource, a view of memory or
 * of a file range. The signature table is shared between requests.
 */
#include "intake/mobile_items.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "support/base64.h"
#include "support/data_url.h"
#include "support/paths.h"
#include "support/siphash.h"
#include "intake/mobile_inbox.h"
#include "intake/web_image_fetch.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/media_types.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::intake {
namespace fs = std::filesystem;

namespace {

// Measured from the last sighting: claim() takes an age of exactly 2500 ms as a repeat and 2501 ms
// as new.
constexpr int64_t kRepeatWindowMs = 2500;
// Must not be shorter than the repeat window, or claim() would drop an entry that still has to
// stop a repeat.
constexpr int64_t kForgetAfterMs = 8000;
// 1 MiB, the piece in which file-backed bodies are hashed, searched and copied, so their size does
// not set the memory used.
constexpr size_t kBlock = 1 << 20;

std::string_view trimmed(std::string_view s) {
  return trim_unicode(s);
}

bool blank(std::string_view s) {
  return trimmed(s).empty();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The pointer leads into the map, so it holds only while the map lives and the entry stays in it.
template <class Map>
const std::string* lookup(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// The first of `keys` present in `fields` (an empty value counts).
const std::string* first_present(const FieldMap& fields, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const std::string* v = lookup(fields, key)) return v;
  return nullptr;
}

std::optional<std::string> present_copy(const FieldMap& fields,
                                        std::initializer_list<std::string_view> keys) {
  const std::string* v = first_present(fields, keys);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A context can bring its own table; without one, requests share the table of the process, which
// is what lets a resend in a later request be recognised.
RecentMobileSignatures& table_of(const MobileItemsContext& ctx) {
  return ctx.signatures ? *ctx.signatures : recent_mobile_signatures();
}

// Written to the inbox before the page hears of it: the phone is told "received" only for an item
// that a kill or a reload cannot lose. An item that cannot be written is the request's error.
Status announce(const MobileItemsContext& ctx, Json& payload) {
  // Journaling comes first also because it puts "id" and "createdAt" into the payload: the event
  // then carries the id under which the page reports the item as filed. An empty data folder means
  // no inbox.
  if (!ctx.data_dir.empty()) QY_CHECK(journal_mobile_item(ctx.data_dir, payload));
  // The shell's emit takes events from any thread and cannot fail.
  if (ctx.shell) ctx.shell->emit(kMobileDataReceived, payload);
  return {};
}

// Without leading zeros, so the text has 1 to 16 digits: 255 gives "ff".
std::string hex64(uint64_t v) {
  return fmt::format("{:x}", v);
}

// Gives exactly `length` bytes or an error; callers such as mobile_file_signature rely on that.
// pread leaves the descriptor's own position alone, so several slices can read through one
// descriptor.
Result<std::string> pread_exact(int fd, uint64_t offset, uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(errno));
    // The file ended before the promised length, which would otherwise loop here forever.
    if (n == 0) return fail(Error::io(EIO));
    done += static_cast<size_t>(n);
  }
  return out;
}

Status sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::io(err));
  return {};
}

// The name belongs in the target's own folder, because rename replaces a file in one step only
// within one file system.
std::string temporary_sibling_name(const fs::path& target) {
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format(".{}.{}.part", target.filename().string(), ns);
}

// ---- SHA-256 of a source, for the duplicate search ----

Result<std::string> sha256_upper(const ByteSource& bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  QY_CHECK(bytes.for_each_block(
      [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); }));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  // The digest is compared as text with media::file_sha256, so the letter case matters: a byte
  // 0xAF gives "AF".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += kDigits[out[i] >> 4];
    text += kDigits[out[i] & 15];
  }
  return text;
}

// An identical file of `folder` (same extension, size and SHA-256). Callers hold the media cache
// lock. Entries that cannot be read are passed over; a folder that cannot be listed fails.
Result<std::optional<fs::path>> find_identical(const ByteSource& bytes, const std::string& extension,
                                               const fs::path& folder) {
  if (bytes.in_memory()) {
    // The largest limit switches off the size check of read_all; the bytes are in memory already.
    QY_TRY(data, bytes.read_all(UINT64_MAX));
    return media::find_file_with_bytes(data, extension, folder);
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Computed at the first candidate whose extension and size match, then kept, so a folder without
  // such a file costs no hashing at all.
  std::optional<std::string> digest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file_extension(candidate.native()) != extension) continue;
    if (static_cast<uint64_t>(st.st_size) != bytes.size()) continue;
    if (!digest) {
      QY_TRY(own, sha256_upper(bytes));
      digest = std::move(own);
    }
    // A candidate that cannot be hashed is passed over like a different one; the worst result is a
    // second copy.
    auto theirs = media::file_sha256(candidate);
    if (!theirs || *theirs != *digest) continue;
    std::error_code cec;
    // If the path cannot be made canonical, the listed path still names the same file.
    fs::path canonical = fs::canonical(candidate, cec);
    return std::optional<fs::path>(cec ? candidate : canonical);
  }
  return std::optional<fs::path>{};
}

// ---- multipart ----

struct MultipartResult {
  size_t files = 0;
  FieldMap fields;
};

// Needs the header in its original letter case, since the boundary must match the body byte for
// byte. Both `boundary=abc` and `boundary="abc"` give abc.
Result<std::string> boundary_of(std::string_view content_type) {
  for (const std::string& piece : split(content_type, ';')) {
    std::string_view p = trim(piece);
    if (!p.starts_with("boundary=")) continue;
    std::string_view b = p.substr(9);
    while (!b.empty() && b.front() == '"') b.remove_prefix(1);
    while (!b.empty() && b.back() == '"') b.remove_suffix(1);
    return std::string(b);
  }
  return fail("missing multipart boundary");
}

// Part heads longer than this are not read: such a part is skipped as one without a head.
constexpr uint64_t kMaxPartHead = 1 << 20;

// Takes the bytes between two delimiters: header lines, a blank line, content. A part with a file
// name is stored at once; another named part becomes a field that handle_multipart looks at after
// the last part. A part too short or without a blank line is skipped and is no error.
Status handle_part(const MobileItemsContext& ctx, ByteSource part, MultipartResult& out) {
  if (part.size() < 2) return {};
  QY_TRY(tail, part.read(part.size() - 2, 2));
  // The line break before the next delimiter belongs to the delimiter. Just one is cut, so content
  // that itself ends in a line break keeps its own.
  if (tail == "\r\n") part = part.slice(0, part.size() - 2);
  if (part.size() < 4) return {};
  // The 4 extra bytes leave room for the blank line after a head of exactly kMaxPartHead bytes.
  // The bound keeps a large part without a head from being searched to its end.
  QY_TRY(head_end, part.slice(0, std::min<uint64_t>(part.size(), kMaxPartHead + 4)).find("\r\n\r\n", 0));
  if (!head_end) return {};
  QY_TRY(head_bytes, part.read(0, *head_end));
  const std::string head = sanitize_utf8(head_bytes);
  ByteSource content = part.slice(*head_end + 4, part.size() - *head_end - 4);

  std::optional<std::string> disposition;
  std::string part_type;
  bool type_seen = false;
  for (std::string line : split(head, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string lower = to_lower_ascii(line);
    // The original line is kept, since names in it are case-sensitive; the lower-case copy serves
    // the comparison. The first header of each kind counts.
    if (!disposition && lower.starts_with("content-disposition:")) disposition = line;
    if (!type_seen && lower.starts_with("content-type:")) {
      type_seen = true;
      part_type = std::string(trim(std::string_view(line).substr(line.find(':') + 1)));
    }
  }
  std::optional<std::string> field_name, file_name;
  if (disposition) {
    field_name = multipart_header_param(*disposition, "name");
    file_name = multipart_header_param(*disposition, "filename");
  }
  // An empty file name, as a form sends for a file input left blank, falls through to the field
  // case below.
  if (file_name && !file_name->empty()) {
    QY_CHECK(save_mobile_uploads(ctx, mobile_kind_from_mime(part_type, *file_name), *file_name, content));
    ++out.files;
    return {};
  }
  if (field_name && !field_name->empty()) {
    QY_TRY(value, content.read_all());
    // A field sent twice keeps its last value.
    out.fields[*field_name] = std::string(trimmed(sanitize_utf8(value)));
  }
  return {};
}

// Walks from delimiter to delimiter. With boundary "b" and the body "--b\r\nP1\r\n--b--", the
// first hit is 0, the part starts at 5, the next delimiter is at 9, and handle_part gets the 4
// bytes "P1\r\n". Parts are delivered as they are met, so an error in a later part leaves the
// earlier files announced.
Result<std::string> handle_multipart(const MobileItemsContext& ctx, std::string_view content_type,
                                     const ByteSource& body) {
  QY_TRY(boundary, boundary_of(content_type));
  const std::string delimiter = "--" + boundary;
  MultipartResult out;
  uint64_t pos = 0;
  for (;;) {
    QY_TRY(found, body.find(delimiter, pos));
    if (!found) break;
    uint64_t p = *found + delimiter.size();
    char two[2] = {0, 0};
    // Checked first because read() shortens its result at the end of the body, and two bytes are
    // indexed below.
    if (body.size() >= p + 2) {
      QY_TRY(after, body.read(p, 2));
      two[0] = after[0];
      two[1] = after[1];
    }
    // Two dashes after the delimiter close the body; whatever follows them is ignored.
    if (two[0] == '-' && two[1] == '-') break;
    if (two[0] == '\r' && two[1] == '\n') p += 2;
    QY_TRY(next, body.find(delimiter, p));
    const uint64_t end = next ? *next : body.size();
    QY_CHECK(handle_part(ctx, body.slice(p, end > p ? end - p : 0), out));
    // Stays on the delimiter just found, so the next round finds it again and reads the two bytes
    // after it.
    pos = end;
    if (!next) break;
  }
  size_t count = out.files;
  // Fields matter only when no file came: a data URL first, then text. If neither is there, the
  // answer is a success with 0 items.
  if (count == 0) {
    if (auto data = find_data_url_field(out.fields)) {
      QY_CHECK(save_mobile_data_url(ctx, data->second,
                                    present_copy(out.fields, {"name", "filename", "fileName"})));
      count = 1;
    } else if (const std::string* text = first_present(out.fields, {"text", "content", "message"});
               text && !blank(*text)) {
      QY_CHECK(emit_mobile_text(ctx, *text));
      count = 1;
    }
  }
  return fmt::format("{} item(s) received", count);
}

// ---- JSON ----

Status save_json_file(const MobileItemsContext& ctx, const std::string& bytes, const std::string& mime,
                      const std::string& name, const std::optional<std::string>& type) {
  // The default name is a placeholder for "no name given" and is replaced by one made from the
  // MIME type and the time.
  const std::string file_name = name == kMobileDefaultName ? mobile_file_name(mime, now_ms()) : name;
  // A type stated by the sender outranks what MIME type and name suggest.
  const std::string kind = type ? mobile_item_kind(*type) : mobile_kind_from_mime(mime, file_name);
  return save_mobile_uploads(ctx, kind, file_name, ByteSource::memory(bytes));
}

// Delivers one object as one item, by the first form that fits: data URL, base64, address, text.
// The order matters when several are present: an object with both a data URL and a "text" becomes
// a file, and the text is not sent.
Status json_item(const MobileItemsContext& ctx, const Json& item) {
  const auto text = first_string_field(&item, {"text", "content", "message"});
  const auto address = first_string_field(&item, {"url", "imageUrl", "image_url", "fileUrl", "file_url"});
  const std::string name =
      first_string_field(&item, {"name", "filename", "fileName", "title"}).value_or(kMobileDefaultName);
  const auto type = first_string_field(&item, {"type", "kind"});
  const auto mime = first_string_field(&item, {"mime", "mimeType", "contentType"});
  const auto data = first_string_field(&item, {"dataUrl", "data_url", "data"});
  const auto base64 = first_string_field(&item, {"base64", "base64Data", "fileBase64"});

  // A "data" value that is no data URL is not an error here; {"data": "abc", "text": "hi"} goes on
  // and sends "hi".
  if (data && data->starts_with("data:")) {
    QY_TRY(parts, parse_data_url(*data));
    std::string data_mime = parts.mime.empty() ? "application/octet-stream" : parts.mime;
    return save_json_file(ctx, parts.bytes, mime.value_or(data_mime), name, type);
  }
  if (base64) {
    QY_TRY(bytes, decode_base64_strict(trimmed(*base64)));
    // Without a MIME type the kind rests on the file name's extension, and a generated name ends
    // in ".bin".
    return save_json_file(ctx, bytes, mime.value_or(""), name, type);
  }
  if (address) {
    std::string kind = type ? mobile_item_kind(*type) : mobile_kind_from_mime(mime.value_or(""), name);
    // Refines the kind even when it was stated as a file, so a link to a picture is shown as an
    // image.
    if (kind == "file" && looks_like_image_url(*address)) kind = "image";
    SignatureClaim claim(table_of(ctx), mobile_link_signature(trimmed(*address)));
    if (!claim.is_new()) return {};
    Json payload = Json::object();
    payload["type"] = kind;
    payload["content"] = text.value_or(name);
    payload["name"] = name;
    // Nothing is downloaded here: the address itself stands as the path of the item.
    payload["path"] = *address;
    payload["url"] = *address;
    payload["mobileSignature"] = claim.signature();
    payload["isQuickAccess"] = false;
    QY_CHECK(announce(ctx, payload));
    claim.taken();
    return {};
  }
  if (text) {
    if (trimmed(*text).starts_with("data:"))
      return save_mobile_data_url(ctx, *text,
                                  name == kMobileDefaultName ? std::nullopt : std::optional(name));
    return emit_mobile_text(ctx, *text);
  }
  return fail("unsupported json payload");
}

// Elements may be arrays or hold "items" themselves, so [a, [b, c]] counts 3. The first element
// that fails ends the request, with the items before it already delivered.
Result<size_t> json_array(const MobileItemsContext& ctx, const Json& array) {
  size_t count = 0;
  for (const Json& element : array) {
    QY_TRY(n, parse_mobile_json_body(ctx, element));
    count += n;
  }
  return count;
}

// ---- the other body forms ----

Result<std::string> raw_file(const MobileItemsContext& ctx, const std::string& content_type_lower,
                             const HeaderMap& headers, const FieldMap& query, const ByteSource& body) {
  if (body.empty()) return fail("empty mobile request");
  // The query's name wins over the header's, and a generated one comes last. The header is looked
  // up in lower case.
  std::optional<std::string> name = present_copy(query, {"name", "filename"});
  if (!name) {
    if (const std::string* header = lookup(headers, "x-file-name")) name = *header;
  }
  const std::string file_name = name ? *name : mobile_file_name(content_type_lower, now_ms());
  QY_CHECK(save_mobile_uploads(ctx, mobile_kind_from_mime(content_type_lower, file_name), file_name, body));
  return std::string("file received");
}

Result<std::string> text_body(const MobileItemsContext& ctx, const std::string& content_type_lower,
                              const HeaderMap& headers, const FieldMap& query, const ByteSource& body) {
  QY_TRY(raw, body.read_all());
  const std::string decoded = sanitize_utf8(raw);
  const std::string_view text = trimmed(decoded);
  // A body of blanks alone is kept as a file, while a body of 0 bytes ends in raw_file's error.
  if (text.empty()) return raw_file(ctx, content_type_lower, headers, query, body);
  if (text.starts_with("data:")) {
    std::optional<std::string> name = present_copy(query, {"name", "filename"});
    if (!name) {
      if (const std::string* header = lookup(headers, "x-file-name")) name = *header;
    }
    QY_CHECK(save_mobile_data_url(ctx, text, name));
    return std::string("file received");
  }
  QY_CHECK(emit_mobile_text(ctx, text));
  return std::string("text received");
}

}  // namespace

// ---- ByteSource ----

ByteSource ByteSource::memory(std::string_view bytes) {
  ByteSource s;
  // A view, not a copy: the bytes must outlive this source and its slices.
  s.memory_ = bytes;
  s.length_ = bytes.size();
  return s;
}

// `keep` holds whatever owns the descriptor; slices copy it, so the descriptor stays open as long
// as one of them lives. `size` is remembered apart from the length, so store_as can tell the whole
// file from a part.
ByteSource ByteSource::file(int fd, uint64_t size, std::shared_ptr<const void> keep) {
  ByteSource s;
  s.fd_ = fd;
  s.keep_ = std::move(keep);
  s.length_ = size;
  s.file_size_ = size;
  return s;
}

void ByteSource::set_known_signature(std::string kind, std::string signature) {
  known_kind_ = std::move(kind);
  known_signature_ = std::move(signature);
}

// The kind is hashed into a signature, so one prepared for another kind does not apply and the
// caller must compute its own.
const std::string* ByteSource::known_signature(std::string_view kind) const {
  return !known_signature_.empty() && known_kind_ == kind ? &known_signature_ : nullptr;
}

// Shares the bytes and clamps the range instead of failing: of 10 bytes, slice(8, 5) gives 2 and
// slice(12, 5) gives none.
ByteSource ByteSource::slice(uint64_t offset, uint64_t length) const {
  ByteSource s = *this;
  // The prepared signature describes the whole content, so a part must not inherit it.
  s.known_kind_.clear();
  s.known_signature_.clear();
  offset = std::min(offset, length_);
  // Compared with the remaining length rather than by adding offset and length, which could
  // overflow.
  length = std::min(length, length_ - offset);
  if (in_memory()) s.memory_ = memory_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  s.offset_ = offset_ + offset;
  s.length_ = length;
  return s;
}

// Gives fewer bytes than asked when the range passes the end, because slice clamps it.
Result<std::string> ByteSource::read(uint64_t offset, uint64_t length) const {
  ByteSource part = slice(offset, length);
  if (part.in_memory()) return std::string(part.memory_);
  return pread_exact(fd_, part.offset_, part.length_);
}

Result<std::string> ByteSource::read_all(uint64_t limit) const {
  if (length_ > limit) return fail(Error::invalid_arguments(kBodyTooLarge));
  return read(0, length_);
}

// A view handed to `take` is valid during that call only. `take` cannot stop the walk; one that
// has failed must ignore the blocks that follow.
Status ByteSource::for_each_block(const std::function<void(std::string_view)>& take) const {
  if (in_memory()) {
    for (size_t at = 0; at < memory_.size(); at += kBlock) take(memory_.substr(at, kBlock));
    return {};
  }
  std::string block;
  for (uint64_t at = 0; at < length_; at += kBlock) {
    QY_TRY(piece, pread_exact(fd_, offset_ + at, std::min<uint64_t>(kBlock, length_ - at)));
    take(piece);
  }
  return {};
}

Result<std::optional<uint64_t>> ByteSource::find(std::string_view needle, uint64_t from) const {
  // The last test also keeps the search from starting where the needle can no longer fit.
  if (needle.empty() || from >= length_ || length_ - from < needle.size()) return std::optional<uint64_t>{};
  if (in_memory()) {
    size_t at = memory_.find(needle, static_cast<size_t>(from));
    if (at == std::string_view::npos) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(at);
  }
  // Blocks overlap by the needle's length less one, so a match across two blocks is seen.
  const uint64_t step = std::max<uint64_t>(kBlock, needle.size() * 2);
  for (uint64_t at = from; at < length_;) {
    const uint64_t want = std::min<uint64_t>(step, length_ - at);
    QY_TRY(block, pread_exact(fd_, offset_ + at, want));
    size_t hit = block.find(needle);
    // Counted from the start of this source, not of the file, so the result can go straight into
    // slice or read.
    if (hit != std::string::npos) return std::optional<uint64_t>(at + hit);
    if (at + want >= length_) break;
    // With a needle of 10 bytes the second block starts at 1048576 - 9 = 1048567. The step is at
    // least twice the needle, so this moves forward even for a needle longer than a block.
    at += want - (needle.size() - 1);
  }
  return std::optional<uint64_t>{};
}

// Writes to a temporary sibling, flushes it, renames it to the target and flushes the folder, in
// this order, so the target's name does not appear on half-written content.
Status ByteSource::store_as(const fs::path& target) const {
  if (in_memory()) return write_file_atomic(target, memory_);
  const fs::path folder = target.parent_path();
  const fs::path temp = folder / temporary_sibling_name(target);
  // The whole spooled body: give the unnamed file a name instead of copying it.
  if (offset_ == 0 && length_ == file_size_ && ::fsync(fd_) == 0) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_);
    // Linked under the temporary name first, since linkat refuses an existing target where rename
    // replaces it. A failure, for instance across file systems, falls through to the copy below.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Error::io(err));
      }
      return sync_folder(folder);
    }
  }
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail(Error::io(errno));
  auto failed = [&](int err) -> Status {
    ::close(out);
    ::unlink(temp.c_str());
    return fail(Error::io(err));
  };
  // The copy reads through its own offset and leaves the shared descriptor's position alone; the
  // output's position does advance, so the write loop below can continue where this one stops.
  off_t in_at = static_cast<off_t>(offset_);
  uint64_t left = length_;
  bool kernel_copy = true;
  while (left > 0 && kernel_copy) {
    ssize_t n = ::copy_file_range(fd_, &in_at, out, nullptr, std::min<uint64_t>(left, 64u << 20), 0);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The kernel or file system cannot copy this pair of files directly; plain reads and writes
    // take over for what is left.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel_copy = false;
      break;
    }
    // A result of 0 with bytes still expected means the source is shorter than stated.
    return failed(n < 0 ? errno : EIO);
  }
  if (left > 0) {
    // With 100 bytes and 40 left, this is the range from 60 to the end.
    ByteSource rest = slice(length_ - left, left);
    int write_error = 0;
    auto copied = rest.for_each_block([&](std::string_view block) {
      // write may take part of a block, so the rest is offered again. After an error the condition
      // skips the remaining blocks.
      while (!block.empty() && write_error == 0) {
        ssize_t n = ::write(out, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = n < 0 ? errno : EIO;
          break;
        }
        block.remove_prefix(static_cast<size_t>(n));
      }
    });
    if (!copied) {
      ::close(out);
      ::unlink(temp.c_str());
      return fail(copied.error());
    }
    if (write_error != 0) return failed(write_error);
  }
  if (::fsync(out) != 0) return failed(errno);
  if (::close(out) != 0) {
    // `failed` is not used here, as it would close the descriptor a second time.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::io(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::io(err));
  }
  return sync_folder(folder);
}

// ---- the repeat filter ----

RecentMobileSignatures::RecentMobileSignatures(Clock clock) : clock_(std::move(clock)) {}

int64_t RecentMobileSignatures::now() const {
  // Without an injected clock, the current time in milliseconds.
  if (!clock_) return now_ms();
  int64_t t = clock_();
  return t < 0 ? 0 : t;
}

// Gives true when the caller now holds the signature and must release it, false for a repeat. A
// thread that already holds the signature must not claim it again, because it would wait for
// itself.
bool RecentMobileSignatures::claim(const std::string& signature) {
  std::unique_lock lock(mutex_);
  // While another request works on the same item, its outcome is unknown: if it succeeds this one
  // is a repeat, if it fails this one must deliver the item.
  released_.wait(lock, [&] { return !claimed_.contains(signature); });
  const int64_t t = now();
  // A time later than now, after the clock was set back, counts as age 0 instead of a negative
  // age.
  auto age = [t](int64_t seen) { return seen > t ? 0 : t - seen; };
  std::erase_if(seen_, [&](const auto& entry) { return age(entry.second) > kForgetAfterMs; });
  auto it = seen_.find(signature);
  if (it != seen_.end() && age(it->second) <= kRepeatWindowMs) {
    // Each repeat renews the window: after an item at 0 ms, resends at 2000 and 4000 ms are both
    // dropped, since the second is 2000 ms after the first.
    it->second = t;
    return false;
  }
  claimed_.insert(signature);
  return true;
}

void RecentMobileSignatures::release(const std::string& signature, bool taken) {
  {
    std::lock_guard lock(mutex_);
    claimed_.erase(signature);
    // The window starts when the item is done, not when it was claimed, so a slow upload does not
    // use it up.
    if (taken) seen_[signature] = now();
  }
  // Wakes all waiters because they may wait for different signatures; waking one could pick a
  // thread whose signature is still held.
  released_.notify_all();
}

size_t RecentMobileSignatures::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

// May block until another holder of the same signature has finished.
SignatureClaim::SignatureClaim(RecentMobileSignatures& table, std::string signature)
    : table_(table), signature_(std::move(signature)), claimed_(table_.claim(signature_)) {}

// An early return without taken() frees the signature unrecorded, so the phone's next attempt is
// accepted as new.
SignatureClaim::~SignatureClaim() {
  if (claimed_ && !done_) table_.release(signature_, false);
}

// Call this after the item was announced. The flag keeps the destructor from releasing a signature
// that another request may hold by then.
void SignatureClaim::taken() {
  if (claimed_ && !done_) table_.release(signature_, true);
  done_ = true;
}

RecentMobileSignatures& recent_mobile_signatures() {
  static RecentMobileSignatures table;
  return table;
}

// ---- small rules ----

FieldMap parse_query_string(std::string_view text) {
  FieldMap fields;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // Before the percent decoding, so an encoded plus survives: "1+2%2B3" becomes "1 2+3".
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return media::percent_decode_path(plus);
  };
  for (const std::string& piece : split(text, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view p(piece);
    std::string key = decode(p.substr(0, eq));
    // A piece without "=" is a key with an empty value, and a key given twice keeps the last one.
    std::string value = eq == std::string::npos ? std::string() : decode(p.substr(eq + 1));
    fields[std::move(key)] = std::move(value);
  }
  return fields;
}

// Unlike first_present, a blank string does not count: {"text": " ", "content": "hi"} gives "hi".
// Numbers and booleans come as their JSON text, so 12 gives "12"; null, arrays and objects are
// passed over.
std::optional<std::string> first_string_field(const Json* object,
                                              std::initializer_list<std::string_view> keys) {
  if (!object || !object->is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = object->find(std::string(key));
    if (it == object->end()) continue;
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!blank(s)) return s;
    } else if (it->is_number() || it->is_boolean()) {
      return it->dump();
    }
  }
  return std::nullopt;
}

// The usual keys are tried in this order before the other fields, so the choice is fixed when
// several fields hold data URLs. The value comes back trimmed.
std::optional<std::pair<std::string, std::string>> find_data_url_field(const FieldMap& fields) {
  auto usable = [](const std::string& value) {
    std::string_view t = trimmed(value);
    return t.size() >= 5 && t.starts_with("data:");
  };
  for (std::string_view key :
       {"dataUrl", "data_url", "data", "image", "file", "content", "text", "message"}) {
    const std::string* v = lookup(fields, key);
    if (v && usable(*v)) return std::pair(std::string(key), std::string(trimmed(*v)));
  }
  for (const auto& [key, value] : fields)
    if (usable(value)) return std::pair(key, std::string(trimmed(value)));
  return std::nullopt;
}

// Finds one parameter of a header line, the name compared whole and without regard to case, so
// "name" does not match "filename". In `form-data; name="a;b"; filename=x.png` the quoted
// semicolon splits nothing, and "filename" gives x.png.
std::optional<std::string> multipart_header_param(std::string_view line, std::string_view param) {
  size_t colon = line.find(':');
  std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
  // The disposition type comes first; parameters follow, each after a ";" outside quotes.
  size_t i = 0;
  auto skip_to_semicolon = [&] {
    bool quoted = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      // Steps over the escaped character, so an escaped quote does not end the quoted text.
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        return true;
      }
    }
    return false;
  };
  while (skip_to_semicolon()) {
    ++i;  // past the ";"
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t name_start = i;
    while (i < rest.size() && rest[i] != '=' && rest[i] != ';') ++i;
    std::string_view name = trim(rest.substr(name_start, i - name_start));
    // A parameter without a value; `i` rests on the ";" or the end, where skip_to_semicolon picks
    // up again.
    if (i >= rest.size() || rest[i] != '=') continue;
    ++i;  // past the "="
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::string value;
    bool closed = true;
    if (i < rest.size() && rest[i] == '"') {
      closed = false;
      for (++i; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          // The backslash is dropped and the next character taken as it is.
          value += rest[++i];
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += c;
        }
      }
    } else {
      size_t start = i;
      while (i < rest.size() && rest[i] != ';') ++i;
      value = std::string(trim(rest.substr(start, i - start)));
    }
    if (to_lower_ascii(name) == to_lower_ascii(param)) {
      // A quoted value that does not end is treated as missing, not as a shortened name.
      if (!closed) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::string mobile_kind_from_mime(std::string_view mime, std::string_view file_name) {
  const std::string m = to_lower_ascii(mime);
  size_t dot = file_name.rfind('.');
  const std::string ext =
      to_lower_ascii(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  auto one_of = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  // Tested before video and text, and by either sign: "a.png" is an image even when sent as
  // text/plain.
  if (m.starts_with("image/") || one_of({"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"})) return "image";
  if (m.starts_with("video/") || one_of({"mp4", "mov", "avi", "mkv", "webm"})) return "video";
  if (m.starts_with("text/")) return "text";
  return "file";
}

// For the type a sender states in words, as opposed to mobile_kind_from_mime. The first match
// wins, and an unknown word becomes "file".
std::string mobile_item_kind(std::string_view type) {
  const std::string t = to_lower_ascii(type);
  if (contains(t, "image") || t == "picture" || t == "photo") return "image";
  if (contains(t, "video")) return "video";
  if (contains(t, "text")) return "text";
  return "file";
}

// Expects a lower-case MIME type. "image/jpeg" at 1700000000000 gives an ending of
// "_1700000000000.jpg"; a type not listed, such as application/pdf, gets "bin".
std::string mobile_file_name(std::string_view mime, int64_t now_ms) {
  std::string_view ext = "bin";
  if (contains(mime, "png"))
    ext = "png";
  else if (contains(mime, "jpeg") || contains(mime, "jpg"))
    ext = "jpg";
  else if (contains(mime, "gif"))
    ext = "gif";
  else if (contains(mime, "webp"))
    ext = "webp";
  else if (contains(mime, "mp4"))
    ext = "mp4";
  else if (mime.starts_with("text/"))
    ext = "txt";
  return fmt::format("手机文件_{}.{}", now_ms < 0 ? 0 : now_ms, ext);
}

std::string mobile_text_signature(std::string_view text) {
  SipHasher h(0, 0);
  h.write(text);
  // This byte does not occur in UTF-8, so it marks the end of the text.
  h.write_u8(0xff);
  // The length is in bytes, so two Chinese characters count 6. The prefix keeps a text apart from
  // a link with the same content.
  return fmt::format("mobile-text:{}:{}", text.size(), hex64(h.finish()));
}

std::string mobile_link_signature(std::string_view address) {
  SipHasher h(0, 0);
  h.write(address);
  h.write_u8(0xff);
  return fmt::format("mobile-url:{}:{}", address.size(), hex64(h.finish()));
}

struct MobileFileSignature::State {
  SipHasher hasher{0, 0};
};

// The size is hashed before the content, so it must be known at the start. The order of these
// writes, the repeated size included, is part of the result; a change here would make signatures
// differ from those computed before.
MobileFileSignature::MobileFileSignature(std::string kind, uint64_t size)
    : kind_(std::move(kind)), size_(size), state_(std::make_shared<State>()) {
  state_->hasher.write(kind_);
  state_->hasher.write_u8(0xff);
  state_->hasher.write_u64_le(size_);
  state_->hasher.write_u64_le(size_);
}

void MobileFileSignature::take(std::string_view bytes) {
  state_->hasher.write(bytes);
  taken_ += bytes.size();
}

// No signature unless exactly the announced number of bytes came through, so a body cut short
// cannot pass for a complete one.
std::optional<std::string> MobileFileSignature::finish() const {
  if (taken_ != size_) return std::nullopt;
  return fmt::format("mobile-bytes:{}:{}:{}", kind_, size_, hex64(state_->hasher.finish()));
}

Result<std::string> mobile_file_signature(std::string_view kind, const ByteSource& bytes) {
  if (const std::string* known = bytes.known_signature(kind)) return *known;
  MobileFileSignature signature{std::string(kind), bytes.size()};
  QY_CHECK(bytes.for_each_block([&](std::string_view block) { signature.take(block); }));
  // Not empty here: for_each_block has either delivered bytes.size() bytes or returned its error
  // above.
  return *signature.finish();
}

// Must agree with handle_mobile_upload: true for the types whose branch there reads the whole
// body, false for multipart and raw files. Expects the type in lower case.
bool mobile_body_read_in_memory(std::string_view type) {
  if (contains(type, "multipart/form-data")) return false;
  if (contains(type, "application/json") || contains(type, "application/x-www-form-urlencoded")) return true;
  return type.empty() || type.starts_with("text/");
}

// ---- items ----

Status emit_mobile_text(const MobileItemsContext& ctx, std::string_view text) {
  // Signed without the surrounding blanks but sent with them, so "hi" and "hi " within the window
  // are one item.
  SignatureClaim claim(table_of(ctx), mobile_text_signature(trimmed(text)));
  if (!claim.is_new()) return {};
  Json payload = Json::object();
  payload["type"] = "text";
  payload["content"] = std::string(text);
  payload["name"] = kMobileTextName;
  payload["mobileSignature"] = claim.signature();
  payload["isQuickAccess"] = false;
  QY_CHECK(announce(ctx, payload));
  claim.taken();
  return {};
}

Status save_mobile_data_url(const MobileItemsContext& ctx, std::string_view data_url,
                            const std::optional<std::string>& name) {
  QY_TRY(parts, parse_data_url(trimmed(data_url)));
  const std::string mime = parts.mime.empty() ? "application/octet-stream" : parts.mime;
  // A missing, blank or placeholder name gives way to a generated one.
  const std::string file_name =
      name && !blank(*name) && *name != kMobileDefaultName ? *name : mobile_file_name(mime, now_ms());
  return save_mobile_uploads(ctx, mobile_kind_from_mime(mime, file_name), file_name,
                             ByteSource::memory(parts.bytes));
}

Status save_mobile_uploads(const MobileItemsContext& ctx, std::string_view kind, std::string_view name,
                           const ByteSource& bytes) {
  // Needs the complete content, so a body without a prepared signature is read once here and again
  // when it is stored.
  QY_TRY(signature, mobile_file_signature(kind, bytes));
  SignatureClaim claim(table_of(ctx), std::move(signature));
  if (!claim.is_new()) return {};

  const fs::path folder = ctx.data_dir / kMobileUploadsFolder;
  QY_CHECK(create_dirs(folder));
  const std::string safe = media::sanitize_file_name(name);
  const std::string extension = file_extension(safe);
  std::string path;
  {
    // Held over both the search and the store; otherwise two uploads of the same content could
    // each find nothing and store it twice. It is released before the inbox is written.
    QY_TRY(guard, media::lock_local_media_cache());
    QY_TRY(existing, find_identical(bytes, extension, folder));
    // The same content sent again after the repeat window is a new item, but it shares the file
    // already stored.
    if (existing) {
      path = media::display_path(*existing);
    } else {
      auto ns = now_ns();
      // The time in front keeps equal names apart, while the payload below carries the name as the
      // phone gave it.
      const fs::path target = folder / fmt::format("{}_{}", ns < 0 ? 0 : ns, safe);
      QY_CHECK(bytes.store_as(target));
      path = media::display_path(target);
    }
  }
  Json payload = Json::object();
  payload["type"] = std::string(kind);
  payload["content"] = std::string(name);
  payload["name"] = std::string(name);
  payload["path"] = path;
  payload["mobileSignature"] = claim.signature();
  payload["isQuickAccess"] = false;
  QY_CHECK(announce(ctx, payload));
  claim.taken();
  return {};
}

Result<size_t> parse_mobile_json_body(const MobileItemsContext& ctx, const Json& value) {
  if (value.is_array()) return json_array(ctx, value);
  if (value.is_object()) {
    auto items = value.find("items");
    // Where "items" is no array, the object is itself taken as one item.
    if (items != value.end() && items->is_array()) return json_array(ctx, *items);
    QY_CHECK(json_item(ctx, value));
    // Counts an item dropped as a repeat too, so a resend gets the same answer as the first try.
    return size_t{1};
  }
  return fail("json body must be object or array");
}

Result<std::string> handle_mobile_get(const MobileItemsContext& ctx, const FieldMap& query) {
  const std::string* value = first_present(query, {"text", "content", "message"});
  // A request without text is a mere connection test. The first key present decides, even if
  // blank: "text=&content=hi" also gives "connected".
  if (!value || blank(*value)) return std::string("connected");
  if (trimmed(*value).starts_with("data:")) {
    QY_CHECK(save_mobile_data_url(ctx, *value, present_copy(query, {"name", "filename"})));
    return std::string("file received");
  }
  QY_CHECK(emit_mobile_text(ctx, *value));
  return std::string("text received");
}

Result<std::string> handle_mobile_upload(const MobileItemsContext& ctx, const HeaderMap& headers,
                                         const FieldMap& query, const ByteSource& body) {
  const std::string* header = lookup(headers, "content-type");
  const std::string content_type = header ? *header : std::string();
  const std::string lower = to_lower_ascii(content_type);

  // Gets the header as it was sent, not the lower-case copy, for the sake of the boundary.
  if (contains(lower, "multipart/form-data")) return handle_multipart(ctx, content_type, body);
  if (contains(lower, "application/json")) {
    QY_TRY(text, body.read_all());
    QY_TRY(value, parse_json(text));
    QY_TRY(count, parse_mobile_json_body(ctx, value));
    return fmt::format("{} item(s) received", count);
  }
  if (contains(lower, "application/x-www-form-urlencoded")) {
    QY_TRY(raw, body.read_all());
    const FieldMap fields = parse_query_string(sanitize_utf8(raw));
    if (auto data = find_data_url_field(fields)) {
      QY_CHECK(
          save_mobile_data_url(ctx, data->second, present_copy(fields, {"name", "filename", "fileName"})));
      return std::string("file received");
    }
    if (const std::string* text = first_present(fields, {"text", "content", "message"})) {
      QY_CHECK(emit_mobile_text(ctx, *text));
      return std::string("text received");
    }
    // A body labelled as a form but without a known field is taken as plain text: "hello" parses
    // to an empty field of that name and is sent as "hello".
    return text_body(ctx, lower, headers, query, body);
  }
  if (lower.empty() || lower.starts_with("text/")) return text_body(ctx, lower, headers, query, body);
  // Other types are stored as they are, without loading the body, which may be a large file.
  return raw_file(ctx, lower, headers, query, body);
}

}  // namespace quillory::intake
