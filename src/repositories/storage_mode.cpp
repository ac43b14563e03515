/*
 * Answers which store is in use by probing the data folder for the database file and the mode
 * file, and switches JSON mode on or off through the latter. Each check builds on the simpler ones
 * before it.
 */
#include "repositories/storage_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "repositories/asset_records.h"
#include "repositories/library_database.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory {
namespace fs = std::filesystem;

bool is_json_mode_forced(const fs::path& data_dir) {
  auto content = read_file(data_dir / kStorageModeFileName);
  if (!content) return false;
  if (sanitize_utf8(*content) != *content) return false;  // not valid UTF-8
  std::string_view word = trim_unicode(*content);
  return word.size() == 4 && to_lower_ascii(word) == "json";
}

Status set_json_storage_mode(const fs::path& data_dir, bool forced) {
  fs::path file = data_dir / kStorageModeFileName;
  if (forced) return write_file_atomic(file, "json");
  std::error_code ec;
  fs::remove(file, ec);  // a missing file is not an error
  if (!ec) return {};
  // A read-only file system refuses even the removal of a file that is not there.
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as present and its
  // failed removal is reported. The error text comes from ec because lstat may have changed errno.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
  return fail(Error::io(ec.value()));
}

bool library_database_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(library_database_path(data_dir), ec);
}

bool is_sqlite_storage_mode(const fs::path& data_dir) {
  return library_database_exists(data_dir) && !is_json_mode_forced(data_dir);
}

AssetStorage asset_storage_choice(const fs::path& data_dir) {
  return is_sqlite_storage_mode(data_dir) ? AssetStorage::Sqlite : AssetStorage::Json;
}

}  // namespace quillory
