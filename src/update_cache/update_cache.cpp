/*
 * Keeps the update cache on disk: a root folder with the subfolders `downloaded` and `pending`,
 * and a state.json that records packages and installer folders as paths relative to that root.
 * Opening creates and checks the folders and then loads the state; a state file that cannot be
 * read or parsed yields an empty state instead of an error. Later changes are made to the
 * UpdateCache in memory and reach the disk through save_update_cache_state, which replaces the
 * file by a rename. Path checks build on one another: first the two-part shape, then the updater's
 * own name pattern.
 */
#include "update_cache/update_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/files.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::update_cache {
namespace fs = std::filesystem;
using detail::display;
using detail::path_components;

namespace detail {

// Empty pieces vanish, so doubled and trailing slashes make no difference, and `.` is dropped
// unless it is the very first piece: "./a//b/./c/" gives ".", "a", "b", "c". `..` is kept for
// callers to refuse. A leading slash leaves no trace in the result, so callers that care must test
// for it themselves.
std::vector<std::string> path_components(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  // With i equal to the size, substr still gives a valid empty piece; the step past the last piece
  // makes i one more than the size and ends the loop.
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && !(first && i == 0))) out.emplace_back(piece);
    first = false;
    i = j + 1;
  }
  return out;
}

// Compares whole components, so /a/bc is not inside /a/b, which a plain string prefix test would
// accept. The root itself counts as inside. Links and `..` are not resolved here, so the path must
// be made canonical first, as both callers below do.
bool is_inside(const fs::path& root, const fs::path& path) {
  const auto r = path_components(root.native());
  const auto p = path_components(path.native());
  if (root.native().starts_with('/') != path.native().starts_with('/')) return false;
  if (p.size() < r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

std::string display(const fs::path& path) {
  return sanitize_utf8(path.native());
}

}  // namespace detail

namespace {

constexpr int kMaxStateDepth = 32;

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ec_text(const std::error_code& ec) {
  return os_error_text(ec.value());
}

uint64_t secure_random_u64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t done = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop runs on until the
  // whole value is filled.
  while (done < sizeof v) {
    ssize_t n = ::getrandom(p + done, sizeof v - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure random source: names must never be guessable
    }
    done += static_cast<size_t>(n);
  }
  return v;
}

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  return json::optional_field<std::string>(obj, key, json::to_string);
}

// A missing key is an empty list, so a state without the field still loads.
Result<std::vector<std::string>> list_field(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v) return std::vector<std::string>{};
  return json::to_string_list(*v);
}

Result<InstallerTempEnvironment> decode_environment(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct InstallerTempEnvironment"));
  InstallerTempEnvironment env;
  QY_TRY(temp, optional_string(v, "temp"));
  QY_TRY(tmp, optional_string(v, "tmp"));
  QY_TRY(tmpdir, optional_string(v, "tmpdir"));
  env.temp = std::move(temp);
  env.tmp = std::move(tmp);
  env.tmpdir = std::move(tmpdir);
  return env;
}

Json nullable(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

void sort_unique(std::vector<std::string>& v) {
  // std::unique only drops equal neighbours, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A link in the last component is reported as a link, not as what it points to, which is how the
// type checks below come to refuse links. `err` is written only on failure.
bool lstat_path(const fs::path& p, struct stat& st, int& err) {
  if (::lstat(p.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace

Result<fs::path> update_cache_base_dir() {
  auto env_dir = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    // An empty or relative value is treated like an unset variable, so the cache never depends on
    // the working directory.
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
  };
  if (auto xdg = env_dir("XDG_CACHE_HOME")) return *xdg / kAppIdentifier;
  if (auto home = home_dir()) return *home / ".cache" / kAppIdentifier;
  // No caches folder: the data folder, which on this platform needs a home folder too.
  if (auto data = env_dir("XDG_DATA_HOME")) return *data / kAppIdentifier;
  return fail("resolve application update cache directory failed: no home directory found");
}

Status check_update_cache_dir(const fs::path& path) {
  struct stat st {};
  int err = 0;
  if (!lstat_path(path, st, err))
    return fail(fmt::format("inspect directory {} failed: {}", display(path), os_error_text(err)));
  if (!S_ISDIR(st.st_mode))
    return fail(fmt::format("managed update cache directory is not a real directory: {}", display(path)));
  return {};
}

// A missing file passes, because the first save creates it. Anything that does exist must be a
// regular file.
Status check_update_state_file(const fs::path& path) {
  struct stat st {};
  int err = 0;
  if (!lstat_path(path, st, err)) {
    if (err == ENOENT) return {};
    return fail(fmt::format("inspect file {} failed: {}", display(path), os_error_text(err)));
  }
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("managed update cache state is not a real file: {}", display(path)));
  return {};
}

Result<UpdateCache> open_update_cache(const fs::path& base) {
  fs::path root = base / "update-cache";
  if (auto st = create_dirs(root); !st) return fail("create update cache directory failed: " + st.error());
  // Must run before canonical(), which would resolve a link standing at the root and so hide it
  // from the check.
  QY_CHECK(check_update_cache_dir(root));
  std::error_code ec;
  // The canonical form is kept as the root because resolve_update_cache_target compares it with
  // canonical parents; a root reached through a link would not match them.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail("resolve update cache directory failed: " + ec_text(ec));
  for (const char* name : {"downloaded", "pending"}) {
    fs::path dir = canonical / name;
    if (auto st = create_dirs(dir); !st)
      return fail("create managed update cache directory failed: " + st.error());
    QY_CHECK(check_update_cache_dir(dir));
  }
  UpdateCache cache;
  cache.root = canonical;
  cache.state_path = canonical / "state.json";
  QY_CHECK(check_update_state_file(cache.state_path));
  cache.state = load_update_cache_state(cache.state_path);
  return cache;
}

Result<UpdateCache> resolve_update_cache_dirs() {
  QY_TRY(base, update_cache_base_dir());
  return open_update_cache(base);
}

Result<UpdateCacheState> parse_update_cache_state(std::string_view bytes) {
  // A key given twice in one object is refused.
  auto read = read_json_tree<Json>(bytes, {.max_depth = kMaxStateDepth - 1, .keys = JsonKeyRule::Refuse});
  if (!read) {
    const JsonReadFailure& failure = read.error();
    if (failure.kind == JsonReadFailure::Kind::RepeatedKey)
      return fail(fmt::format("duplicate field `{}`", failure.key));
    // The text is parsed a second time only to get that parser's error message. When it accepts
    // the text, the first reader's own message is used.
    if (auto probe = parse_json(bytes); !probe) return fail(probe.error());
    return fail(failure.message.empty() ? std::string("invalid JSON") : failure.message);
  }
  const Json& doc = *read;
  if (!doc.is_object()) return fail(json::invalid_type(doc, "struct UpdateCacheState"));
  UpdateCacheState s;
  // The first field that fails to decode ends the parse, so a half-filled state is never returned.
  QY_TRY(managed, list_field(doc, "managed_packages"));
  QY_TRY(cleanup, list_field(doc, "pending_cleanup"));
  QY_TRY(active, optional_string(doc, "active_package"));
  QY_TRY(dirs, list_field(doc, "pending_installer_dirs"));
  QY_TRY(active_dir, optional_string(doc, "active_installer_dir"));
  QY_TRY(version, optional_string(doc, "last_installed_version"));
  s.managed_packages = std::move(managed);
  s.pending_cleanup = std::move(cleanup);
  s.active_package = std::move(active);
  s.pending_installer_dirs = std::move(dirs);
  s.active_installer_dir = std::move(active_dir);
  s.last_installed_version = std::move(version);
  // A missing key and null both mean that nothing was recorded; null is what the serializer writes
  // in that case.
  if (const Json* env = json::find(doc, "installer_temp_environment"); env && !env->is_null()) {
    QY_TRY(decoded, decode_environment(*env));
    s.installer_temp_environment = std::move(decoded);
  }
  // This settles order and duplicates only. Whether an entry is an acceptable managed path is
  // decided by the check functions further down.
  normalize_update_cache_state(s);
  return s;
}

UpdateCacheState load_update_cache_state(const fs::path& path) {
  // Non-blocking, so a pipe put in the file's place cannot stall the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No file yet is the ordinary first start and is not logged. A link in the file's place makes
    // the open fail through O_NOFOLLOW and is logged.
    if (errno != ENOENT)
      log_info("update-cache", "read state failed; starting safely with empty state: {}",
               os_error_text(errno));
    return {};
  }
  struct stat st {};
  int err = 0;
  // The open descriptor is examined, not the path, so the file that was checked is the one that is
  // read. Wrong kinds are turned into errno values to share one exit.
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  if (err) {
    ::close(fd);
    log_info("update-cache", "read state failed; starting safely with empty state: {}", os_error_text(err));
    return {};
  }
  std::string bytes;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      log_info("update-cache", "read state failed; starting safely with empty state: {}", os_error_text(err));
      return {};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto state = parse_update_cache_state(bytes);
  if (!state) {
    log_info("update-cache", "state is corrupt; starting safely with empty state: {}", state.error());
    return {};
  }
  return std::move(*state);
}

// Turns {b, a, b} into {a, b}. The order of insertion is lost, so the last entry must not be taken
// for the newest.
void normalize_update_cache_state(UpdateCacheState& state) {
  sort_unique(state.managed_packages);
  sort_unique(state.pending_cleanup);
  sort_unique(state.pending_installer_dirs);
}

// Unset values are written as null rather than left out, so the file has the same top-level keys
// whatever the state holds.
std::string serialize_update_cache_state(const UpdateCacheState& s) {
  Json out = Json::object();
  out["managed_packages"] = s.managed_packages;
  out["pending_cleanup"] = s.pending_cleanup;
  out["active_package"] = nullable(s.active_package);
  out["pending_installer_dirs"] = s.pending_installer_dirs;
  out["active_installer_dir"] = nullable(s.active_installer_dir);
  if (s.installer_temp_environment) {
    Json env = Json::object();
    env["temp"] = nullable(s.installer_temp_environment->temp);
    env["tmp"] = nullable(s.installer_temp_environment->tmp);
    env["tmpdir"] = nullable(s.installer_temp_environment->tmpdir);
    out["installer_temp_environment"] = std::move(env);
  } else {
    out["installer_temp_environment"] = nullptr;
  }
  out["last_installed_version"] = nullable(s.last_installed_version);
  return dump_json_pretty(out);
}

// Writes a complete new file beside the old one and renames it into place, so a reader or a crash
// meets either the old content or the new, not a part of it.
Status save_update_cache_state(UpdateCache& cache) {
  normalize_update_cache_state(cache.state);
  QY_CHECK(check_update_state_file(cache.state_path));
  const std::string bytes = serialize_update_cache_state(cache.state);

  const fs::path dir = cache.state_path.parent_path();
  const std::string name = cache.state_path.filename().native();
  // Creating, renaming and unlinking all go through this descriptor, so they act on one and the
  // same folder even if its path is swapped meanwhile.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return fail("open update cache state failed: " + os_error_text(errno));
  const std::string tmp = fmt::format(".{}.{:016x}.tmp", name, secure_random_u64());
  // O_EXCL makes the open fail if the name already exists, so an existing file or link is never
  // written to. The umask narrows the mode.
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    ::close(dir_fd);
    return fail("open update cache state failed: " + os_error_text(err));
  }
  Status result;
  if (int err = write_all_errno(fd, bytes); err != 0)
    result = fail("write update cache state failed: " + os_error_text(err));
  // The data has to be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (result && ::fsync(fd) != 0) result = fail("flush update cache state failed: " + os_error_text(errno));
  // The close runs in every case, but its error counts only when nothing failed before, so the
  // first failure is the one reported.
  if (::close(fd) != 0 && result) result = fail("write update cache state failed: " + os_error_text(errno));
  // rename replaces a link put in the file's place rather than writing through it.
  if (result && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
    result = fail("replace update cache state failed: " + os_error_text(errno));
  // After a failure the temporary file is removed. After a success the folder is flushed, so that
  // the rename itself survives a crash. Neither call changes the result.
  if (!result)
    ::unlinkat(dir_fd, tmp.c_str(), 0);
  else
    ::fsync(dir_fd);
  ::close(dir_fd);
  return result;
}

// Accepts one of the two folder names followed by exactly one entry: "downloaded/x" passes, while
// "x" and "pending/a/b" fail on the count. Since empty pieces are dropped, "downloaded//x/" passes
// as well.
Status validate_managed_state_path(std::string_view text) {
  if (text.empty() || text.front() == '/')
    return fail("managed state path must be a non-empty relative path");
  const auto comps = path_components(text);
  // Inner `.` pieces are already gone by now, so the first test only meets a leading one, as in
  // "./x".
  for (const auto& c : comps)
    if (c == "." || c == "..") return fail(fmt::format("managed state path is unsafe: {}", text));
  if (comps.size() != 2)
    return fail(fmt::format("managed state path must point directly inside a package directory: {}", text));
  if (comps[0] != "downloaded" && comps[0] != "pending")
    return fail(fmt::format("managed state path uses an unknown directory: {}", text));
  return {};
}

// Turns an absolute path into the form kept in the state: with the root /r, "/r/downloaded/p"
// becomes "downloaded/p". The parent folder must exist, the target itself need not.
Result<std::string> resolve_update_cache_target(const fs::path& root, const fs::path& target) {
  const std::string& text = target.native();
  const std::string shown = display(target);
  if (!text.starts_with('/')) return fail(fmt::format("path is not absolute: {}", shown));
  const auto comps = path_components(text);
  for (const auto& c : comps)
    if (c == "..") return fail(fmt::format("path contains traversal components: {}", shown));
  if (comps.empty()) return fail(fmt::format("path has no parent: {}", shown));
  // The last component is left out of the canonical step, because it may not exist yet and, if it
  // is a link, must not be followed.
  fs::path parent("/");
  for (size_t i = 0; i + 1 < comps.size(); ++i) parent /= comps[i];
  const std::string& name = comps.back();
  std::error_code ec;
  fs::path canonical = fs::canonical(parent, ec);
  if (ec) return fail("resolve path parent failed: " + ec_text(ec));
  // Tested after links are resolved, so a folder link under the root that leads elsewhere is
  // refused.
  if (!detail::is_inside(root, canonical))
    return fail(fmt::format("path is outside update cache: {}", shown));
  const auto root_comps = path_components(root.native());
  const auto parent_comps = path_components(canonical.native());
  std::string rel;
  // is_inside has shown that the root's components begin the parent's, so skipping that many
  // leaves the relative part: /r and /r/downloaded leave "downloaded/".
  for (size_t i = root_comps.size(); i < parent_comps.size(); ++i) rel += parent_comps[i] + "/";
  rel += name;
  rel = sanitize_utf8(rel);
  QY_CHECK(validate_managed_state_path(rel));
  return rel;
}

// The folder is not restricted beyond the shape check, so a matching name under `pending` passes
// too.
Status check_updater_owned_package(std::string_view text) {
  QY_CHECK(validate_managed_state_path(text));
  const std::string name = path_components(text).back();
  if (!valid_utf8(name)) return fail("managed package file name is not valid UTF-8");
  if (!name.starts_with(kPackagePrefix) || !has_suffix(name, kPackageSuffix))
    return fail(fmt::format("managed package file name is not updater-owned: {}", text));
  return {};
}

// Stricter than the package check about the folder, as only `pending` is accepted, but the name
// needs just the prefix.
Status check_updater_owned_installer_dir(std::string_view text) {
  QY_CHECK(validate_managed_state_path(text));
  const auto comps = path_components(text);
  if (comps[0] != "pending")
    return fail(fmt::format("managed installer directory must be inside pending: {}", text));
  if (!valid_utf8(comps[1])) return fail("managed installer directory name is not valid UTF-8");
  if (!comps[1].starts_with(kInstallerDirPrefix))
    return fail(fmt::format("managed installer directory name is not updater-owned: {}", text));
  return {};
}

// The parent in the returned path is resolved, the last component is not: it may be missing or a
// link, so a caller still has to inspect the entry itself.
Result<fs::path> check_managed_installer_dir(const fs::path& root, std::string_view text) {
  QY_CHECK(check_updater_owned_installer_dir(text));
  const auto comps = path_components(text);
  fs::path parent = root / comps[0];
  std::error_code ec;
  fs::path canonical = fs::canonical(parent, ec);
  if (ec) return fail("resolve installer directory parent failed: " + ec_text(ec));
  // canonical() follows links, so this catches a `pending` that was replaced by a link leading out
  // of the root.
  if (!detail::is_inside(root, canonical)) return fail("installer directory parent escaped update cache");
  if (comps[1].empty()) return fail("installer directory has no file name");
  return canonical / comps[1];
}

// Gives at most 64 ASCII characters without a slash, so a version cannot add a path component.
// Each other character becomes one underscore, however many bytes it has: "1.2 β+3" gives
// "1.2___3".
std::string sanitize_version_for_file_name(std::string_view version) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < version.size() && count < 64; ++count) {
    // Looking at the first byte is enough: in a multi-byte character it lies outside ASCII and so
    // ends up as an underscore.
    char c = version[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out.push_back(keep ? c : '_');
    char32_t cp = 0;
    size_t len = decode_utf8(version, i, cp);
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
  }
  return out.empty() ? std::string("unknown") : out;
}

// The random part keeps two packages of the same version from sharing a name.
std::string new_package_file_name(std::string_view version) {
  return fmt::format("{}{}-{:016x}{}", kPackagePrefix, sanitize_version_for_file_name(version),
                     secure_random_u64(), kPackageSuffix);
}

std::string new_installer_dir_name(std::string_view version) {
  return fmt::format("{}{}-{:016x}", kInstallerDirPrefix, sanitize_version_for_file_name(version),
                     secure_random_u64());
}

// The path is recorded as active and saved before it is handed out, so a file written there is
// already on record if the process dies midway. A null cache or a failed registration gives no
// path.
std::optional<fs::path> reserve_update_package(UpdateCache* cache, std::string_view version) {
  if (!cache) return std::nullopt;
  const fs::path path = cache->root / "downloaded" / new_package_file_name(version);
  // Called on the spot, so that an early return from a failed step ends only the registration and
  // all failures reach the one log line below.
  auto registered = [&]() -> Status {
    QY_TRY(rel, resolve_update_cache_target(cache->root, path));
    QY_CHECK(check_updater_owned_package(rel));
    auto& managed = cache->state.managed_packages;
    if (std::find(managed.begin(), managed.end(), rel) == managed.end()) managed.push_back(rel);
    cache->state.active_package = rel;
    return save_update_cache_state(*cache);
  }();
  if (!registered) {
    log_info("update-cache", "register active update package failed: {}", registered.error());
    return std::nullopt;
  }
  log_info("update-cache", "reserved managed update package {}", display(path));
  return path;
}

// Only the active mark goes. The entry stays in managed_packages, so the clean-up still knows the
// file and may now delete it.
Status clear_active_package(UpdateCache& cache) {
  cache.state.active_package.reset();
  return save_update_cache_state(cache);
}

// The folder's entry in pending_installer_dirs is left alone, as with packages.
Status clear_active_installer_dir(UpdateCache& cache) {
  cache.state.active_installer_dir.reset();
  return save_update_cache_state(cache);
}

// Once saved, the next load finds no values to put back.
Status clear_installer_temp_environment(UpdateCache& cache) {
  cache.state.installer_temp_environment.reset();
  return save_update_cache_state(cache);
}

}  // namespace quillory::update_cache
