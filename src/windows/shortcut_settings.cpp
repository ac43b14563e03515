/*
 * Reads and updates the JSON file that maps shortcut names to key combinations. Names are
 * normalised first, and the built-in table serves both as the fallback for reads and as the list
 * of names an update accepts. Reads and updates share one in-process mutex; updates also hold a
 * file lock from before the read until after the write, so each one builds on the members the
 * previous one stored.
 */
#include "windows/shortcut_settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "support/files.h"
#include "support/text.h"

namespace quillory::windows {

namespace {

constexpr const char* kFileName = "shortcuts.json";
constexpr const char* kLockFileName = "shortcuts.json.lock";

// A function-local static is created on first use, and the language makes that creation
// thread-safe.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// An exclusive flock on the lock file beside the settings, held for one read-modify-write so
// that updates from several processes never drop each other's member. Closing releases it.
class SettingsFileLock {
 public:
  static Result<SettingsFileLock> take(const std::filesystem::path& data_dir) {
    // The lock file is left in place after use: processes exclude each other only while they all
    // lock the same file.
    int fd = ::open((data_dir / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::io(errno));
    // flock waits until the current holder lets go. A signal can end the wait early with EINTR,
    // which is not a failure, so the call is repeated.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::io(err));
    }
    return SettingsFileLock(fd);
  }
  // The moved-from object is left with -1, so the descriptor is closed once, by the final owner.
  SettingsFileLock(SettingsFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SettingsFileLock& operator=(SettingsFileLock&&) = delete;
  SettingsFileLock(const SettingsFileLock&) = delete;
  ~SettingsFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit SettingsFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace

// " update-note-shortcut " becomes "update_note_shortcut", the spelling used in the defaults table
// and as the key in the file.
std::string normalize_shortcut_name(std::string_view name) {
  std::string out(trim_unicode(name));
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

std::optional<std::string> default_shortcut(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> defaults[] = {
      {"update_shortcut", "Alt+G"},         {"update_snip_shortcut", "F1"},
      {"update_text_shortcut", "Alt+T"},    {"update_search_shortcut", "Alt+S"},
      {"update_trigger_shortcut", "Alt+Q"}, {"update_note_shortcut", "Alt+E"},
      {"update_canvas_shortcut", "Alt+`"},
  };
  // The comparison is exact, so callers must normalise the name first.
  for (const auto& [n, combo] : defaults)
    if (n == name) return std::string(combo);
  return std::nullopt;
}

SortedJson load_shortcuts(const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / kFileName);
  if (!text) return SortedJson::object();
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested
  // below.
  SortedJson parsed = SortedJson::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return SortedJson::object();
  return parsed;
}

std::optional<std::string> get_shortcut(const std::filesystem::path& data_dir, std::string_view name) {
  std::string key = normalize_shortcut_name(name);
  SortedJson members;
  {
    // Only the read needs the lock; the lookup works on a local copy.
    std::lock_guard lock(file_mutex());
    members = load_shortcuts(data_dir);
  }
  // A member that is missing, not a string or blank falls through to the default.
  if (auto it = members.find(key); it != members.end() && it->is_string()) {
    std::string_view value = trim_unicode(it->get_ref<const std::string&>());
    if (!value.empty()) return std::string(value);
  }
  return default_shortcut(key);
}

std::string shortcuts_file_text(const SortedJson& members) {
  return members.dump(2);
}

Status update_shortcut(const std::filesystem::path& data_dir, std::string_view name,
                       std::string_view shortcut) {
  std::string key = normalize_shortcut_name(name);
  if (!default_shortcut(key)) return fail(fmt::format("unknown shortcut name: {}", key));
  std::string_view combo = trim_unicode(shortcut);
  if (combo.empty()) return fail("shortcut cannot be empty");
  // One writer at a time, in this process and across processes, so that two updates never drop
  // each other's member.
  std::lock_guard lock(file_mutex());
  // The folder has to exist before the lock file can be created in it.
  QY_CHECK(create_dirs(data_dir));
  QY_TRY(file_lock, SettingsFileLock::take(data_dir));
  // Loaded only once both locks are held; a copy read earlier could miss a member another writer
  // has just stored.
  SortedJson members = load_shortcuts(data_dir);
  members[key] = std::string(combo);
  return write_file_atomic(data_dir / kFileName, shortcuts_file_text(members));
}

}  // namespace quillory::windows
