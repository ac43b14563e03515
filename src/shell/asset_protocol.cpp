/*
 * Answers a page's request for a local file with an HTTP-style response. Preparation checks the
 * page, the method and the address, opens the file and settles the range, and leaves the open
 * descriptor in the answer only when bytes are still to be sent. Serving builds on that: it reads
 * a range into memory but hands a whole file back as a path to stream. Refusals take the same
 * route as ready-made text responses, so callers handle one kind of result.
 */
#include "shell/asset_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::shell {

Result<std::string> asset_path_from_uri(std::string_view uri) {
  std::string prefix = std::string(kAssetOrigin) + "/";
  if (!starts_with_ci(uri, prefix)) return fail(fmt::format("not an asset address: {}", uri));
  std::string_view raw = uri.substr(prefix.size() - 1);  // keeps the leading '/'
  // The query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays part of
  // the file name.
  size_t end = raw.find_first_of("?#");
  if (end != std::string_view::npos) raw = raw.substr(0, end);
  std::string path = percent_decode(raw);
  // "/%2Fhome/x" names "/home/x": the encoded slash follows the address's own.
  if (starts_with_ci(raw, "/%2f") && path.starts_with("//")) path.erase(0, 1);
  // A zero byte would end the path early once it is passed to open as a C string. The length test
  // rejects a bare "/".
  if (path.find('\0') != std::string::npos || path.size() < 2)
    return fail(fmt::format("not an asset address: {}", uri));
  return path;
}

namespace {

// The entire trimmed text must be a decimal number; a sign, trailing characters or a value beyond
// 64 bits gives no result.
std::optional<uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The application's page reads answers, errors included, across origins: it needs its origin
// allowed and the range headers exposed.
void add_cors_headers(AssetResponse& r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  r.headers.emplace_back("Access-Control-Expose-Headers",
                         "Content-Range, Accept-Ranges, Content-Length, Content-Type");
  r.headers.emplace_back("Vary", "Origin");
}

AssetResponse error_response(int status, std::string reason, std::string text) {
  AssetResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.content_length = r.body.size();
  add_cors_headers(r);
  r.headers.emplace_back("Content-Length", std::to_string(r.content_length));
  return r;
}

}  // namespace

// With a size of 1000, "bytes=-200" gives start 800 and length 200, and "bytes=900-2000" gives
// start 900 and length 100. A malformed header yields None rather than an error.
RangeRequest parse_range_header(std::string_view header, uint64_t size, uint64_t max_length) {
  RangeRequest none;
  std::string_view h = trim(header);
  if (!starts_with_ci(h, "bytes=")) return none;
  std::string_view spec = trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return none;  // one range only; else whole file
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  RangeRequest out;
  if (first.empty()) {  // suffix: the last N bytes
    auto n = parse_u64(last);
    if (!n) return none;
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    uint64_t len = std::min(*n, size);
    out.range = {size - len, len};
  } else {
    auto start = parse_u64(first);
    if (!start) return none;
    std::optional<uint64_t> end;
    if (!last.empty()) {
      end = parse_u64(last);
      if (!end || *end < *start) return none;
    }
    // This also catches each start on an empty file, so size - 1 below cannot wrap around.
    if (*start >= size) return {RangeKind::Unsatisfiable, {}};
    uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    out.range = {*start, stop - *start + 1};
  }
  out.kind = RangeKind::Satisfiable;
  // The start stays put and only the tail is dropped, even for a suffix range; the client has to
  // ask again for the rest.
  if (out.range.length > max_length) out.range.length = max_length;
  return out;
}

AssetAnswer::~AssetAnswer() {
  if (fd >= 0) ::close(fd);
}

AssetAnswer::AssetAnswer(AssetAnswer&& other) noexcept
    : head(std::move(other.head)), path(std::move(other.path)), fd(other.fd), offset(other.offset) {
  // The moved-from answer must give up the descriptor, or both destructors would close it.
  other.fd = -1;
}

AssetAnswer prepare_asset_answer(const AssetRequest& request, uint64_t max_range_bytes) {
  AssetAnswer answer;
  // Moves the answer out, so each call has to be returned at once. The descriptor is not in the
  // answer yet at that point, which is why paths that fail after open close it themselves.
  auto refuse = [&](int status, std::string reason, std::string text) {
    answer.head = error_response(status, std::move(reason), std::move(text));
    return std::move(answer);
  };
  if (!request.from_app_page)
    return refuse(403, "Forbidden", "the asset protocol answers only the application's pages");
  bool head = request.method == "HEAD";
  if (!head && request.method != "GET")
    return refuse(405, "Method Not Allowed", fmt::format("method {} not allowed", request.method));
  auto path = asset_path_from_uri(request.uri);
  if (!path) return refuse(400, "Bad Request", path.error().text());

  // Non-blocking, so that a FIFO answers "not a file" instead of waiting for a writer.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    int status = err == ENOENT || err == ENOTDIR ? 404 : 403;
    return refuse(status, status == 404 ? "Not Found" : "Forbidden", os_error_text(err));
  }
  struct stat st {};
  // Checking the open descriptor instead of the path ensures that the type and size belong to the
  // file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(404, "Not Found", fmt::format("not a file: {}", *path));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  char head_bytes[512];
  // pread leaves the file position at 0, so later readers are unaffected. A failed read just gives
  // the type detection no bytes to look at.
  ssize_t got = ::pread(fd, head_bytes, sizeof head_bytes, 0);
  std::string_view sniff(head_bytes, got > 0 ? static_cast<size_t>(got) : 0);

  AssetResponse& r = answer.head;
  r.content_type = content_type_for(*path, sniff);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  add_cors_headers(r);

  RangeRequest range = request.range ? parse_range_header(*request.range, size, max_range_bytes)
                                     : RangeRequest{};
  if (range.kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    answer.head = error_response(416, "Range Not Satisfiable", "range not satisfiable");
    answer.head.headers.emplace_back("Accept-Ranges", "bytes");
    answer.head.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return answer;
  }
  if (range.kind == RangeKind::Satisfiable) {
    r.status = 206;
    r.reason = "Partial Content";
    r.content_length = range.range.length;
    answer.offset = range.range.start;
    // The end in Content-Range is inclusive: start 0 and length 100 of 1000 bytes reads "bytes
    // 0-99/1000".
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.range.start,
                                       range.range.start + range.range.length - 1, size));
  } else {
    r.content_length = size;
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.content_length));
  // A HEAD answer keeps the status, length and range headers a GET would get, but carries no
  // descriptor.
  if (head) {
    ::close(fd);
  } else {
    answer.fd = fd;
    answer.path = *path;
  }
  return answer;
}

AssetResponse serve_asset_request(const AssetRequest& request, uint64_t max_range_bytes) {
  AssetAnswer answer = prepare_asset_answer(request, max_range_bytes);
  AssetResponse r = std::move(answer.head);
  // Refusals and HEAD answers have no descriptor and are complete as they are.
  if (answer.fd < 0) return r;
  if (r.status != 206) {
    // Only the path is passed on; the descriptor closes when answer goes out of scope.
    r.stream_file = answer.path;
    return r;
  }
  r.body.resize(r.content_length);
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from done, retries after a
  // signal, and stops at end of file or on an error.
  while (done < r.content_length) {
    ssize_t n = ::pread(answer.fd, r.body.data() + done, r.content_length - done,
                        static_cast<off_t>(answer.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  // The headers already promise content_length bytes, so a short body is replaced by an error
  // instead of being sent.
  if (done != r.content_length)
    return error_response(500, "Internal Server Error", "the file changed while it was read");
  return r;
}

}  // namespace quillory::shell
