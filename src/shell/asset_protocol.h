#pragma once
// Local files by path for the application's pages ("asset://localhost/<percent-encoded path>"),
// with byte ranges so media can seek.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace quillory::shell {

// The local path inside an asset address.
Result<std::string> asset_path_from_uri(std::string_view uri);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeKind {
  None,           // no header, or one to ignore (malformed, several ranges): the whole file
  Satisfiable,    // answer 206 with `range`
  Unsatisfiable,  // answer 416
};

struct RangeRequest {
  RangeKind kind = RangeKind::None;
  ByteRange range;
};

// Reads a Range header against a file of `size` bytes; a range longer than `max_length` is
// cut to it (the answer says which bytes it carries).
RangeRequest parse_range_header(std::string_view header, uint64_t size, uint64_t max_length);

struct AssetRequest {
  std::string method = "GET";
  std::string uri;
  std::optional<std::string> range;  // the Range header
  bool from_app_page = false;        // the requesting page is one of the application's own
};

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // Either the body itself, or the whole file to stream (large answers without a range).
  std::string body;
  std::optional<std::filesystem::path> stream_file;
  uint64_t content_length = 0;
};

inline constexpr uint64_t kMaxRangeChunk = 8ull * 1024 * 1024;

// An answer without its bytes: the head, and for a GET that succeeded, the open file and the
// offset its `head.content_length` bytes start at.
struct AssetAnswer {
  AssetResponse head;
  std::filesystem::path path;
  int fd = -1;
  uint64_t offset = 0;
  AssetAnswer() = default;
  AssetAnswer(AssetAnswer&& other) noexcept;
  AssetAnswer& operator=(AssetAnswer&&) = delete;
  ~AssetAnswer();
};

AssetAnswer prepare_asset_answer(const AssetRequest& request, uint64_t max_range_bytes);

AssetResponse serve_asset_request(const AssetRequest& request,
                                  uint64_t max_range_bytes = kMaxRangeChunk);

}  // namespace quillory::shell
