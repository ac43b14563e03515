#pragma once
// The library database `<data_dir>/library.db`: the single way in.
//
//   auto conn = open_library_database(app.data_dir);          // Result<LibraryConnection>
//   if (!conn) return fail(conn.error());
//   auto rows = sqlite_try([&] {
//     auto stmt = conn->cached("SELECT metadata_json FROM assets WHERE id = ?1");
//     stmt->bind(1, id);
//     JsonList out;
//     while (stmt->executeStep()) { ... }
//     return out;                                            // or a Result<...>
//   });                                                      // Result<JsonList>
//
// Every connection is opened read-write/create/URI/no-mutex with extended result codes, a
// 5000 ms busy time-out, foreign_keys ON, journal_mode WAL and synchronous NORMAL; closing one
// leaves the log for the automatic checkpoints (LibraryConnection::set_checkpoint_on_close). The schema
// routine (library_schema.h) runs on the first open of a file in this process; later opens of
// the same path and inode only set the connection settings. A connection closed outside a
// transaction is kept idle (a few per file) with its prepared statements, and a later open of
// the same file (path and inode) in this process takes it instead of opening anew. The first open in a data folder
// takes the one-off safety backup (canvas_schema_backups/before_v2_<ms>, marker
// canvas_schema_v2_backup_done.txt).
//
// The connection itself and `sqlite_try` are library_connection.h. A connection belongs to one
// thread at a time. Drop every statement before its connection.
#include <filesystem>
#include <string_view>

#include "repositories/library_connection.h"
#include "support/result.h"

namespace quillory {

inline constexpr const char* kLibraryDatabaseFileName = "library.db";
inline constexpr const char* kSafetyBackupMarkerFileName = "canvas_schema_v2_backup_done.txt";
inline constexpr const char* kSafetyBackupFolderName = "canvas_schema_backups";

// <data_dir>/library.db
std::filesystem::path library_database_path(const std::filesystem::path& data_dir);

// Opens library.db in `data_dir` (from AppContext::data_dir): creates the folder, takes the
// one-off safety backup, opens with the fixed settings and brings the schema up to date.
// Errors are the underlying texts without prefix (the operating system's or SQLite's).
// When the folder cannot be written the file is opened read-only as it is (no backup, no
// schema work): reads answer and writes fail with kReadOnlyLibraryText.
Result<LibraryConnection> open_library_database(const std::filesystem::path& data_dir);

// Whether this process may create and replace files in `folder` (access(2), so a read-only
// mount counts, and so does a folder without write permission for anyone but root).
bool folder_accepts_writes(const std::filesystem::path& folder);

// Whether a failure of the library database passes on its own: another process holds its lock,
// the disk is full, or the folder cannot be written or reached just now. Such a failure never
// means the library has left the database. Damage ("file is not a database", "database disk
// image is malformed") is not passing.
bool is_passing_database_error(const Error& error);

// Forgets which files this process has brought up to date, so the next open of each runs the
// whole schema routine again, and closes the idle connections. For tests that simulate other
// processes.
void forget_opened_library_databases();

}  // namespace quillory
