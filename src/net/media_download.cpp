/*
 * Fetches a media URL into a temporary sibling file and puts it in the target's place only after
 * the whole body is written and flushed. download_media_with_fallback decides whether the proxy or
 * the direct road goes first and passes a client for each try to download_to_file, which judges
 * the reply head, writes the chunks and makes the final move. Both client builders install
 * media_redirect_policy, so redirects obey the same rules on either road. The direct-first host
 * list is process-wide state, copied out and replaced under a mutex, so that lock is not held
 * during a transfer.
 */
#include "net/media_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace quillory::net {
namespace fs = std::filesystem;
namespace {

std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared list, so callers must hold hosts_mutex() for as long as they
// use it.
DirectFirstMediaHosts& hosts_setting() {
  // The application's cloud API, the result bucket, the ZORV bucket and the image CDN, plus the
  // object-storage domain of the result bucket's region.
  static DirectFirstMediaHosts hosts{{"api.quillory.app", "quillory-results.oss-cn-hangzhou.aliyuncs.com",
                                      "zorv-files.s3.amazonaws.com", "img.quillory.app"},
                                     ".oss-cn-hangzhou.aliyuncs.com"};
  return hosts;
}

// A Content-Type holding anything but tab and printable ASCII counts as absent.
std::optional<std::string> usable_content_type(const HttpResponseHead& head) {
  auto value = head.header("content-type");
  if (!value) return std::nullopt;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and the upper
  // bound would not describe them.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// Returns the refusal text, or nullopt when the type is acceptable. Parameters are cut off and
// case is ignored: " Image/PNG; q=1" is judged as "image/png". Any accepts even a missing header,
// while the other kinds refuse a missing or blank one.
std::optional<std::string> media_type_mismatch(const std::optional<std::string>& content_type,
                                               ExpectedMediaKind kind) {
  if (kind == ExpectedMediaKind::Any) return std::nullopt;
  std::string_view value = content_type ? trim(*content_type) : std::string_view{};
  if (value.empty()) return std::string("download response is missing Content-Type");
  std::string type = to_lower_ascii(trim(value.substr(0, value.find(';'))));
  const bool image = type.size() >= 6 && type.starts_with("image/");
  const bool video = type.starts_with("video/");
  bool ok = kind == ExpectedMediaKind::Image   ? image
            : kind == ExpectedMediaKind::Video ? video
                                               : image || video;
  if (ok) return std::nullopt;
  return fmt::format("download response is not the expected media type: {}", value);
}

Status flush_to_disk(int fd) {
  // A signal can interrupt fsync before it finishes; that is no disk error, so the call is
  // repeated.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::io(errno));
  }
  return {};
}

// Uses the error_code overload so that a failed cleanup neither throws nor hides the error being
// reported. A file that does not exist is fine.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status move_into_place(const fs::path& temp, const fs::path& target, bool rename_only) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  // errno is saved at once because later library calls may overwrite it. rename fails across file
  // systems, for example; the copy below then serves callers that did not ask for rename_only.
  const int err = errno;
  if (rename_only) return fail(Error::io(err));
  std::error_code ec;
  fs::copy_file(temp, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::io(ec.value()));
  fs::remove(temp, ec);
  if (ec) return fail(Error::io(ec.value()));
  return {};
}

}  // namespace

bool DirectFirstMediaHosts::matches(std::string_view host) const {
  for (const std::string& name : exact) {
    if (host == name) return true;
  }
  // ends_with is true for an empty suffix, so without the first test an unset suffix would match
  // every host. A suffix that begins with a dot matches subdomains but not the bare domain.
  return !suffix.empty() && host.ends_with(suffix);
}

DirectFirstMediaHosts direct_first_media_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_setting();
}

void set_direct_first_media_hosts(DirectFirstMediaHosts hosts) {
  std::lock_guard lock(hosts_mutex());
  hosts_setting() = std::move(hosts);
}

Status media_redirect_policy(std::string_view target, const std::vector<std::string>& visited) {
  // Exactly 5 visited addresses still pass; the sixth is refused. The limit is tested before the
  // scheme, so it decides the message when both rules are broken.
  if (visited.size() > 5) return fail("media download exceeded the redirect limit");
  if (url_scheme(target).value_or("") != "https") return fail("media download redirects must use HTTPS");
  return {};
}

fs::path download_temp_path(const fs::path& target) {
  return temp_sibling_path(fs::path(target).replace_extension(), "", ".download.tmp");
}

Result<HttpClient> build_download_client(const fs::path& data_dir,
                                         std::optional<std::string_view> explicit_proxy,
                                         uint64_t timeout_secs, uint64_t max_bytes) {
  ClientOptions options = standard_client_options(timeout_secs);
  options.redirect_rule = media_redirect_policy;
  options.max_body_bytes = max_bytes;
  options.stream_buffer_bytes = kDownloadStreamBufferBytes;
  // A proxy that cannot be applied is reported as a Builder failure, so its text reads "builder
  // error: " plus the cleaned cause, like the client's other errors.
  if (Status ok = apply_chosen_proxy(options, resolve_network_proxy(data_dir, explicit_proxy)); !ok) {
    NetworkError e;
    e.kind = NetworkErrorKind::Builder;
    e.causes.push_back(ok.error().text());
    return fail(network_failure(e, client_error_text(e)));
  }
  return HttpClient(std::move(options));
}

// Apart from the proxy, the options match build_download_client. Keep the two in step, or a retry
// would run under other limits than the first try.
Result<HttpClient> build_direct_download_client(uint64_t timeout_secs, uint64_t max_bytes) {
  ClientOptions options = standard_client_options(timeout_secs);
  options.redirect_rule = media_redirect_policy;
  options.max_body_bytes = max_bytes;
  options.stream_buffer_bytes = kDownloadStreamBufferBytes;
  options.proxy_mode = ProxyMode::None;
  return HttpClient(std::move(options));
}

Result<std::optional<std::string>> download_to_file(const HttpClient& client, std::string_view url,
                                                    const fs::path& target, bool rename_only,
                                                    ExpectedMediaKind kind) {
  const fs::path temp = download_temp_path(target);
  HttpRequest request = HttpRequest::get(std::string(url));
  request.header("Accept", kMediaAccept);

  std::optional<std::string> refusal;
  std::optional<std::string> content_type;
  // fd doubles as a progress mark: it stays -1 until on_head has accepted the reply and opened the
  // temporary file.
  int fd = -1;
  auto on_head = [&](const HttpResponseHead& head) {
    // Status and media type are checked before the file is opened, so an error page or a wrong
    // type never reaches the disk. The reason goes into refusal, which is read after the transfer
    // returns.
    if (head.status < 200 || head.status > 299) {
      refusal = fmt::format("下载失败，HTTP 状态码：{}", http_status_text(head.status));
      return false;
    }
    content_type = usable_content_type(head);
    if (auto mismatch = media_type_mismatch(content_type, kind)) {
      refusal = std::move(mismatch);
      return false;
    }
    // Removing a leftover first makes open create a new file instead of reusing the old one with
    // its permissions or following a link left at that name.
    remove_quietly(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      refusal = os_error_text(errno);
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view data) -> std::expected<void, ChunkFailure> {
    if (Status ok = write_all(fd, data); !ok) return std::unexpected(ChunkFailure{ok.error().text(), true});
    return {};
  };
  auto abandon = [&] {
    if (fd >= 0) ::close(fd);
    remove_quietly(temp);
  };

  NetResult<HttpResponseHead> sent = client.send_streaming(request, on_head, on_chunk);
  if (!sent) {
    // An open descriptor means the head was accepted and the body was under way, which selects the
    // "writing" prefix; otherwise the request itself failed.
    const bool writing = fd >= 0;
    abandon();
    return fail(network_failure_after(sent.error(), writing ? "写入下载文件失败：" : "下载请求失败："));
  }
  if (refusal) {
    if (fd >= 0) abandon();
    return fail(std::move(*refusal));
  }
  // The flush comes before the move so that, after a crash, the target's name does not point at
  // data that was never written out.
  if (Status ok = flush_to_disk(fd); !ok) {
    abandon();
    return fail(ok.error());
  }
  ::close(fd);
  // The descriptor is closed by now, so a failed move only removes the file; calling abandon would
  // close the same number twice, and another thread may already have reused it.
  if (Status ok = move_into_place(temp, target, rename_only); !ok) {
    remove_quietly(temp);
    return fail(ok.error());
  }
  return content_type;
}

Result<std::optional<std::string>> download_media_with_fallback(
    const fs::path& data_dir, std::string_view url, const fs::path& target,
    std::optional<std::string_view> explicit_proxy, uint64_t timeout_secs, bool rename_only,
    ExpectedMediaKind kind, uint64_t max_bytes) {
  const bool proxy_in_effect = resolve_network_proxy(data_dir, explicit_proxy).has_value();
  std::optional<std::string> host = url_host(url);
  const fs::path temp = download_temp_path(target);
  // Takes the client still wrapped in its Result, so a client that cannot be built counts as a
  // failed try and leads to the other road too.
  auto attempt = [&](Result<HttpClient> client) -> Result<std::optional<std::string>> {
    if (!client) return fail(std::move(client).error());
    return download_to_file(*client, url, target, rename_only, kind);
  };

  // An existing target stays whole through both attempts: only the final move replaces it.
  if (proxy_in_effect && host && direct_first_media_hosts().matches(*host)) {
    auto direct = attempt(build_direct_download_client(timeout_secs, max_bytes));
    // Every failure leads to the proxied try, including an HTTP error status or a wrong media
    // type, not just connection trouble.
    if (direct) return direct;
    remove_quietly(temp);
    auto proxied = attempt(build_download_client(data_dir, explicit_proxy, timeout_secs, max_bytes));
    if (proxied) return proxied;
    return fail(proxied.error().with_prefix(fmt::format("直连下载失败：{}；代理下载也失败：", direct.error())));
  }

  auto proxied = attempt(build_download_client(data_dir, explicit_proxy, timeout_secs, max_bytes));
  if (proxied) return proxied;
  // A proxy named by the caller is binding, so its failure is not answered by going around it. A
  // blank value counts as not given.
  if (explicit_proxy && !trim(*explicit_proxy).empty()) return proxied;
  // With no proxy resolved, the try above was already direct, and a second one would only repeat
  // it.
  if (!resolve_network_proxy(data_dir, explicit_proxy)) return proxied;
  remove_quietly(temp);
  auto client = build_direct_download_client(timeout_secs, max_bytes);
  if (!client) return fail(std::move(client).error());
  auto direct = download_to_file(*client, url, target, rename_only, kind);
  if (direct) return direct;
  return fail(direct.error().with_prefix(fmt::format("{}；无代理直连重试也失败：", proxied.error())));
}

}  // namespace quillory::net
