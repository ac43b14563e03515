/*
 * Stores uploads without writing content that a folder already holds, and computes the digests
 * this comparison needs. The saver decodes its data, takes the process-wide cache lock, looks for
 * a file with equal bytes and writes a new one only when none is found. The look-up uses an
 * in-memory index per folder, kept current by inotify events and a fresh stat of candidates, and
 * narrows by size and extension before hashing. The index has its own mutex, taken inside the
 * cache lock on that path. The look-up functions do not take the cache lock themselves, so a
 * caller that writes afterwards must hold it.
 */
#include "media/media_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "media/file_names.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/paths.h"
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

// Read and set only while cache_mutex() is held; nothing here resets it, so a broken lock stays
// broken until the process ends.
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

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// Owns one SHA-256 computation: any number of update() calls, then hex() once. hex() finalises the
// context, which cannot take more data without being initialised again.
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

// Closes the descriptor on every way out of a function. A negative descriptor is accepted, so the
// result of open() can be wrapped first and tested through get() afterwards.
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
    if (errno != EINTR) return fail(Error::io(errno));
  }
}

// Times before 1970 give 0 and a result too large for 64 bits gives the maximum. For example, 12 s
// and 345678901 ns give 12000 + 345 = 12345.
uint64_t modified_millis(const struct stat& st) {
  int64_t sec = st.st_mtim.tv_sec;
  int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto whole = static_cast<uint64_t>(sec);
  auto extra = static_cast<uint64_t>(nsec) / 1'000'000u;
  // The limit is tested by division because the product itself could already have wrapped around.
  if (whole > (kMax - extra) / 1000u) return kMax;
  return whole * 1000u + extra;
}

// Writes the lowest byte first whatever the machine's byte order, so the digest does not depend on
// it: 258 becomes 02 01 followed by six zero bytes.
void put_le64(DigestContext& digest, uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  digest.update(bytes.data(), bytes.size());
}

// Returns a view into `url`, so it must not outlive that text. It is empty when there is no colon
// or when a character before it is not allowed in a scheme, as in "1http:" or "/a:b".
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

// The moved-from guard no longer owns the lock, so its destructor neither unlocks nor breaks it.
// The exception count travels along, because it belongs to the moment the lock was taken.
LocalMediaCacheGuard::LocalMediaCacheGuard(LocalMediaCacheGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

// Comparing counts, rather than asking whether an exception is in flight, keeps a guard that was
// created during unwinding from breaking the lock when it ends normally. The flag is set while the
// mutex is still held, since lock_ is destroyed after this body, so the next waiter is sure to see
// it.
LocalMediaCacheGuard::~LocalMediaCacheGuard() {
  // Leaving by an exception means the folder may hold a half-done write: break the lock.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    cache_poisoned().store(true);
  }
}

// The flag is tested after the mutex is obtained, so a thread that was already waiting when the
// holder threw also gets the error. The mutex is not recursive: a thread that holds a guard must
// not call this again.
Result<LocalMediaCacheGuard> lock_local_media_cache() {
  std::unique_lock lock(cache_mutex());
  if (cache_poisoned().load()) return fail(kMediaCacheLockPoisoned);
  return LocalMediaCacheGuard(std::move(lock));
}

// ---- digests ----

Result<std::string> file_sha256(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(io_error(errno, "读取文件失败: "));
  DigestContext digest;
  constexpr size_t kBlock = 1 << 20;
  auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto n = read_once(file.get(), buffer.get(), kBlock);
    if (!n) return fail(n.error().with_prefix("计算 SHA256 失败: "));
    // A short read only means a smaller block; zero bytes mark the end of the file. An empty file
    // therefore yields the digest of no input.
    if (*n == 0) break;
    digest.update(buffer.get(), *n);
  }
  return digest.hex(true);
}

Result<FastFileFingerprint> fast_file_fingerprint(std::string_view path_or_url) {
  fs::path path = local_path_from_url(path_or_url).value_or(std::string(path_or_url));
  if (!is_regular_file_followed(path)) return fail("not a local file");
  // Links are resolved first, so a file reached through a link and directly gives the same path
  // and fingerprint.
  fs::path resolved = canonical_or_self(path);

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return fail(Error::io(errno));
  FastFileFingerprint out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified_at = modified_millis(st);

  FileHandle file(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(Error::io(errno));

  constexpr size_t kWindow = 65536;
  DigestContext digest;
  // The label goes in first, so changing it changes the fingerprint of an unchanged file. Size and
  // time follow at a fixed eight bytes each, so their bytes cannot be confused with one another or
  // with the content. As the time is included, touching a file also gives it a new fingerprint.
  constexpr std::string_view kLabel = "quillory-fast-fingerprint-v1";
  digest.update(kLabel.data(), kLabel.size());
  put_le64(digest, out.size);
  put_le64(digest, out.modified_at);
  auto buffer = std::make_unique<char[]>(kWindow);
  auto head = read_once(file.get(), buffer.get(), kWindow);
  if (!head) return fail(head.error());
  digest.update(buffer.get(), *head);
  // Above 131072 bytes the two windows cannot overlap. A file of 200000 bytes is hashed from 0 to
  // 65535 and again from 134464 to its end.
  if (out.size > 2 * kWindow) {
    if (::lseek(file.get(), static_cast<off_t>(out.size - kWindow), SEEK_SET) < 0) {
      return fail(Error::io(errno));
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

namespace {

// What is known of the regular files in a media folder: size, change marks and, once a file of
// the same size was looked for, its digest. The folder is watched, so a look-up reads only the
// names that changed since the last one instead of walking the folder, and digests are reused.
struct KnownFile {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  ino_t inode = 0;
  std::string extension;
  bool link = false;  // a symbolic link: its target may change unseen, so it is checked each time
  // Upper-case SHA-256, filled in by find_known_file on first need. It is lost with the record
  // whenever the file is forgotten, so it never outlives a noticed change.
  std::optional<std::string> digest;
};

// Holds the records of one folder in three views that must agree: files by name, by_size for
// finding equal lengths, and links for names to check again. Only forget(), refresh() and load()
// change which names they hold.
struct FolderIndex {
  fs::path folder;
  int watch = -1;  // -1: not watched, walked on every look-up
  std::unordered_map<std::string, KnownFile> files;
  // Ordered by size and then name, so files of one length are neighbours. forget() finds an entry
  // through the recorded size, so a record's size must not be changed in place.
  std::set<std::pair<uint64_t, std::string>> by_size;
  std::set<std::string> links;
  uint64_t last_use = 0;

  void forget(const std::string& name) {
    auto it = files.find(name);
    if (it == files.end()) return;
    by_size.erase({it->second.size, name});
    links.erase(name);
    files.erase(it);
  }

  // Reads the name again: a regular file (links followed) is recorded, anything else forgotten.
  void refresh(const std::string& name) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      forget(name);
      return;
    }
    struct stat own {};
    // stat describes the target while lstat describes the name itself; both are needed to record a
    // link with its target's size and time.
    const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    auto it = files.find(name);
    if (it != files.end()) {
      KnownFile& known = it->second;
      // With all four marks unchanged the record stays, and a digest already computed stays with
      // it. Callers that must lose the digest call forget() first.
      if (known.size == static_cast<uint64_t>(st.st_size) && known.mtime_ns == mtime &&
          known.inode == st.st_ino && known.link == link)
        return;
      forget(name);
    }
    KnownFile known;
    known.size = static_cast<uint64_t>(st.st_size);
    known.mtime_ns = mtime;
    known.inode = st.st_ino;
    known.extension = file_extension(path.native());
    known.link = link;
    by_size.insert({known.size, name});
    if (link) links.insert(name);
    files.emplace(name, std::move(known));
  }

  // Starts from nothing, so earlier digests are lost as well. Subfolders are not entered, because
  // refresh() records regular files only.
  Status load() {
    files.clear();
    by_size.clear();
    links.clear();
    QY_TRY(entries, list_folder(folder));
    for (const fs::path& entry : entries) refresh(entry.filename().native());
    return {};
  }
};

// Keeps the indexes of recently used folders and the single inotify descriptor that reports
// changes in them. folders_ owns the indexes; by_watch_ only points into it, so an index must
// leave both together, which drop() does. The pointer that get() returns stays valid only while
// mutex() is held, as a later call may drop that index.
class FolderIndexes {
 public:
  // The folder's index brought up to date. Callers hold mutex().
  Result<FolderIndex*> get(const fs::path& folder) {
    drain_events();
    // The canonical path is the key, so different spellings of one folder share an index and a
    // watch.
    const fs::path key = canonical_or_self(folder);
    auto it = folders_.find(key.native());
    if (it != folders_.end()) {
      FolderIndex& index = *it->second;
      index.last_use = ++uses_;
      // Without a watch no change would be reported, so the folder is listed again on each look-up
      // and its digests are computed anew when needed.
      if (index.watch < 0) QY_CHECK(index.load());
      // The names are copied because forget() and refresh() alter the set being walked. A write to
      // a link's target outside the folder raises no event here, hence the forced new record.
      for (const std::string& name : std::vector<std::string>(index.links.begin(), index.links.end())) {
        index.forget(name);
        index.refresh(name);
      }
      return &index;
    }
    if (folders_.size() >= kMaxFolders) drop_least_used();
    auto index = std::make_unique<FolderIndex>();
    index->folder = key;
    index->last_use = ++uses_;
    // Watched before it is read, so nothing written meanwhile is missed.
    if (events_ >= 0) {
      index->watch =
          inotify_add_watch(events_, key.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    }
    if (Status loaded = index->load(); !loaded) {
      if (index->watch >= 0) inotify_rm_watch(events_, index->watch);
      return fail(loaded.error());
    }
    FolderIndex* out = index.get();
    // Events that arrive during load() wait in the queue. They are read at the next look-up, when
    // this entry already leads to the index.
    if (out->watch >= 0) by_watch_[out->watch] = out;
    folders_.emplace(key.native(), std::move(index));
    return out;
  }

  std::mutex& mutex() { return mutex_; }

 private:
  static constexpr size_t kMaxFolders = 16;

  // `key` may be a reference to the key stored in the map, as the callers in this class pass it,
  // so it must not be used after the erase. Removing the watch makes the kernel queue a final
  // event for it, which drain_events() ignores because by_watch_ no longer knows the number.
  void drop(const std::string& key) {
    auto it = folders_.find(key);
    if (it == folders_.end()) return;
    if (it->second->watch >= 0) {
      by_watch_.erase(it->second->watch);
      inotify_rm_watch(events_, it->second->watch);
    }
    folders_.erase(it);
  }

  void drop_least_used() {
    auto oldest = folders_.begin();
    for (auto it = folders_.begin(); it != folders_.end(); ++it)
      if (it->second->last_use < oldest->second->last_use) oldest = it;
    if (oldest != folders_.end()) drop(oldest->first);
  }

  void drop_all() {
    while (!folders_.empty()) drop(folders_.begin()->first);
  }

  // Applies the changes reported since the last look-up; a lost report or a folder that went
  // away or moved makes its index be read anew.
  void drain_events() {
    if (events_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    std::map<FolderIndex*, std::set<std::string>> changed;
    std::set<std::string> lost;
    bool overflow = false;
    for (;;) {
      ssize_t n = ::read(events_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of a
      // wait.
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        // Events vary in length: `len` counts the name with its padding. The pointer moves on
        // here, before the `continue` statements below, which would otherwise repeat the same
        // event forever.
        p += sizeof(struct inotify_event) + event->len;
        // Checked before the watch is looked up, because an overflow event belongs to no watch.
        // Unknown changes were dropped from the queue, so no index can be relied on any more.
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto it = by_watch_.find(event->wd);
        if (it == by_watch_.end()) continue;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          lost.insert(it->second->folder.native());
        } else if (event->len > 0) {
          // Building the string from the C string drops the zero padding. The set merges the many
          // events one write can cause into a single refresh.
          changed[it->second].insert(std::string(event->name));
        }
      }
    }
    if (overflow) {
      drop_all();
      // Dropping the indexes left the pointers in `changed` dangling, so they must not be used
      // below.
      return;
    }
    for (const std::string& key : lost) {
      // `changed` holds plain pointers, so the entries of a lost folder must go before drop()
      // frees its index.
      for (auto it = changed.begin(); it != changed.end();) {
        it = it->first->folder.native() == key ? changed.erase(it) : std::next(it);
      }
      drop(key);
    }
    // A reported write drops the digest even when size and time read the same.
    for (auto& [index, names] : changed) {
      for (const std::string& name : names) {
        index->forget(name);
        index->refresh(name);
      }
    }
  }

  std::mutex mutex_;
  // -1 if inotify is unavailable; then no folder gets a watch and each look-up lists its folder.
  int events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  uint64_t uses_ = 0;
  std::unordered_map<std::string, std::unique_ptr<FolderIndex>> folders_;
  std::unordered_map<int, FolderIndex*> by_watch_;
};

FolderIndexes& folder_indexes() {
  static FolderIndexes* indexes = new FolderIndexes();  // lives as long as the process
  return *indexes;
}

// The first file of `size` and `extension` whose digest is `digest()` and that `skip` does not
// refuse (given its canonical path), as a canonical path.
template <class Digest, class Skip>
Result<std::optional<fs::path>> find_known_file(const fs::path& folder, uint64_t size,
                                                const std::string& extension, Digest&& digest, Skip&& skip) {
  FolderIndexes& indexes = folder_indexes();
  // Held through the hashing below as well, because `index` and `it` point into shared data that
  // another look-up could change or drop.
  std::lock_guard lock(indexes.mutex());
  QY_TRY(index, indexes.get(folder));
  // The names are collected first because refresh() may remove and insert entries in by_size while
  // the candidates are being checked.
  std::vector<std::string> names;
  for (auto it = index->by_size.lower_bound({size, std::string()});
       it != index->by_size.end() && it->first == size; ++it)
    names.push_back(it->second);
  for (const std::string& name : names) {
    index->refresh(name);  // a change the watch has not reported yet, or a file since removed
    auto it = index->files.find(name);
    if (it == index->files.end() || it->second.size != size || it->second.extension != extension) continue;
    const fs::path candidate = canonical_or_self(index->folder / name);
    // Comes before digest(), so the wanted content is not hashed when the only candidates are
    // refused ones.
    if (skip(candidate)) continue;
    QY_TRY(wanted, digest());
    if (!it->second.digest) {
      auto own = file_sha256(candidate);
      // A candidate that cannot be read is passed over, and the search goes on with the next name
      // of that size.
      if (!own) continue;
      it->second.digest = std::move(*own);
    }
    if (*it->second.digest == wanted) return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>{};
}

}  // namespace

Result<std::optional<fs::path>> find_file_with_bytes(std::string_view bytes, std::string_view extension,
                                                     const fs::path& folder) {
  // Blanks go first, then dots, then case, so " .PNG" becomes "png". The result is compared for
  // equality with what file_extension gave for the recorded names.
  std::string_view ext = trim_unicode(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string wanted_ext = lower_ascii(ext);
  std::optional<std::string> wanted_digest;
  return find_known_file(
      folder, bytes.size(), wanted_ext,
      [&]() -> Result<std::string> {
        // Computed at most once per look-up, and not at all when no file has the right size and
        // extension.
        if (!wanted_digest) wanted_digest = sha256_upper(bytes);
        return *wanted_digest;
      },
      [](const fs::path&) { return false; });
}

Result<std::optional<fs::path>> find_duplicate_file(const fs::path& source, const fs::path& folder,
                                                    const std::optional<fs::path>& excluded) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(Error::io(errno));
  const auto source_length = static_cast<uint64_t>(st.st_size);
  const std::string source_ext = file_extension(source.native());
  const fs::path source_canonical = canonical_or_self(source);
  std::optional<fs::path> excluded_canonical;
  if (excluded) excluded_canonical = canonical_or_self(*excluded);
  std::optional<std::string> source_digest;
  return find_known_file(
      folder, source_length, source_ext,
      [&]() -> Result<std::string> {
        if (!source_digest) {
          QY_TRY(digest, file_sha256(source_canonical));
          source_digest = std::move(digest);
        }
        return *source_digest;
      },
      [&](const fs::path& candidate) {
        // Both sides are canonical paths, so a link in the folder that leads back to the source or
        // to the excluded file is refused too.
        return candidate == source_canonical || (excluded_canonical && candidate == *excluded_canonical);
      });
}

// ---- the uploads saver ----

Result<std::string> save_data_url_upload(const fs::path& data_dir, std::string_view file_name,
                                         std::string_view data_url) {
  QY_TRY(parts, parse_data_url(data_url));
  const std::string& bytes = parts.bytes;

  fs::path folder = data_dir / kUploadsFolderName;
  // The folder must exist before the look-up, because listing a missing folder is an error there
  // rather than an empty result.
  QY_CHECK(create_dirs(folder));
  const std::string safe_name = sanitize_file_name(file_name);
  const std::string extension = file_extension(safe_name);

  // The guard lives until the function returns, so two uploads of the same bytes cannot both find
  // nothing and both write. Decoding comes earlier and does not hold up other writers.
  QY_TRY(guard, lock_local_media_cache());
  QY_TRY(existing, find_file_with_bytes(bytes, extension, folder));
  if (existing) return display_path(*existing);

  const int64_t nanos = now_ns();
  if (nanos < 0) return fail("second time provided was later than self");
  // The time prefix keeps uploads with the same name but different content apart: "a.png" saved at
  // 1700000000000000000 becomes "1700000000000000000_a.png".
  fs::path target = folder / fmt::format("{}_{}", nanos, safe_name);
  QY_CHECK(write_file_atomic(target, bytes));
  return display_path(target);
}

// ---- downloads ----

Status media_download_redirect_policy(std::string_view target, const std::vector<std::string>& visited) {
  // Six earlier addresses are the first one plus five redirects, so this would be the sixth
  // redirect. With five addresses the fifth redirect still passes, provided its scheme is https in
  // any letter case.
  if (visited.size() >= 6) return fail("media download exceeded the redirect limit");
  if (lower_ascii(url_scheme(target)) == "https") return {};
  return fail("media download redirects must use HTTPS");
}

}  // namespace quillory::media
