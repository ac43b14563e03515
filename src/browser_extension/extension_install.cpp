/*
 * Prepares an unpacked copy of the packaged extension and opens what the user needs to load it.
 * resolve_extension_resources finds the packaged files, rebuilds a working copy under the data
 * folder, flattens a nested "src" folder and records the result in the bridge runtime.
 * open_prepared_folder then shows that folder through xdg-open, and open_url_in_browser starts the
 * browser on its extensions page. The folder must be prepared before it is opened, since opening
 * checks for its manifest.
 */
#include "browser_extension/extension_install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/child_process.h"
#include "shell/launcher.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::browser_extension {
namespace fs = std::filesystem;

namespace {

// The opener may wait for the file manager; past this it counts as done.
constexpr std::chrono::milliseconds kOpenerTimeout{15000};

// stat looks through links, so a link to a regular file passes; a missing path or a dangling link
// gives false.
bool is_regular_file_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string fs_error(const std::error_code& ec) {
  return os_error_text(ec.value());
}

}  // namespace

// A non-empty environment variable wins and is not checked for existence. Otherwise the folder
// beside the executable is used, and there is no result when the executable's path is unknown.
std::optional<fs::path> resource_dir() {
  const char* env = std::getenv("QUILLORY_RESOURCE_DIR");
  if (env && *env) return fs::path(env);
  auto exe = executable_path();
  if (!exe || exe->empty()) return std::nullopt;
  return exe->parent_path() / "resources";
}

// Merges into a destination that already exists: files of the same name are overwritten and others
// stay. The first error stops the copy and leaves what was already written.
Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  // An error is forgiven when the destination is a directory after all, also through a link.
  if (ec && !is_directory_following_links(destination)) return fail(fs_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fs_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec));
    const fs::path target = destination / it->path().filename();
    const bool directory = it->is_directory(ec);  // follows links
    if (ec) return fail(fs_error(ec));
    if (directory) {
      QY_CHECK(copy_dir_recursive(it->path(), target));
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(fs_error(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends without reaching
  // its own check. Without this one, a half-read folder would pass as a full copy.
  if (ec) return fail(fs_error(ec));
  return {};
}

// Walks every value at any depth and cuts one leading "src/": "src/popup.html" becomes
// "popup.html", while "assets/src/a.png" stays. Object keys are not changed.
void strip_src_prefix(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.starts_with("src/")) text.erase(0, 4);
  } else if (value.is_array() || value.is_object()) {
    for (auto& child : value) strip_src_prefix(child);
  }
}

// Each call rebuilds the copy from nothing, so files dropped from a newer package do not linger.
// The runtime's path is set only after all steps succeed; an early failure leaves the earlier
// value there.
Result<fs::path> resolve_extension_resources(BrowserExtensionManagerState& state,
                                             const std::optional<fs::path>& resources,
                                             const fs::path& data_dir) {
  std::optional<fs::path> source;
  if (resources) {
    // The first folder with a manifest wins, so the order of this list is the order of preference.
    for (const char* relative :
         {"browser-extension", "browser-extension/build", "_up_/browser-extension/build"}) {
      const fs::path candidate = *resources / relative;
      if (is_regular_file_following_links(candidate / "manifest.json")) {
        source = candidate;
        break;
      }
    }
  }
  if (!source) return fail(kNoPackagedExtension);
  const fs::path working = data_dir / "browser-extension" / "development";
  const fs::path target = working / "src";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(working, ec);
  if (!ec && fs::exists(status)) {
    fs::remove_all(working, ec);  // a link is removed itself, never followed
    if (ec) return fail(fs_error(ec));
  }
  QY_CHECK(copy_dir_recursive(*source, target));
  // A package with manifest.json beside "src/background.js" ends up with both in one folder. The
  // manifest's paths must then lose their "src/" prefix too, or they would point into the folder
  // removed here.
  const fs::path nested = target / "src";
  if (is_directory_following_links(nested)) {
    QY_CHECK(copy_dir_recursive(nested, target));
    fs::remove_all(nested, ec);
    if (ec) return fail(fs_error(ec));
    QY_TRY(text, read_file(target / "manifest.json"));
    auto manifest = parse_sorted_json(text);
    if (!manifest) return fail(manifest.error());
    Json ordered = sorted(*manifest);
    strip_src_prefix(ordered);
    QY_CHECK(write_file_atomic(target / "manifest.json", dump_json_pretty(ordered) + "\n"));
  }
  if (!is_regular_file_following_links(target / "manifest.json")) return fail("扩展资源缺少 manifest.json");
  // Locked only now, so the slow file work does not block other users of the runtime.
  std::lock_guard lock(state.runtime.mutex);
  state.runtime.value.prepared_extension_path = target;
  return target;
}

std::string extensions_page_url(BrowserKind browser) {
  return browser == BrowserKind::Chrome ? "chrome://extensions/" : "edge://extensions/";
}

Status open_url_in_browser(const std::string& executable, const std::string& url) {
  return shell::spawn_detached({executable, url});
}

Status open_prepared_folder(const fs::path& folder) {
  if (!is_regular_file_following_links(folder / "manifest.json"))
    return fail("扩展目录缺少 manifest.json，请重新准备扩展文件");
  QY_TRY(opener, shell::find_program("xdg-open"));
  QY_TRY(argv, shell::opener_arguments(opener, folder.string()));
  ChildRun run = run_child(argv, false, kOpenerTimeout, false);
  if (run.spawn_error != 0) return fail(Error::io(run.spawn_error));
  if (run.timed_out) return {};  // still busy handing over: it was started
  // A child ended by a signal has no exit code; an empty optional never equals 0, so it goes on to
  // the error, for example as "signal: 9".
  if (run.exit_code == 0) return {};
  const std::string status = run.exit_code ? fmt::format("exit status: {}", *run.exit_code)
                                           : fmt::format("signal: {}", run.term_signal.value_or(0));
  return fail(
      fmt::format("Launcher {} {} failed with {}", opener.string(), sanitize_utf8(folder.string()), status));
}

}  // namespace quillory::browser_extension
