/*
 * Loads and saves the items, folders and canvas files of the data directory, guarding against an
 * empty list replacing real data by accident. An empty folder or canvas save goes through when the
 * caller allows it or nothing worth keeping is found; otherwise it is diverted to a side file. An
 * accepted empty save leaves a marker, which tells later loads not to restore old content from
 * backups. Each handler holds legacy_files_mutex while it touches the files, so the helpers here
 * must not take it again.
 */
#include "commands/legacy_storage_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "repositories/asset_repository.h"
#include "repositories/json_asset_repository.h"
#include "repositories/legacy_files.h"
#include "repositories/storage_mode.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory {
namespace fs = std::filesystem;
using namespace legacy;

namespace {

constexpr std::string_view kLogTag = "legacy-storage";
// Has to match the names write_diverted builds from the "mobrel_folders" stem, since
// folders_worth_keeping finds earlier diverted saves by this prefix.
constexpr std::string_view kBlockedFoldersPrefix = "mobrel_folders.empty-save-blocked.";
const std::optional<std::string> kDefaultLibrary = std::string("default");

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

// The marker's modification time is what the loads compare, so it is written after the file it
// confirms.
void write_marker(const fs::path& marker) {
  // The number written inside is not what the loads compare. A failure is only logged, because the
  // save itself has already succeeded; the cost is that a later load may look for content to
  // recover.
  int64_t t = now_ms();
  std::string prefix = fmt::format("{}.tmp.{}.", marker.filename().string(), t);
  if (auto st = replace_file_atomic(marker, fmt::format("{}", t), prefix, "", false); !st)
    log_info(kLogTag, "could not write {}: {}", marker.filename().string(), st.error());
}

bool marker_confirms(const fs::path& marker, const fs::path& file) {
  if (!is_regular(marker)) return false;
  // Equal times count as confirmed, since both files may be written within one millisecond. A file
  // written later than the marker makes it stale.
  return file_modified_millis(marker) >= file_modified_millis(file);
}

// A file that exists but does not read may hold the user's data: it is never replaced. A damaged
// one is kept aside under a dated name and the save goes beside it; one that cannot be read at
// all fails the save. The reply of a save that kept one says where it went.
Result<Json> keep_damaged_aside(const fs::path& target) {
  QY_TRY(kept, keep_damaged_file_aside(target));
  if (!kept) return Json(nullptr);
  return Json{{"keptDamagedFile", sanitize_utf8(kept->native())}};
}

Status write_diverted(const fs::path& data_dir, std::string_view stem, const Json& value) {
  // The real file is left alone. The result is named like
  // mobrel_folders.empty-save-blocked.1700000000000.json, with the current time in milliseconds.
  return write_json_atomic(data_dir / fmt::format("{}.empty-save-blocked.{}.json", stem, now_ms()),
                           value);
}

JsonList elements_of(const Json& value) {
  // Anything but an array gives an empty list.
  JsonList out;
  if (value.is_array()) out.assign(value.begin(), value.end());
  return out;
}

// ---- items ----

CommandReply load_items(CommandCall& call) {
  std::lock_guard lock(legacy_files_mutex());
  fs::path path = items_file_path(call.app.data_dir);
  // A missing file means no items yet, while one that cannot be read or parsed fails the load
  // instead of passing for empty.
  if (!path_exists(path)) return Json::array();
  QY_TRY(text, read_text_file(path));
  QY_TRY(doc, parse_legacy_json(text));
  strip_embedded_data_urls(doc);
  return doc;
}

CommandReply save_items(CommandCall& call) {
  QY_TRY(items, call.args.value("items"));
  std::lock_guard lock(legacy_files_mutex());
  // Stripped before the text is made, so embedded data URLs do not reach the disk; load_items
  // strips again for files that already hold them.
  strip_embedded_data_urls(items);
  std::string bytes = legacy_json_text(items);
  fs::path target = items_file_path(call.app.data_dir);
  QY_TRY(reply, keep_damaged_aside(target));

  std::string name = target.filename().string();
  if (name.empty()) name = std::string(kItemsFileName);
  // ".<name>.<writer>.tmp": the writer's own part keeps two processes saving at once apart.
  QY_CHECK(replace_file_atomic(target, bytes, fmt::format(".{}.", name), ".tmp", false));
  return reply;
}

// ---- folders ----

CommandReply load_folders(CommandCall& call) {
  std::lock_guard lock(legacy_files_mutex());
  const fs::path& dir = call.app.data_dir;
  fs::path file = folders_file_path(dir);
  // In database mode the database holds the truth; the file only seeds an empty one.
  bool sqlite = is_sqlite_storage_mode(dir);
  if (sqlite) {
    // A failed query or a database without live folders is not final: the load goes on to the
    // marker, the file and then the backups.
    auto stored = repository_list_folders(dir, kDefaultLibrary);
    if (stored && count_live_folder_entries(*stored) > 0) return Json(*stored);
  }

  fs::path marker = empty_confirmed_marker_path(dir);
  // With the marker at 2000 and the file at 1500 the empty list was confirmed last and is
  // returned. With the file at 2500 the marker is out of date and the file is read.
  if (is_regular(marker)) {
    if (!path_exists(file)) return Json::array();
    if (file_modified_millis(marker) >= file_modified_millis(file)) return Json::array();
  }

  QY_TRY(current, read_folder_list_file(file));
  if (current) {
    // Seeds the database from the file. Its result is dropped because the folders are already in
    // hand and can be returned either way.
    if (sqlite) (void)repository_replace_folders(dir, kDefaultLibrary, current->list);
    remove_quietly(marker);
    return Json(current->list);
  }

  // Last resort: the lists found in both backup directories are sorted and merged, starting from
  // the front one. With none found, the answer is an empty list and nothing is written.
  std::vector<FolderListCandidate> candidates;
  QY_CHECK(collect_folder_backups(dir / kJsonBackupsDirName, candidates));
  QY_CHECK(collect_folder_backups(dir / kSchemaBackupsDirName, candidates));
  if (candidates.empty()) return Json::array();
  sort_folder_candidates(candidates);
  JsonList merged = merge_folder_candidates(candidates.front().list, candidates);
  Json merged_json(merged);
  // The merged list must be on disk before the marker goes; if this write fails, the load fails
  // with the marker still there.
  QY_CHECK(write_json_atomic(file, merged_json));
  if (sqlite) (void)repository_replace_folders(dir, kDefaultLibrary, merged);
  remove_quietly(marker);
  return merged_json;
}

// Whether some copy of the folder list still holds folders that an empty save would lose.
Result<bool> folders_worth_keeping(const fs::path& dir) {
  // Looks at the current file, then the backups, then earlier diverted saves, and stops at the
  // first that holds folders. Errors from the file and the backups are passed on, so the empty
  // save fails when it is unclear what it would lose.
  QY_TRY(current, read_folder_list_file(folders_file_path(dir)));
  if (current) return true;
  std::vector<FolderListCandidate> candidates;
  QY_CHECK(collect_folder_backups(dir / kJsonBackupsDirName, candidates));
  QY_CHECK(collect_folder_backups(dir / kSchemaBackupsDirName, candidates));
  if (!candidates.empty()) return true;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::io(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kBlockedFoldersPrefix) || !name.ends_with(".json")) continue;
    if (!is_regular(it->path())) continue;
    auto diverted = read_folder_list_file(it->path());
    // One unreadable diverted save does not block the search; it is logged and the next one is
    // tried.
    if (!diverted) {
      log_info(kLogTag, "skipped unreadable diverted save {}: {}", sanitize_utf8(name), diverted.error());
      continue;
    }
    if (*diverted) return true;
  }
  // A failed step also ends the loop by turning the iterator into the end, so the error is checked
  // again here. A scan cut short must not be taken for one that found nothing.
  if (ec) return fail(Error::io(ec.value()));
  return false;
}

CommandReply save_folders(CommandCall& call) {
  QY_TRY(folders, call.args.value("folders"));
  QY_TRY(allow_empty, call.args.optional_boolean("allowEmpty"));
  std::lock_guard lock(legacy_files_mutex());
  const fs::path& dir = call.app.data_dir;
  fs::path file = folders_file_path(dir);
  fs::path marker = empty_confirmed_marker_path(dir);
  // In JSON mode the file is the only store; in database mode it is a copy.
  bool sqlite = is_sqlite_storage_mode(dir);
  Json reply = nullptr;
  // Only in JSON mode is a damaged file kept aside, and this happens before any write to it.
  if (!sqlite) {
    QY_TRY(kept, keep_damaged_aside(file));
    reply = std::move(kept);
  }

  bool confirm_empty = false;
  if (count_live_folder_entries(folders) > 0) {
    // Removed before the file is written: a leftover marker with the same millisecond as the new
    // file would still confirm an empty list and hide these folders.
    remove_quietly(marker);
  } else if (allow_empty.value_or(false)) {
    confirm_empty = true;
  } else {
    QY_TRY(keep, folders_worth_keeping(dir));
    if (keep) {
      // The caller gets a normal reply although the folder file was not replaced; the empty list
      // is only in the side file.
      QY_CHECK(write_diverted(dir, "mobrel_folders", folders));
      return reply;
    }
    confirm_empty = true;
  }

  // The file comes first, then the marker, so that the marker is not older than what it confirms.
  // A database error after this fails the command with the file already written.
  QY_CHECK(write_json_atomic(file, folders));
  if (confirm_empty) write_marker(marker);
  // In JSON mode the repository is this very file, already written.
  if (folders.is_array() && sqlite) {
    QY_CHECK(repository_replace_folders(dir, kDefaultLibrary, elements_of(folders)));
  }
  return reply;
}

// ---- canvas ----

CommandReply load_canvas_state(CommandCall& call) {
  std::lock_guard lock(legacy_files_mutex());
  fs::path file = canvas_file_path(call.app.data_dir);
  if (!path_exists(file)) {
    // Without a file the canvas is rebuilt if possible; otherwise the answer is an empty object.
    QY_TRY(rebuilt, recover_canvas_from_sqlite(call.app.data_dir));
    return rebuilt ? std::move(*rebuilt) : Json::object();
  }
  QY_TRY(text, read_text_file(file));
  auto parsed = parse_legacy_json(text);
  if (!parsed) {
    // A damaged file is no reason to lose the canvas that the backups still hold.
    auto rebuilt = recover_canvas_from_sqlite(call.app.data_dir);
    // A rebuilt canvas wins over the parse error. When recovery fails or finds nothing, the caller
    // gets the parse error of the file, not the recovery error.
    if (rebuilt && *rebuilt) return std::move(**rebuilt);
    if (!rebuilt) log_info(kLogTag, "canvas recovery failed: {}", rebuilt.error());
    return fail(parsed.error());
  }
  Json state = std::move(*parsed);
  strip_embedded_data_urls(state);
  if (canvas_state_has_items(state)) return state;
  // An empty canvas is believed only when the marker is at least as new as the file. Without that,
  // recovery is tried and the empty state is returned only if it finds nothing.
  if (marker_confirms(canvas_empty_confirmed_marker_path(call.app.data_dir), file)) return state;
  QY_TRY(rebuilt, recover_canvas_from_sqlite(call.app.data_dir));
  return rebuilt ? std::move(*rebuilt) : state;
}

// Whether the database or a backup still holds nodes that an empty save would lose.
bool canvas_worth_keeping(const fs::path& dir) {
  // Failures here count as nothing found: a failed count moves on to the backup, and a failed
  // backup read answers false. This differs from folders_worth_keeping, which passes such errors
  // on.
  if (library_database_exists(dir)) {
    auto live = count_live_default_canvas_nodes(dir);
    if (live && *live > 0) return true;
  }
  auto backup = recover_json_backup(dir);
  return backup && *backup && canvas_state_has_items(**backup);
}

CommandReply save_canvas_state(CommandCall& call) {
  QY_TRY(state, call.args.value("state"));
  QY_TRY(allow_empty, call.args.optional_boolean("allowEmpty"));
  std::lock_guard lock(legacy_files_mutex());
  const fs::path& dir = call.app.data_dir;
  fs::path file = canvas_file_path(dir);
  fs::path marker = canvas_empty_confirmed_marker_path(dir);
  strip_embedded_data_urls(state);
  QY_TRY(reply, keep_damaged_aside(file));

  // Judged after the data URLs are stripped, on the same state that is written.
  bool has_items = canvas_state_has_items(state);
  if (has_items) {
    remove_quietly(marker);
  } else if (!allow_empty.value_or(false) && canvas_worth_keeping(dir)) {
    // With allowEmpty set, the search for older nodes is skipped altogether.
    QY_CHECK(write_diverted(dir, "mobrel_canvas", state));
    return reply;
  }
  QY_CHECK(write_json_atomic(file, state));
  // Written after the canvas file for the same reason as in save_folders: the load compares the
  // two times.
  if (!has_items) write_marker(marker);
  return reply;
}

}  // namespace

void register_legacy_storage_commands(CommandTable& table) {
  // Comes before the handlers are added, so the repository is in place by the time any of them can
  // be called through the table.
  install_json_asset_repository();
  table.add("load_items", CommandMode::SyncOffMain, "{} -> any", load_items, "legacy-storage");
  table.add("save_items", CommandMode::SyncOffMain, "{items: any} -> null | {keptDamagedFile: string}", save_items, "legacy-storage");
  table.add("load_folders", CommandMode::SyncOffMain, "{} -> any[]", load_folders, "legacy-storage");
  table.add("save_folders", CommandMode::SyncOffMain, "{folders: any, allowEmpty?: boolean} -> null | {keptDamagedFile: string}", save_folders, "legacy-storage");
  table.add("load_canvas_state", CommandMode::SyncOffMain, "{} -> object", load_canvas_state, "legacy-storage");
  table.add("save_canvas_state", CommandMode::SyncOffMain, "{state: any, allowEmpty?: boolean} -> null | {keptDamagedFile: string}", save_canvas_state, "legacy-storage");
}

}  // namespace quillory
