/*
 * Reads, writes and recovers the legacy items, folders and canvas files. A read checks the UTF-8,
 * parses into ascending key order and, for items and canvas, drops embedded image data; a write
 * turns the value into sorted compact text and replaces the file through a temporary one. Folder
 * recovery collects backup lists, ranks them and merges them by id, while canvas recovery takes
 * the newest usable backup and falls back to the database rows. The recursive lock offered here is
 * not taken by these functions, so a caller that reads, changes and writes must hold it
 * throughout.
 */
#include "repositories/legacy_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "repositories/library_database.h"
#include "repositories/storage_mode.h"
#include "support/files.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::legacy {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTag = "legacy-storage";
// Compared with the length in bytes of the stored text, not of the decoded image; a text of
// exactly this size is kept.
constexpr size_t kDataUrlSizeGate = 98'304;
constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// ---- UTF-8 ----

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counts bytes, not characters, so the result can be used directly as an offset into `s`. A
// malformed sequence ends the run.
size_t leading_space_bytes(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return i;
}

// Made once and kept for the life of the process, without changing the process locale. It is null
// when the system has no C.UTF-8, and lower_unicode then leaves non-ASCII letters as they are.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Lets run_replace_hook return without taking the mutex when no hook is set. `g_hook` itself is
// read and written under the mutex.
std::atomic_flag g_hook_set = ATOMIC_FLAG_INIT;
std::mutex g_hook_mutex;
ReplaceHook g_hook;

void run_replace_hook(const fs::path& temp, const fs::path& target) {
  if (!g_hook_set.test()) return;
  // Copied under the lock and called outside it, so a hook may call set_before_replace_hook
  // without deadlocking.
  ReplaceHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  // The hook may have been cleared between the flag test and the copy.
  if (hook) hook(temp, target);
}

// A rename survives a power cut only once its folder is flushed as well. This is a best effort,
// with failures ignored. A bare file name has an empty parent path, which stands for the current
// folder.
void fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Follows symbolic links, so a link to a folder counts as a folder. Any failure of the call, not
// just a missing path, gives false.
bool stat_path(const fs::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

// Reads `path` as a legacy document: missing -> nullopt; read or parse failure -> error.
Result<std::optional<Json>> read_document(const fs::path& path) {
  struct stat st {};
  if (!stat_path(path, st)) return std::optional<Json>{};
  QY_TRY(text, read_text_file(path));
  QY_TRY(doc, parse_legacy_json(text));
  return std::optional<Json>(std::move(doc));
}

// A document that is not an array gives an empty list, not an error.
JsonList array_elements(Json&& doc) {
  JsonList out;
  if (!doc.is_array()) return out;
  out.reserve(doc.size());
  for (auto& element : doc) out.push_back(std::move(element));
  return out;
}

// File names are raw bytes and need not be UTF-8, while log lines and the `recoveredFrom` member
// need valid text.
std::string path_text(const fs::path& path) {
  return sanitize_utf8(path.native());
}

// One folder's entries in the order the platform lists them.
struct DirEntry {
  fs::path path;
  std::string name;
};
// Gives the complete listing or an error, never a partial list. The order is the file system's, so
// callers that care must sort.
Result<std::vector<DirEntry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error_text(ec.value()));
  std::vector<DirEntry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back({it->path(), it->path().filename().native()});
  }
  // A failed step can also end the loop as if the folder were finished, so the error is looked at
  // again here.
  if (ec) return fail(os_error_text(ec.value()));
  return out;
}

// Names a folder by identity instead of path, so one reached through two links is recognised.
// Inode numbers repeat between file systems, hence the device.
struct FolderKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FolderKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Goes down recursively and gathers the folder list files that hold live folders. An unreadable
// file or folder is logged and passed over, so one bad backup does not hide the others. `visited`
// is shared by the whole walk, which ends link loops.
void walk_folder_backups(const std::vector<DirEntry>& entries, int depth, std::set<FolderKey>& visited,
                         std::vector<FolderListCandidate>& out) {
  for (const auto& entry : entries) {
    struct stat st {};
    if (!stat_path(entry.path, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;  // seen, or a link back up
      // The entries of the root come in at depth 0, so a folder directly below it counts as level
      // 1.
      if (depth + 1 > kMaxBackupWalkDepth) {
        log_info(kLogTag, "backup folder too deep, not searched: {}", path_text(entry.path));
        continue;
      }
      auto children = list_folder(entry.path);
      if (!children) {
        log_info(kLogTag, "skipped unreadable backup folder {}: {}", path_text(entry.path), children.error());
        continue;
      }
      walk_folder_backups(*children, depth + 1, visited, out);
      continue;
    }
    if (entry.name != kFoldersFileName) continue;
    auto candidate = read_folder_list_file(entry.path);
    if (!candidate) {
      log_info(kLogTag, "skipped unreadable backup {}: {}", path_text(entry.path), candidate.error());
      continue;
    }
    // An empty optional means the file was read but holds no usable folder list, which is not
    // worth a log line.
    if (*candidate) out.push_back(std::move(**candidate));
  }
}

// Parent anchor of a folder within its own list: 2 parent in the list, 1 parent elsewhere, 0 none.
int parent_anchor(const Json& folder, const std::unordered_set<std::string>& ids) {
  auto parent = text_member(folder, "parentId");
  if (!parent) return 0;
  std::string_view p = trim_ws(*parent);
  if (p.empty()) return 0;
  return ids.count(std::string(p)) ? 2 : 1;
}

// `order` lists the ids as first seen and `by_id` holds the record chosen so far with its anchor.
// An id enters both together, which merge_folder_candidates relies on when it looks ids up with
// at().
struct MergeState {
  std::unordered_map<std::string, std::pair<Json, int>> by_id;
  std::vector<std::string> order;
};

// Needs two passes, because a child may stand before its parent and its anchor depends on the ids
// of the full list.
void merge_folder_list(MergeState& state, const JsonList& list) {
  std::unordered_set<std::string> ids;
  for (const auto& f : list) {
    if (!f.is_object()) continue;
    if (auto id = text_member(f, "id")) {
      std::string_view t = trim_ws(*id);
      if (!t.empty()) ids.emplace(t);
    }
  }
  for (const auto& f : list) {
    if (!f.is_object()) continue;
    auto id = text_member(f, "id");
    if (!id) continue;
    std::string key(trim_ws(*id));
    if (key.empty()) continue;
    int anchor = parent_anchor(f, ids);
    auto it = state.by_id.find(key);
    if (it != state.by_id.end()) {
      // Only a strictly better anchor replaces a record, so on ties the list merged first wins. If
      // the first list has folder c without its parent (1) and a later one has both (2), the later
      // record of c is taken whole, yet c keeps its place in `order`.
      if (it->second.second < anchor) it->second = {f, anchor};
    } else {
      state.order.push_back(key);
      state.by_id.emplace(std::move(key), std::make_pair(f, anchor));
    }
  }
}

// Node extents over a state's items.
struct Extents {
  // Left and top start at infinity so that the first node sets them; they mean nothing when there
  // are no nodes. Right and bottom start at 0, so nodes at negative positions do not pull them
  // below the origin.
  double left = std::numeric_limits<double>::infinity();
  double top = std::numeric_limits<double>::infinity();
  double right = 0;
  double bottom = 0;
};

double number_or(const Json& obj, std::string_view key, double fallback) {
  const Json* v = json::find(obj, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// A node at x 100 with width 300 gives a right edge of 400. Widths and heights below 1 count as 1,
// and an element that is not an object counts as a unit square at the origin.
Extents node_extents(const Json& items) {
  Extents e;
  if (!items.is_array()) return e;
  for (const auto& node : items) {
    double x = 0, y = 0, w = 1, h = 1;
    if (node.is_object()) {
      x = number_or(node, "x", 0);
      y = number_or(node, "y", 0);
      w = std::fmax(number_or(node, "width", 1), 1);
      h = std::fmax(number_or(node, "height", 1), 1);
    }
    e.right = std::fmax(e.right, x + w);
    e.bottom = std::fmax(e.bottom, y + h);
    e.left = std::fmin(e.left, x);
    e.top = std::fmin(e.top, y);
  }
  return e;
}

// Object keys back in ascending order after members were added.
void resort_keys(Json& value) {
  value = sorted(SortedJson(value));
}

// JSON has no number for infinity or NaN.
Json finite_or_null(double d) {
  return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Rounds up so that a fractional edge still fits, and adds the keys in ascending order, so no
// resorting is needed.
Json size_object(double width, double height) {
  Json size = Json::object();
  size["height"] = finite_or_null(std::ceil(height));
  size["width"] = finite_or_null(std::ceil(width));
  return size;
}

}  // namespace

fs::path items_file_path(const fs::path& data_dir) {
  return data_dir / kItemsFileName;
}
fs::path folders_file_path(const fs::path& data_dir) {
  return data_dir / kFoldersFileName;
}
fs::path canvas_file_path(const fs::path& data_dir) {
  return data_dir / kCanvasFileName;
}
fs::path empty_confirmed_marker_path(const fs::path& data_dir) {
  return data_dir / kFoldersEmptyMarkerName;
}
fs::path canvas_empty_confirmed_marker_path(const fs::path& data_dir) {
  return data_dir / kCanvasEmptyMarkerName;
}

// Recursive, so a function that holds it can call another that locks it on the same thread.
std::recursive_mutex& legacy_files_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::string_view trim_ws(std::string_view s) {
  return quillory::trim(s);
}

std::optional<int64_t> json_integer(const Json& value) {
  // The unsigned case must come first: the JSON library also reports unsigned values as integers,
  // and one above the int64 range would turn negative below. A number such as 3.0 is a float and
  // gives no integer.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v) return std::nullopt;
  return json_integer(*v);
}

// The view points into `object` and ends with any change to that member; copy it before moving or
// erasing the object.
std::optional<std::string_view> text_member(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// Maps one character to one character, so letters whose lower case takes several characters are
// not expanded, and the byte length may still change. Malformed bytes are copied through, so the
// function cannot fail.
std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_ctype();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    append_utf8(out, lower);
    i += n;
  }
  return out;
}

Result<std::string> read_text_file(const fs::path& path) {
  QY_TRY(bytes, read_file(path));
  if (!valid_utf8(bytes)) return fail(std::string(kInvalidUtf8Text));
  return bytes;
}

// The keys of every object in ascending byte order, a key given twice keeping its later value:
// what reading into the sorted form and converting it gives, without the second tree (the
// conversion and its freeing cost more than the reading). Refuses what the bounded reader
// refuses; that reader then tells why.
Result<Json> parse_legacy_json(std::string_view text) {
  auto read = read_json_tree<Json>(text, {.max_depth = kMaxJsonDepth - 1, .keys = JsonKeyRule::SortLastWins});
  if (read) return std::move(*read);
  // Normally run just for its error text. Should it accept what the first reader refused, its
  // result is used.
  auto doc = parse_sorted_json(text);
  if (!doc) return fail(std::move(doc).error());
  return sorted(*doc);
}

// Compact text with sorted keys, so equal content gives equal bytes. Invalid UTF-8 inside a string
// is replaced, where the library's default would throw.
std::string legacy_json_text(const Json& value) {
  SortedJson ordered(value);
  return ordered.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// A missing file is an empty list, while a damaged one is an error. Image data is dropped from the
// copy in memory; the file keeps it until something saves over it.
Result<JsonList> read_items_file(const fs::path& data_dir) {
  QY_TRY(doc, read_document(items_file_path(data_dir)));
  if (!doc) return JsonList{};
  strip_embedded_data_urls(*doc);
  return array_elements(std::move(*doc));
}

// Entries marked deleted are included, which move_folders needs so that writing the list back does
// not lose them.
Result<JsonList> read_folders_file(const fs::path& data_dir) {
  QY_TRY(doc, read_document(folders_file_path(data_dir)));
  if (!doc) return JsonList{};
  return array_elements(std::move(*doc));
}

// A missing file gives an empty object. A present document is returned whatever its type, so look
// members up with a check.
Result<Json> read_canvas_file(const fs::path& data_dir) {
  QY_TRY(doc, read_document(canvas_file_path(data_dir)));
  if (!doc) return Json::object();
  strip_embedded_data_urls(*doc);
  return std::move(*doc);
}

Status replace_file_atomic(const fs::path& target, std::string_view bytes, std::string temp_prefix,
                           std::string temp_suffix, bool keep_temp_on_failed_rename) {
  AtomicWrite how;
  how.temp_prefix = std::move(temp_prefix);
  how.temp_suffix = std::move(temp_suffix);
  how.keep_temp_on_failed_rename = keep_temp_on_failed_rename;
  // Gives the hook its chance once the temporary file exists and before it takes the target's
  // name. Capturing `target` by reference is fine because the write ends before this function
  // returns.
  how.before_rename = [&target](const fs::path& temp) { run_replace_hook(temp, target); };
  return write_file_atomic(target, bytes, how);
}

// Returns the new path when the file was moved, and nothing when it is missing, not a regular file
// or readable. Damaged means invalid UTF-8 or JSON that does not parse; valid JSON of an
// unexpected shape stays. A failed read or rename is an error, which stops replace_folders before
// it writes.
Result<std::optional<fs::path>> keep_damaged_file_aside(const fs::path& file) {
  struct stat st {};
  if (!stat_path(file, st) || !S_ISREG(st.st_mode)) return std::optional<fs::path>{};
  QY_TRY(bytes, read_file(file));
  std::string problem;
  if (!valid_utf8(bytes)) {
    problem = std::string(kInvalidUtf8Text);
  } else if (auto doc = parse_legacy_json(bytes); !doc) {
    problem = doc.error();
  } else {
    return std::optional<fs::path>{};
  }
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  const int64_t t = std::max<int64_t>(now_ms(), 0);
  // At time 5000 the folders file becomes mobrel_folders.damaged.5000.json; if that is taken,
  // mobrel_folders.damaged.5000-1.json is tried, and so on up to 99.
  for (int n = 0; n < 100; ++n) {
    fs::path kept = file.parent_path() / (n == 0 ? fmt::format("{}.damaged.{}{}", stem, t, ext)
                                                 : fmt::format("{}.damaged.{}-{}{}", stem, t, n, ext));
    // Never over an earlier kept copy of the same millisecond.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EEXIST) continue;
      // These two codes say that the kernel or file system does not know the flag; any other error
      // is a real failure.
      if (err != EINVAL && err != ENOSYS) return fail(os_error_text(err));
      // A file system without no-replace renames.
      if (struct stat taken{}; stat_path(kept, taken)) continue;
      if (::rename(file.c_str(), kept.c_str()) != 0) return fail(os_error_text(errno));
    }
    fsync_folder(file.parent_path());
    log_info(kLogTag, "kept damaged {} as {} ({})", path_text(file.filename()), path_text(kept.filename()),
             problem);
    return std::optional<fs::path>(std::move(kept));
  }
  return fail(fmt::format("no free name to keep damaged {}", path_text(file.filename())));
}

// Deletes regular files by name pattern alone, so a temporary of a save still under way would go
// too: run it when nothing is being saved. Returns how many files were removed; one that cannot be
// deleted is not counted.
size_t remove_leftover_temporaries(const fs::path& data_dir) {
  std::vector<std::string> names = {std::string(kItemsFileName), std::string(kFoldersFileName),
                                    std::string(kCanvasFileName),
                                    empty_confirmed_marker_path(data_dir).filename().string(),
                                    canvas_empty_confirmed_marker_path(data_dir).filename().string()};
  auto leftover = [&](const std::string& file) {
    // Diverted empty saves go through write_json_atomic too.
    for (std::string_view stem : {"mobrel_folders", "mobrel_canvas"})
      if (file.starts_with(fmt::format("{}.empty-save-blocked.", stem)) &&
          file.find(".json.tmp.") != std::string::npos)
        return true;
    for (const auto& name : names) {
      // Two shapes are known, mobrel_items.json.tmp.5000 with whatever follows, and a hidden
      // .mobrel_items.json. name ending in .tmp. The real files match neither.
      if (file.starts_with(name + ".tmp.")) return true;
      if (file.starts_with("." + name + ".") && file.ends_with(".tmp")) return true;
    }
    return false;
  };
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || !leftover(entry.path().filename().string())) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_json_atomic(const fs::path& path, const Json& value) {
  if (path.has_parent_path()) QY_CHECK(create_dirs(path.parent_path()));
  std::string bytes = legacy_json_text(value);
  int64_t t = std::max<int64_t>(now_ms(), 0);
  fs::path temp = path;
  // At time 5000 the extension of mobrel_folders.json becomes .json.tmp.5000. including the last
  // dot, a prefix that remove_leftover_temporaries recognises.
  temp.replace_extension(fmt::format("json.tmp.{}.", t));
  // The final argument keeps the temporary after a failed rename, so the new content can still be
  // found on disk.
  return replace_file_atomic(path, bytes, temp.filename().string(), "", true);
}

void set_before_replace_hook(ReplaceHook hook) {
  std::lock_guard lock(g_hook_mutex);
  // Stored before the flag is raised and under the same lock, so a writer that sees the flag does
  // not find an older state. An empty hook lowers the flag again.
  g_hook = std::move(hook);
  if (g_hook)
    g_hook_set.test_and_set();
  else
    g_hook_set.clear();
}

// Erases the member when its text, after leading spaces, starts with data:image/ in any letter
// case. Other texts, ordinary links among them, stay. With `size_gate`, 98,304 bytes are kept and
// 98,305 are erased, so small embedded previews survive.
void remove_data_image_field(Json& object, std::string_view member, bool size_gate) {
  if (!object.is_object()) return;
  auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return;
  const std::string& text = it->get_ref<const std::string&>();
  std::string_view rest = std::string_view(text).substr(leading_space_bytes(text));
  if (!starts_with_ci(rest, "data:image/")) return;
  if (size_gate && text.size() <= kDataUrlSizeGate) return;
  object.erase(it);
}

// Follows nested `item` members in a loop instead of recursing, so deep nesting costs no stack.
// The two URL fields lose image data of any size, thumbnail and cover just the large ones.
void strip_embedded_data_urls_in_item(Json& value) {
  Json* current = &value;
  while (current->is_object()) {
    remove_data_image_field(*current, "sourceUrl", false);
    remove_data_image_field(*current, "originalUrl", false);
    remove_data_image_field(*current, "thumbnail", true);
    remove_data_image_field(*current, "cover", true);
    auto it = current->find("item");
    if (it == current->end()) break;
    current = &*it;
  }
}

// Handles three shapes: an array of items, a canvas state with an `items` array, and a single
// record that may wrap another in `item`. An object's own four fields are treated first.
void strip_embedded_data_urls(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) strip_embedded_data_urls_in_item(element);
    return;
  }
  if (!value.is_object()) return;
  remove_data_image_field(value, "sourceUrl", false);
  remove_data_image_field(value, "originalUrl", false);
  remove_data_image_field(value, "thumbnail", true);
  remove_data_image_field(value, "cover", true);
  if (auto it = value.find("items"); it != value.end() && it->is_array())
    for (auto& node : *it) strip_embedded_data_urls_in_item(node);
  if (auto it = value.find("item"); it != value.end()) strip_embedded_data_urls_in_item(*it);
}

// Gives 0 for a missing file or a time before 1970, which ranks it last among otherwise equal
// candidates.
int64_t file_modified_millis(const fs::path& path) {
  struct stat st {};
  if (!stat_path(path, st)) return 0;
  int64_t sec = st.st_mtim.tv_sec;
  int64_t nsec = st.st_mtim.tv_nsec;
  if (sec < 0 || nsec < 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The bound is rearranged so that the test itself cannot overflow. 5 s and 250,000,000 ns give
  // 5250.
  if (sec > (kMax - nsec / 1'000'000) / 1000) return kMax;
  return sec * 1000 + nsec / 1'000'000;
}

// Folders without an integer sortOrder come last. Equal orders compare trimmed names byte by byte,
// so "Zoo" stands before "apple". Parent and library play no part: the file is one flat list.
bool compare_folders_json_order(const Json& a, const Json& b) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  int64_t ka = integer_member(a, "sortOrder").value_or(kLast);
  int64_t kb = integer_member(b, "sortOrder").value_or(kLast);
  if (ka != kb) return ka < kb;
  std::string_view na = trim_ws(text_member(a, "name").value_or(""));
  std::string_view nb = trim_ws(text_member(b, "name").value_or(""));
  return na < nb;
}

// ---- folder list recovery ----

bool json_folder_is_deleted(const Json& folder) {
  if (auto d = integer_member(folder, "deletedAt")) return *d > 0;
  if (auto d = integer_member(folder, "deleted_at")) return *d > 0;
  return false;
}

// Stricter than not being deleted: an entry without a non-blank id and name does not count, so a
// list of empty shells is no recovery candidate.
bool is_live_folder_entry(const Json& value) {
  if (!value.is_object()) return false;
  auto id = text_member(value, "id");
  if (!id || trim_ws(*id).empty()) return false;
  auto name = text_member(value, "name");
  if (!name || trim_ws(*name).empty()) return false;
  return !json_folder_is_deleted(value);
}

size_t count_live_folder_entries(const Json& value) {
  if (!value.is_array()) return 0;
  return static_cast<size_t>(std::count_if(value.begin(), value.end(), is_live_folder_entry));
}

size_t count_live_folder_entries(const JsonList& list) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), is_live_folder_entry));
}

JsonList live_folder_entries(const Json& list) {
  JsonList out;
  if (!list.is_array()) return out;
  for (const auto& f : list)
    if (is_live_folder_entry(f)) out.push_back(f);
  return out;
}

// Separates two outcomes for the caller: a file that cannot be read or is not UTF-8 is an error,
// while bad JSON, a non-array or a list without live folders is simply no candidate.
Result<std::optional<FolderListCandidate>> read_folder_list_file(const fs::path& path) {
  struct stat st {};
  if (!stat_path(path, st) || !S_ISREG(st.st_mode)) return std::optional<FolderListCandidate>{};
  QY_TRY(text, read_text_file(path));
  auto doc = parse_legacy_json(text);
  if (!doc || !doc->is_array()) return std::optional<FolderListCandidate>{};
  JsonList live = live_folder_entries(*doc);
  if (live.empty()) return std::optional<FolderListCandidate>{};
  FolderListCandidate candidate;
  // Taken before the list is moved away on the next line.
  candidate.live_count = live.size();
  candidate.list = std::move(live);
  candidate.time = file_modified_millis(path);
  return std::optional<FolderListCandidate>(std::move(candidate));
}

// Appends to `out` without clearing it, so several roots can be gathered into one list. A missing
// root is a success that adds nothing.
Status collect_folder_backups(const fs::path& folder, std::vector<FolderListCandidate>& out) {
  struct stat st {};
  if (!stat_path(folder, st) || !S_ISDIR(st.st_mode)) return {};
  // The root itself must be listable; what lies below it is searched as far as it can be.
  QY_TRY(entries, list_folder(folder));
  // Starts with the root itself, so a link pointing back to it is not walked.
  std::set<FolderKey> visited{{st.st_dev, st.st_ino}};
  walk_folder_backups(entries, 0, visited, out);
  return {};
}

// Best first: higher score, then more live folders, then the newer file. Scores are computed once
// per candidate, because each needs a JSON copy of the list, and small keys are sorted in place of
// the lists.
void sort_folder_candidates(std::vector<FolderListCandidate>& candidates) {
  struct Keyed {
    int64_t score;
    size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    keys.push_back({folder_list_score(Json(candidates[i].list)), i});
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto& ca = candidates[a.index];
    const auto& cb = candidates[b.index];
    if (ca.live_count != cb.live_count) return ca.live_count > cb.live_count;
    return ca.time > cb.time;
  });
  std::vector<FolderListCandidate> sorted_list;
  sorted_list.reserve(candidates.size());
  // An index occurs once in `keys`, so no candidate is moved twice.
  for (const auto& k : keys) sorted_list.push_back(std::move(candidates[k.index]));
  candidates = std::move(sorted_list);
}

// `best` goes in first and so wins ties and sets the leading order. It may also occur in `all`:
// merged again, its anchors are no better and change nothing. Ids come out unique.
JsonList merge_folder_candidates(const JsonList& best, const std::vector<FolderListCandidate>& all) {
  MergeState state;
  merge_folder_list(state, best);
  for (const auto& candidate : all) merge_folder_list(state, candidate.list);
  JsonList out;
  out.reserve(state.order.size());
  for (const auto& id : state.order) out.push_back(std::move(state.by_id.at(id).first));
  return out;
}

// ---- canvas recovery ----

bool canvas_state_has_items(const Json& state) {
  const Json* items = json::find(state, "items");
  return items && items->is_array() && !items->empty();
}

// Looks exactly one level down, for a canvas file inside each folder of the backup root, and
// returns the first usable one from newest to oldest. The backup files are only read.
Result<std::optional<Json>> recover_json_backup(const fs::path& data_dir) {
  fs::path root = data_dir / kJsonBackupsDirName;
  struct stat st {};
  if (!stat_path(root, st) || !S_ISDIR(st.st_mode)) return std::optional<Json>{};
  QY_TRY(entries, list_folder(root));

  struct Found {
    fs::path path;
    // Seconds and nanoseconds compare as a pair, which tells apart backups written within the same
    // second.
    std::pair<int64_t, int64_t> mtime;
  };
  std::vector<Found> found;
  for (const auto& entry : entries) {
    fs::path candidate = entry.path / kCanvasFileName;
    struct stat fst {};
    if (!stat_path(candidate, fst) || !S_ISREG(fst.st_mode)) continue;
    found.push_back({candidate, {fst.st_mtim.tv_sec, fst.st_mtim.tv_nsec}});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mtime > b.mtime; });

  for (const auto& f : found) {
    auto text = read_text_file(f.path);
    if (!text) {
      log_info(kLogTag, "skipped unreadable backup {}: {}", path_text(f.path), text.error());
      continue;
    }
    auto doc = parse_legacy_json(*text);
    if (!doc) continue;
    Json state = std::move(*doc);
    strip_embedded_data_urls(state);
    // An empty canvas is passed over, so a recent empty backup does not hide an older one with
    // nodes.
    if (!canvas_state_has_items(state)) continue;

    state["recoveredFrom"] = path_text(f.path);
    Extents e = node_extents(state["items"]);
    double w = 20000, h = 20000;
    if (const Json* size = json::find(state, "size"); size && size->is_object()) {
      w = number_or(*size, "width", 20000);
      h = number_or(*size, "height", 20000);
    }
    // The stored size can grow but not shrink. With a width of 20000 and a rightmost edge of
    // 24000.5, the result is 24800.5 rounded up to 24801.
    state["size"] = size_object(std::fmax(w, e.right + 800), std::fmax(h, e.bottom + 800));
    resort_keys(state);
    return std::optional<Json>(std::move(state));
  }
  return std::optional<Json>{};
}

// Tries the JSON backups first and opens the database only when they hold nothing usable. An
// unreadable backup root is an error and stops the search there.
Result<std::optional<Json>> recover_canvas_from_sqlite(const fs::path& data_dir) {
  auto backup = recover_json_backup(data_dir);
  if (!backup) return fail(std::move(backup).error());
  if (*backup) return std::move(*backup);
  if (!library_database_exists(data_dir)) return std::optional<Json>{};
  QY_TRY(conn, open_library_database(data_dir));

  auto nodes = sqlite_try([&]() -> Result<Json> {
    auto stmt = conn.cached(
        "SELECT metadata_json\n"
        "FROM canvas_nodes\n"
        "WHERE canvas_id = ?1 AND deleted_at IS NULL\n"
        "ORDER BY z_index ASC, created_at ASC");
    stmt->bind(1, "default");
    Json list = Json::array();
    int64_t row = 0;
    while (stmt->executeStep()) {
      ++row;
      SQLite::Column column = stmt->getColumn(0);
      if (!column.isText()) {
        // One bad row costs its own node, not the recovery.
        log_info(kLogTag, "skipped canvas node row {} without metadata", row);
        continue;
      }
      auto node = parse_legacy_json(column.getString());
      if (!node) {
        log_info(kLogTag, "skipped canvas node row {}: {}", row, node.error());
        continue;
      }
      strip_embedded_data_urls(*node);
      list.push_back(std::move(*node));
    }
    return list;
  });
  if (!nodes) return fail(nodes.error());
  // No usable node means nothing was recovered, so the caller does not get an empty canvas as a
  // result.
  if (nodes->empty()) return std::optional<Json>{};

  // Must be measured before the nodes are moved into the state. The members below are added in
  // ascending key order.
  Extents e = node_extents(*nodes);
  Json state = Json::object();
  state["items"] = std::move(*nodes);
  state["recoveredFrom"] = "sqlite_canvas_nodes";
  state["scale"] = 0.2;
  Json scroll = Json::object();
  // Leaves a margin of 800 before the leftmost node, in scaled units: a left edge of 5000 gives
  // (5000 - 800) * 0.2 = 840, and one of 300 gives 0.
  scroll["left"] = finite_or_null(std::fmax(e.left - 800, 0) * 0.2);
  scroll["top"] = finite_or_null(std::fmax(e.top - 800, 0) * 0.2);
  state["scroll"] = std::move(scroll);
  state["size"] = size_object(std::fmax(e.right + 800, 20000), std::fmax(e.bottom + 800, 20000));
  state["updatedAt"] = std::max<int64_t>(now_ms(), 0);
  return std::optional<Json>(std::move(state));
}

// Uses the same row condition as the recovery query, but also counts rows whose metadata recovery
// would skip, so the two numbers can differ.
Result<int64_t> count_live_default_canvas_nodes(const fs::path& data_dir) {
  QY_TRY(conn, open_library_database(data_dir));
  return sqlite_try([&]() -> int64_t {
    auto stmt = conn.cached("SELECT COUNT(*) FROM canvas_nodes WHERE canvas_id = ?1 AND deleted_at IS NULL");
    stmt->bind(1, "default");
    // COUNT returns exactly one row even for an empty table, so the result of the step needs no
    // test.
    stmt->executeStep();
    return stmt->getColumn(0).getInt64();
  });
}

}  // namespace quillory::legacy
