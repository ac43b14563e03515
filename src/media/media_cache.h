#pragma once
// The application's own media folders: the data-URL saver for `uploads`, content-based reuse of
// identical files, the one lock that serialises look-up and write, the two file digests, and the
// redirect rule of media downloads.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::media {

inline constexpr const char* kUploadsFolderName = "uploads";
inline constexpr const char* kMediaCacheLockPoisoned = "local media cache lock poisoned";

// Held from before the look-up for an identical file until after the new file is written, by
// every writer into a local media folder. A holder that leaves by an exception breaks the lock
// for the rest of the process.
class LocalMediaCacheGuard {
 public:
  LocalMediaCacheGuard(LocalMediaCacheGuard&& other) noexcept;
  LocalMediaCacheGuard& operator=(LocalMediaCacheGuard&&) = delete;
  LocalMediaCacheGuard(const LocalMediaCacheGuard&) = delete;
  LocalMediaCacheGuard& operator=(const LocalMediaCacheGuard&) = delete;
  ~LocalMediaCacheGuard();

 private:
  friend Result<LocalMediaCacheGuard> lock_local_media_cache();
  explicit LocalMediaCacheGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_ = 0;
};

// Waits for the lock; "local media cache lock poisoned" once it is broken.
Result<LocalMediaCacheGuard> lock_local_media_cache();

// Decodes the data URL's payload (strict base64 after the first comma; "invalid data url"
// without one) and stores it in <data_dir>/uploads as "<ns since epoch>_<sanitised name>",
// unless a file with the same bytes and extension is already there. Returns that file's path.
Result<std::string> save_data_url_upload(const std::filesystem::path& data_dir, std::string_view file_name,
                                         std::string_view data_url);

// The canonical path of a regular file in `folder` (one level) with this extension (leading dots
// and letter case ignored) and exactly these bytes; none when there is no such file.
Result<std::optional<std::filesystem::path>> find_file_with_bytes(std::string_view bytes,
                                                                  std::string_view extension,
                                                                  const std::filesystem::path& folder);

// A file in `folder` with the source's extension, length and content, never the source itself
// (nor `excluded`) under another path.
Result<std::optional<std::filesystem::path>> find_duplicate_file(
    const std::filesystem::path& source, const std::filesystem::path& folder,
    const std::optional<std::filesystem::path>& excluded = std::nullopt);

// The whole file's SHA-256 as 64 upper-case hex digits, read in 1 MiB blocks.
Result<std::string> file_sha256(const std::filesystem::path& path);

struct FastFileFingerprint {
  std::string path;         // canonical path
  std::string fingerprint;  // 64 lower-case hex digits
  uint64_t size = 0;
  uint64_t modified_at = 0;  // ms since the epoch; 0 when unknown or before 1970
};

// A cheap cache key over size, modification time and the first and last 64 KiB. Takes a plain
// path, a file: URL or a local-asset URL.
Result<FastFileFingerprint> fast_file_fingerprint(std::string_view path_or_url);

// Decides one redirect of a media download: `visited` are the addresses before it (the first
// address of the download included). At most five redirects, and only to https.
Status media_download_redirect_policy(std::string_view target, const std::vector<std::string>& visited);

}  // namespace quillory::media
