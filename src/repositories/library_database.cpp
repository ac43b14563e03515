#include "repositories/library_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "repositories/asset_search_keeper.h"
#include "repositories/library_schema.h"
#include "repositories/sqlite_backup.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory {
namespace fs = std::filesystem;

fs::path library_database_path(const fs::path& data_dir) {
  return data_dir / kLibraryDatabaseFileName;
}

// ---- Safety backup -------------------------------------------------------------------------

namespace {

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

Error error_code_error(const std::error_code& ec) { return Error::io(ec.value()); }

Status copy_plain_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return {};  // a missing file is skipped
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(error_code_error(ec));
  return {};
}

// Serialises the backup inside this process and, through a lock on the backup folder, with
// other processes, so only the first opener takes it.
class BackupFolderLock {
 public:
  explicit BackupFolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~BackupFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  BackupFolderLock(const BackupFolderLock&) = delete;
  BackupFolderLock& operator=(const BackupFolderLock&) = delete;

 private:
  int fd_ = -1;
};

std::mutex& backup_mutex() {
  static std::mutex mutex;
  return mutex;
}

Status take_safety_backup_once(const fs::path& data_dir, const fs::path& db_path) {
  fs::path marker = data_dir / kSafetyBackupMarkerFileName;
  if (file_exists(marker)) return {};

  std::lock_guard guard(backup_mutex());
  if (file_exists(marker)) return {};

  fs::path root = data_dir / kSafetyBackupFolderName;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(error_code_error(ec));
  BackupFolderLock folder_lock(root);
  if (file_exists(marker)) return {};  // another process took it while we waited

  fs::path folder = root / fmt::format("before_v2_{}", now_ms());
  fs::create_directories(folder, ec);
  if (ec) return fail(error_code_error(ec));

  if (file_exists(db_path)) {
    QY_CHECK(backup_database_online(db_path, folder / kLibraryDatabaseFileName));
  }
  for (const char* name : {"mobrel_canvas.json", "mobrel_items.json", "mobrel_folders.json"}) {
    QY_CHECK(copy_plain_file(data_dir / name, folder / name));
  }
  return write_file_atomic(marker, sanitize_utf8(folder.string()));
}

// ---- Files brought up to date in this process ------------------------------------------------

struct OpenedFile {
  std::mutex init;  // one schema run at a time per file in this process
  bool ready = false;
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex& opened_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::unique_ptr<OpenedFile>>& opened_files() {
  static std::map<std::string, std::unique_ptr<OpenedFile>> files;
  return files;
}

OpenedFile& opened_entry(const std::string& key) {
  std::lock_guard lock(opened_mutex());
  auto& slot = opened_files()[key];
  if (!slot) slot = std::make_unique<OpenedFile>();
  return *slot;
}

bool is_ready(OpenedFile& entry, const struct stat& st) {
  std::lock_guard lock(opened_mutex());
  return entry.ready && entry.device == st.st_dev && entry.inode == st.st_ino;
}

void mark_ready(OpenedFile& entry, const struct stat& st) {
  std::lock_guard lock(opened_mutex());
  entry.ready = true;
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
}

// ---- Idle connections -----------------------------------------------------------------------
// A command's connection is kept when it closes, with its prepared statements, and the next
// command on the same file takes it instead of opening, reading the schema and compiling its
// statements again. Each is used by one thread at a time: the list hands it out whole.

constexpr size_t kIdlePerFile = 4;
constexpr size_t kIdleTotal = 8;

struct IdleConnection {
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t process = 0;
  LibraryConnection conn;
};

std::mutex& idle_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a connection that closes during the process's exit still finds it.
std::list<IdleConnection>& idle_connections() {
  static auto* idle = new std::list<IdleConnection>();
  return *idle;
}

// Closes (outside the lock) the idle connections of `file`, or every one for an empty name.
void close_idle_connections(const std::string& file) {
  std::list<IdleConnection> closing;
  {
    std::lock_guard lock(idle_mutex());
    auto& idle = idle_connections();
    for (auto it = idle.begin(); it != idle.end();) {
      auto next = std::next(it);
      if ((file.empty() || it->file == file) && it->process == ::getpid()) closing.splice(closing.end(), idle, it);
      it = next;
    }
  }
}

void keep_idle_connection(LibraryConnection&& conn);

void recycle_later(LibraryConnection& conn) {
  conn.set_recycler([](LibraryConnection&& closing) { keep_idle_connection(std::move(closing)); });
}

void keep_idle_connection(LibraryConnection&& conn) {
  const std::string file = conn.path().native();
  if (conn.checkpoints_on_close()) {
    // It is to be the last connection to the file: the kept ones close first.
    close_idle_connections(file);
    return;
  }
  if (conn.read_only() || !conn.in_autocommit()) return;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  const pid_t self = ::getpid();
  std::list<IdleConnection> closing;
  std::lock_guard lock(idle_mutex());
  auto& idle = idle_connections();
  idle.push_front(IdleConnection{file, st.st_dev, st.st_ino, self, std::move(conn)});
  // The oldest go past the caps. A forked child never closes its parent's (they stay as they are).
  size_t same_file = 0;
  size_t own = 0;
  for (auto it = idle.begin(); it != idle.end();) {
    auto next = std::next(it);
    if (it->process == self) {
      const bool over_file = it->file == file && ++same_file > kIdlePerFile;
      if (over_file || ++own > kIdleTotal) closing.splice(closing.end(), idle, it);
    }
    it = next;
  }
  // `closing` is declared before the lock, so they close after it is released.
}

// An idle connection to this very file (same path, device and inode), made by this process.
std::optional<LibraryConnection> take_idle_connection(const std::string& file, const struct stat& st) {
  std::lock_guard lock(idle_mutex());
  auto& idle = idle_connections();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (it->file == file && it->device == st.st_dev && it->inode == st.st_ino && it->process == ::getpid()) {
      LibraryConnection conn = std::move(it->conn);
      idle.erase(it);
      return conn;
    }
  }
  return std::nullopt;
}

// Several processes opening one fresh file race on the journal-mode switch and the schema
// statements; SQLite answers some of those races with an immediate "locked" instead of waiting.
// The routine is idempotent, so it is simply run again for up to the busy time-out.
// Another process's schema routine changing the schema under ours is as passing as a lock:
// the routine runs again.
bool is_busy_error(const Error& error) {
  return error.code() == ErrorCode::Busy ||
         (error.code() == ErrorCode::Sqlite && (error.sqlite_code() & 0xff) == SQLITE_SCHEMA);
}

template <class F>
Status retry_while_busy(F&& step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLibraryBusyTimeoutMs);
  for (int attempt = 0;; ++attempt) {
    Status st = step();
    if (st || !is_busy_error(st.error()) || std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 + attempt * 10, 100)));
  }
}

// A file: URI for SQLite, with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path, std::string_view query) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (!query.empty()) out += fmt::format("?{}", query);
  return out;
}

// Opens `name` read-only and reads the schema once, so a file SQLite cannot read fails here.
// `refused` tells a failure of the read-only kind (no "-shm" to map, nothing to create).
Result<LibraryConnection> open_for_reading(const std::string& name, const fs::path& db_path, bool& refused) {
  refused = false;
  try {
    auto db = std::make_unique<SQLite::Database>(
        name, SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
    sqlite3_extended_result_codes(db->getHandle(), 1);
    db->setBusyTimeout(kLibraryBusyTimeoutMs);
    db->exec("PRAGMA foreign_keys = 'ON'");
    {
      SQLite::Statement probe(*db, "SELECT COUNT(*) FROM sqlite_master");
      probe.executeStep();
    }
    return LibraryConnection::adopt(std::move(db), db_path, true);
  } catch (const SQLite::Exception& e) {
    int code = e.getErrorCode() & 0xff;
    refused = code == SQLITE_READONLY || code == SQLITE_CANTOPEN;
    return fail(Error::sqlite(e.getExtendedErrorCode(), e.what()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A folder that cannot be written holds a library that can still be read. SQLite reads a WAL
// database read-only when its "-shm" file exists; without one (the last writer closed cleanly)
// and with no way to create it, the file is read as immutable, which is what it is while the
// folder stays read-only.
Result<LibraryConnection> open_read_only(const fs::path& db_path) {
  bool refused = false;
  auto conn = open_for_reading(file_uri(db_path.native(), "mode=ro"), db_path, refused);
  if (conn || !refused) return conn;
  return open_for_reading(file_uri(db_path.native(), "immutable=1"), db_path, refused);
}

Result<int64_t> read_user_version(LibraryConnection& conn) {
  return sqlite_try([&] {
    auto stmt = conn.cached("PRAGMA user_version");
    return stmt->executeStep() ? stmt->getColumn(0).getInt64() : int64_t{0};
  });
}

}  // namespace

bool folder_accepts_writes(const fs::path& folder) {
  return ::access(folder.c_str(), W_OK) == 0;
}

bool is_passing_database_error(const Error& error) {
  switch (error.code()) {
    case ErrorCode::Busy:
      return true;  // another connection holds the lock past the busy time-out
    case ErrorCode::Sqlite:
      switch (error.sqlite_code() & 0xff) {
        case SQLITE_FULL:      // a full disk or quota
        case SQLITE_READONLY:  // a folder or file that cannot be written
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_IOERR:  // a disk that cannot be reached just now
          return true;
        default:
          return false;
      }
    case ErrorCode::Io:
      switch (error.os_errno()) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EACCES:
        case EPERM:
        case EIO:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

void forget_opened_library_databases() {
  close_idle_connections("");
  std::lock_guard lock(opened_mutex());
  for (auto& [key, entry] : opened_files()) entry->ready = false;
}

Result<LibraryConnection> open_library_database(const fs::path& data_dir) {
  fs::path db_path = library_database_path(data_dir);
  const std::string& native = db_path.native();
  if (native.find('\0') != std::string::npos) {
    return fail("file name contained an unexpected NUL byte");
  }

  std::error_code ec;
  fs::path parent = db_path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(error_code_error(ec));
  }

  // Nothing can be written beside the file (no backup, no log, no schema work): the library is
  // read as it is, and every write fails with a text that says why.
  if (!folder_accepts_writes(parent.empty() ? fs::path(".") : parent)) return open_read_only(db_path);

  QY_CHECK(take_safety_backup_once(data_dir, db_path));

  {
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0 && is_ready(opened_entry(native), st)) {
      if (auto kept = take_idle_connection(native, st)) {
        recycle_later(*kept);
        notify_asset_search_keeper(data_dir);
        return std::move(*kept);
      }
    }
  }

  auto opened = sqlite_try([&] {
    auto db = std::make_unique<SQLite::Database>(
        native, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX);
    sqlite3_extended_result_codes(db->getHandle(), 1);
    db->setBusyTimeout(kLibraryBusyTimeoutMs);
    return LibraryConnection::adopt(std::move(db), db_path);
  });
  if (!opened) return fail(std::move(opened).error());
  LibraryConnection conn = std::move(*opened);

  QY_CHECK(retry_while_busy([&] {
    return sqlite_try([&] {
      conn.exec("PRAGMA foreign_keys = 'ON'");
      conn.exec("PRAGMA journal_mode = 'WAL'");
      conn.exec("PRAGMA synchronous = 'NORMAL'");
      // A write that fires triggers keeps a copy of every page it changes until it ends; in a
      // file that copy cost more than the write itself.
      conn.exec("PRAGMA temp_store = MEMORY");
      // The log outlives the connections (see set_checkpoint_on_close); once a checkpoint has
      // copied it all it is cut back to this size, so a large load leaves no large file.
      conn.exec("PRAGMA journal_size_limit = 67108864");
    });
  }));
  conn.set_checkpoint_on_close(false);

  struct stat st {};
  bool known_file = ::stat(native.c_str(), &st) == 0;
  if (!known_file) {
    QY_CHECK(retry_while_busy([&] { return create_library_schema(conn); }));
    recycle_later(conn);
    notify_asset_search_keeper(data_dir);
    return conn;
  }

  OpenedFile& entry = opened_entry(native);
  if (is_ready(entry, st)) {
    // A file recreated under a reused inode reads as a fresh database: run the routine then.
    auto version = read_user_version(conn);
    if (version && *version == kLibrarySchemaVersion) {
      recycle_later(conn);
      notify_asset_search_keeper(data_dir);
      return conn;
    }
  }

  std::lock_guard init(entry.init);
  if (!is_ready(entry, st) || read_user_version(conn).value_or(0) != kLibrarySchemaVersion) {
    QY_CHECK(retry_while_busy([&] { return create_library_schema(conn); }));
    mark_ready(entry, st);
  }
  recycle_later(conn);
  notify_asset_search_keeper(data_dir);
  return conn;
}

}  // namespace quillory
