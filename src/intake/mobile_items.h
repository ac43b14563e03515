#pragma once
// What a phone's request carries, turned into items: texts and links are announced, files are
// stored in `mobile_uploads` (an identical file there is reused) and then announced, each with
// "mobile-data-received". A repeat filter drops an item seen during the last 2.5 s.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::intake {

inline constexpr const char* kMobileDataReceived = "mobile-data-received";
inline constexpr const char* kMobileUploadsFolder = "mobile_uploads";
inline constexpr const char* kMobileTextName = "手机文本";
inline constexpr const char* kMobileDefaultName = "手机内容";
// The answer for a body above what may be taken (413).
inline constexpr const char* kBodyTooLarge = "request body too large";
// Body forms read whole into memory (JSON, form, text, a multipart text field) stop here.
inline constexpr uint64_t kMobileInMemoryLimit = 64ull << 20;

using FieldMap = std::map<std::string, std::string>;
using HeaderMap = std::map<std::string, std::string>;  // lower-case names

// Bytes of a request body: a view of memory, or a range of an open file (the body spooled by
// the server). Copies share the file; `keep` holds it open.
class ByteSource {
 public:
  ByteSource() = default;
  static ByteSource memory(std::string_view bytes);
  static ByteSource file(int fd, uint64_t size, std::shared_ptr<const void> keep);

  uint64_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool in_memory() const { return fd_ < 0; }
  // The part [offset, offset + length), clamped to this one.
  ByteSource slice(uint64_t offset, uint64_t length) const;

  Result<std::string> read(uint64_t offset, uint64_t length) const;
  // The whole; kBodyTooLarge when longer than `limit`.
  Result<std::string> read_all(uint64_t limit = kMobileInMemoryLimit) const;
  // Hands the bytes over in order, in blocks of at most 1 MiB.
  Status for_each_block(const std::function<void(std::string_view)>& take) const;
  // The first `needle` at or after `from`, as an offset into this source; nullopt when none.
  Result<std::optional<uint64_t>> find(std::string_view needle, uint64_t from) const;

  // Writes the bytes to a new file `target` (temporary sibling, flushed, renamed into place).
  Status store_as(const std::filesystem::path& target) const;

  // The file signature of these bytes as `kind`, worked out on their way in; a slice drops it.
  void set_known_signature(std::string kind, std::string signature);
  const std::string* known_signature(std::string_view kind) const;

 private:
  std::string_view memory_;
  int fd_ = -1;
  std::shared_ptr<const void> keep_;
  uint64_t offset_ = 0, length_ = 0;
  uint64_t file_size_ = 0;
  std::string known_kind_, known_signature_;
};

// The repeat filter: signature -> when it was last taken (ms since the epoch). A signature is
// recorded only once its item was stored and announced, so a failed save can be retried; two
// threads with the same new item take it once (the second waits for the first and then counts
// as its repeat, or takes it when the first failed).
class RecentMobileSignatures {
 public:
  using Clock = std::function<int64_t()>;
  // `clock`: ms since the epoch; none reads the system clock (0 before 1970).
  explicit RecentMobileSignatures(Clock clock = {});

  // True: the item is new and is the caller's until release(signature, taken). False: a repeat
  // within 2500 ms of the last time it was seen; that time is refreshed.
  bool claim(const std::string& signature);
  void release(const std::string& signature, bool taken);

  size_t size() const;  // entries held (after the last pruning)

 private:
  int64_t now() const;
  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, int64_t> seen_;
  std::set<std::string> claimed_;
};

// One claim, released as not taken unless taken() was called.
class SignatureClaim {
 public:
  SignatureClaim(RecentMobileSignatures& table, std::string signature);
  ~SignatureClaim();
  SignatureClaim(const SignatureClaim&) = delete;
  SignatureClaim& operator=(const SignatureClaim&) = delete;
  bool is_new() const { return claimed_; }
  const std::string& signature() const { return signature_; }
  void taken();

 private:
  RecentMobileSignatures& table_;
  std::string signature_;
  bool claimed_ = false;
  bool done_ = false;
};

// The process-wide table.
RecentMobileSignatures& recent_mobile_signatures();

struct MobileItemsContext {
  std::filesystem::path data_dir;                // `mobile_uploads` lies here
  shell::Shell* shell = nullptr;                 // "mobile-data-received" to all windows
  RecentMobileSignatures* signatures = nullptr;  // none: the process-wide table
};

// ---- small rules ----

// "&"-separated pieces split at their first "="; "+" is a space, then %XX decoding (invalid
// UTF-8 replaced). A later key replaces an earlier one.
FieldMap parse_query_string(std::string_view text);

// The first key (in order) whose value is a non-blank string (as stored), a number or a boolean
// (their JSON text); none for no object or no such key.
std::optional<std::string> first_string_field(const Json* object,
                                              std::initializer_list<std::string_view> keys);

// A field whose trimmed value starts with "data:" (at least 5 bytes): the known keys first, then
// any field in key order. The key and the trimmed value.
std::optional<std::pair<std::string, std::string>> find_data_url_field(const FieldMap& fields);

// The value of one parameter of a Content-Disposition line: parameters are split at ";" outside
// quotes and named exactly (letter case ignored), so "name" is never read from "filename=".
// Quoted values lose their quotes and backslash escapes; bare values are trimmed.
std::optional<std::string> multipart_header_param(std::string_view line, std::string_view param);

std::string mobile_kind_from_mime(std::string_view mime, std::string_view file_name);
std::string mobile_item_kind(std::string_view type);
// "手机文件_{ms}.{ext}" with the extension the MIME text suggests.
std::string mobile_file_name(std::string_view mime, int64_t now_ms);

// The signatures: "mobile-text:{len}:{hash}", "mobile-url:{len}:{hash}" (trimmed text) and
// "mobile-bytes:{kind}:{len}:{hash}", the hash SipHash-1-3 (zero key) in lower-case hex.
std::string mobile_text_signature(std::string_view trimmed);
std::string mobile_link_signature(std::string_view trimmed);
Result<std::string> mobile_file_signature(std::string_view kind, const ByteSource& bytes);

// The file signature fed piece by piece, for bytes of a known count (as they arrive).
class MobileFileSignature {
 public:
  MobileFileSignature(std::string kind, uint64_t size);
  void take(std::string_view bytes);
  const std::string& kind() const { return kind_; }
  // The signature; the pieces taken must add up to the size given.
  std::optional<std::string> finish() const;

 private:
  std::string kind_;
  uint64_t size_, taken_ = 0;
  struct State;
  std::shared_ptr<State> state_;
};

// ---- items ----

// "connected", "text received" or "file received".
Result<std::string> handle_mobile_get(const MobileItemsContext& ctx, const FieldMap& query);
// "text received", "file received" or "{} item(s) received".
Result<std::string> handle_mobile_upload(const MobileItemsContext& ctx, const HeaderMap& headers,
                                         const FieldMap& query, const ByteSource& body);
// The number of items taken from a JSON body.
Result<size_t> parse_mobile_json_body(const MobileItemsContext& ctx, const Json& value);

Status emit_mobile_text(const MobileItemsContext& ctx, std::string_view text);
Status save_mobile_data_url(const MobileItemsContext& ctx, std::string_view data_url,
                            const std::optional<std::string>& name);
Status save_mobile_uploads(const MobileItemsContext& ctx, std::string_view kind, std::string_view name,
                           const ByteSource& bytes);

// Which body forms are read whole into memory, by the lower-case content type ("" for none).
bool mobile_body_read_in_memory(std::string_view content_type_lower);

}  // namespace quillory::intake
