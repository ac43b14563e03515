#include "media/media_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>

#include "media/file_names.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// ---- the lock ----

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<bool>& cache_poisoned() {
  static std::atomic<bool> poisoned{false};
  return poisoned;
}

// ---- small helpers ----

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx, data, size); }
  std::string hex(bool upper) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      text += digits[out[i] >> 4];
      text += digits[out[i] & 0x0f];
    }
    return text;
  }
};

std::string sha256_upper(std::string_view bytes) {
  DigestContext digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex(true);
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One read(2) of up to `size` bytes, retried on EINTR.
Result<size_t> read_once(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

uint64_t modified_millis(const struct stat& st) {
  int64_t sec = st.st_mtim.tv_sec;
  int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto whole = static_cast<uint64_t>(sec);
  auto extra = static_cast<uint64_t>(nsec) / 1'000'000u;
  if (whole > (kMax - extra) / 1000u) return kMax;
  return whole * 1000u + extra;
}

void put_le64(DigestContext& digest, uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  digest.update(bytes.data(), bytes.size());
}

std::string_view url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return url.substr(0, colon);
}

}  // namespace

// ---- lock ----

LocalMediaCacheGuard::LocalMediaCacheGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LocalMediaCacheGuard::LocalMediaCacheGuard(LocalMediaCacheGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

LocalMediaCacheGuard::~LocalMediaCacheGuard() {
  // Leaving by an exception means the folder may hold a half-done write: break the lock.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    cache_poisoned().store(true);
  }
}

Result<LocalMediaCacheGuard> lock_local_media_cache() {
  std::unique_lock lock(cache_mutex());
  if (cache_poisoned().load()) return fail(kMediaCacheLockPoisoned);
  return LocalMediaCacheGuard(std::move(lock));
}

// ---- digests ----

Result<std::string> file_sha256(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(fmt::format("读取文件失败: {}", os_error_text(errno)));
  DigestContext digest;
  constexpr size_t kBlock = 1 << 20;
  auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto n = read_once(file.get(), buffer.get(), kBlock);
    if (!n) return fail(fmt::format("计算 SHA256 失败: {}", n.error()));
    if (*n == 0) break;
    digest.update(buffer.get(), *n);
  }
  return digest.hex(true);
}

Result<FastFileFingerprint> fast_file_fingerprint(std::string_view path_or_url) {
  fs::path path = local_path_from_url(path_or_url).value_or(std::string(path_or_url));
  if (!is_regular_file_followed(path)) return fail("not a local file");
  fs::path resolved = canonical_or_self(path);

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return fail(os_error_text(errno));
  FastFileFingerprint out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_at = modified_millis(st);

  FileHandle file(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error_text(errno));

  constexpr size_t kWindow = 65536;
  DigestContext digest;
  constexpr std::string_view kLabel = "quillory-fast-fingerprint-v1";
  digest.update(kLabel.data(), kLabel.size());
  put_le64(digest, out.size);
  put_le64(digest, out.modified_at);
  auto buffer = std::make_unique<char[]>(kWindow);
  auto head = read_once(file.get(), buffer.get(), kWindow);
  if (!head) return fail(head.error());
  digest.update(buffer.get(), *head);
  if (out.size > 2 * kWindow) {
    if (::lseek(file.get(), static_cast<off_t>(out.size - kWindow), SEEK_SET) < 0) {
      return fail(os_error_text(errno));
    }
    auto tail = read_once(file.get(), buffer.get(), kWindow);
    if (!tail) return fail(tail.error());
    digest.update(buffer.get(), *tail);
  }
  out.fingerprint = digest.hex(false);
  out.path = display_path(resolved);
  return out;
}

// ---- reuse ----

Result<std::optional<fs::path>> find_file_with_bytes(std::string_view bytes, std::string_view extension,
                                                     const fs::path& folder) {
  std::string_view ext = trim_unicode(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string wanted_ext = lower_ascii(ext);
  const std::string wanted_digest = sha256_upper(bytes);

  QY_TRY(entries, list_folder(folder));
  for (const fs::path& candidate : entries) {
    if (!is_regular_file_followed(candidate)) continue;
    if (file_extension(candidate.native()) != wanted_ext) continue;
    auto length = file_length(candidate);
    if (!length || *length != bytes.size()) continue;
    auto digest = file_sha256(candidate);
    if (!digest || *digest != wanted_digest) continue;
    return std::optional<fs::path>(canonical_or_self(candidate));
  }
  return std::optional<fs::path>{};
}

Result<std::optional<fs::path>> find_duplicate_file(const fs::path& source, const fs::path& folder,
                                                    const std::optional<fs::path>& excluded) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(os_error_text(errno));
  const auto source_length = static_cast<uint64_t>(st.st_size);
  const std::string source_ext = file_extension(source.native());
  const fs::path source_canonical = canonical_or_self(source);
  std::optional<fs::path> excluded_canonical;
  if (excluded) excluded_canonical = canonical_or_self(*excluded);

  QY_TRY(entries, list_folder(folder));
  std::optional<std::string> source_digest;
  for (const fs::path& entry : entries) {
    if (!is_regular_file_followed(entry)) continue;
    if (file_extension(entry.native()) != source_ext) continue;
    fs::path candidate = canonical_or_self(entry);
    if (candidate == source_canonical) continue;
    if (excluded_canonical && candidate == *excluded_canonical) continue;
    auto length = file_length(candidate);
    if (!length || *length != source_length) continue;
    if (!source_digest) {
      QY_TRY(digest, file_sha256(source_canonical));
      source_digest = std::move(digest);
    }
    auto digest = file_sha256(candidate);
    if (!digest || *digest != *source_digest) continue;
    return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>{};
}

// ---- the uploads saver ----

Result<std::string> save_data_url_upload(const fs::path& data_dir, std::string_view file_name,
                                         std::string_view data_url) {
  QY_TRY(parts, parse_data_url(data_url));
  const std::string& bytes = parts.bytes;

  fs::path folder = data_dir / kUploadsFolderName;
  QY_CHECK(create_dirs(folder));
  const std::string safe_name = sanitize_file_name(file_name);
  const std::string extension = file_extension(safe_name);

  QY_TRY(guard, lock_local_media_cache());
  QY_TRY(existing, find_file_with_bytes(bytes, extension, folder));
  if (existing) return display_path(*existing);

  const int64_t nanos = now_ns();
  if (nanos < 0) return fail("second time provided was later than self");
  fs::path target = folder / fmt::format("{}_{}", nanos, safe_name);
  QY_CHECK(write_file_atomic(target, bytes));
  return display_path(target);
}

// ---- downloads ----

Status media_download_redirect_policy(std::string_view target, const std::vector<std::string>& visited) {
  if (visited.size() >= 6) return fail("media download exceeded the redirect limit");
  if (lower_ascii(url_scheme(target)) == "https") return {};
  return fail("media download redirects must use HTTPS");
}

}  // namespace quillory::media
