/*
 * Finds the installed browsers and builds the status snapshot as JSON. Candidate paths, from the
 * settings file or the built-in lists, go through detection, which launches the first existing
 * file for its version. The results are then joined with the presence records, pairing windows and
 * bridge fields held in the shared runtime. Recording a sighting writes the presence that the next
 * snapshot reads. The runtime is touched only while its mutex is held, whereas launching browsers
 * and emitting events happen outside it.
 */
#include "browser_extension/extension_status.h"

#include <sys/stat.h>

#include <set>

#include "support/child_process.h"
#include "browser_extension/pairing.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::browser_extension {
namespace fs = std::filesystem;

namespace {

// A browser that does not answer "--version" in this time counts as one without a version.
constexpr std::chrono::milliseconds kVersionTimeout{5000};

// An empty value becomes JSON null, so the key stays in the object instead of vanishing.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// stat follows symbolic links, so a launcher that is a link to a regular file counts. A dangling
// link or any other stat failure counts as no file.
bool is_regular_file_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void record_extension_seen(BrowserExtensionManagerState& state, shell::Shell* shell, BrowserKind browser,
                           const std::string& extension_id, const std::string& extension_version,
                           bool outdated) {
  const uint64_t now = unix_now_secs();
  {
    // The lock covers only the two map changes and is released before the emit below, so the mutex
    // is not held while the shell runs.
    std::lock_guard lock(state.runtime.mutex);
    auto& runtime = state.runtime.value;
    runtime.extensions[browser] = ExtensionPresence{extension_id, extension_version, now, outdated};
    runtime.pairing_windows.erase(browser);
  }
  // The event carries null, not the new state; a listener has to fetch the snapshot to learn what
  // changed.
  if (shell) shell->emit(kStatusChangedEvent, Json(nullptr));
}

Json detection_json(const BrowserDetection& d) {
  Json out = Json::object();
  out["browser"] = std::string(browser_text(d.browser));
  out["installed"] = d.installed;
  out["executablePath"] = optional_json(d.executable_path);
  out["version"] = optional_json(d.version);
  out["extensionSupported"] = d.installed;
  return out;
}

// The order matters, because detection stops at the first regular file: Google Chrome wins over
// Chromium when both are present.
std::vector<fs::path> default_browser_paths(BrowserKind browser) {
  if (browser == BrowserKind::Chrome)
    return {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
            "/opt/google/chrome/chrome",     "/usr/bin/chromium",
            "/usr/bin/chromium-browser",     "/snap/bin/chromium"};
  return {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge", "/opt/microsoft/msedge/msedge"};
}

std::vector<fs::path> find_browser_app(BrowserKind browser) {
  auto dir = app_config_dir();
  if (dir) {
    const fs::path file = *dir / kBrowserPathsFile;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto text = read_file(file);
      // A read failure is turned into a failed parse, so an unreadable file, broken JSON and a
      // missing browser key all end at the default paths.
      auto parsed = text ? parse_json(*text) : Result<Json>(fail(text.error()));
      const Json* list = parsed && parsed->is_object() ? json::find(*parsed, browser_text(browser)) : nullptr;
      if (list && list->is_array()) {
        std::vector<fs::path> paths;
        // Entries that are not strings, are empty or do not start with "/" are skipped, which
        // keeps the search independent of the working directory.
        for (const auto& p : *list)
          if (p.is_string() && !p.get_ref<const std::string&>().empty() &&
              p.get_ref<const std::string&>()[0] == '/')
            paths.emplace_back(p.get<std::string>());
        // A list that is present wins even when nothing in it is usable. An empty array therefore
        // makes the browser count as not installed; the defaults are not tried.
        return paths;
      }
    }
  }
  return default_browser_paths(browser);
}

// Walks the text piece by piece and returns the whole piece, not just its digits: "Chromium
// 120.0.1 snap" skips "Chromium" and gives "120.0.1".
std::optional<std::string> version_from_output(std::string_view output) {
  // One code point at s[i]: its length, and whether it is white space.
  auto space_at = [&](size_t i, size_t& len) {
    char32_t cp = 0;
    size_t n = decode_utf8(output, i, cp);
    // Bytes that do not decode advance by one and count as non-space, so the scan always moves
    // forward and ends.
    len = n == 0 ? 1 : n;
    return n != 0 && trim_unicode(output.substr(i, n)).empty();
  };
  size_t i = 0;
  while (i < output.size()) {
    size_t len = 0;
    if (space_at(i, len)) {
      i += len;
      continue;
    }
    size_t end = i;
    while (end < output.size() && !space_at(end, len)) end += len;
    if (output[i] >= '0' && output[i] <= '9') return std::string(output.substr(i, end - i));
    i = end;
  }
  return std::nullopt;
}

BrowserDetection detect_browser(BrowserKind browser, const std::vector<fs::path>& candidates) {
  BrowserDetection d;
  d.browser = browser;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (!seen.insert(to_lower_ascii(candidate.string())).second) continue;
    if (!is_regular_file_following_links(candidate)) continue;
    d.installed = true;
    d.executable_path = sanitize_utf8(candidate.string());
    ChildRun run = run_child({candidate.string(), "--version"}, true, kVersionTimeout);
    // A failed launch or unreadable version leaves only the version empty. The browser still
    // counts as installed, and no later candidate is tried.
    if (run.spawn_error == 0) {
      std::string text = sanitize_utf8(run.out);
      // Standard error is consulted only when standard output was empty.
      if (text.empty()) text = sanitize_utf8(run.err);
      d.version = version_from_output(text);
    }
    return d;
  }
  return d;
}

BrowserDetection detect_browser(BrowserKind browser) {
  return detect_browser(browser, find_browser_app(browser));
}

Json build_extension_status(BrowserExtensionManagerState& state, const BrowserDetection& chrome,
                            const BrowserDetection& edge) {
  Json browsers = Json::array({detection_json(chrome), detection_json(edge)});
  Json extensions = Json::array();
  std::optional<uint16_t> port;
  std::optional<std::string> prepared;
  {
    std::lock_guard lock(state.runtime.mutex);
    const auto& runtime = state.runtime.value;
    const uint64_t now = unix_now_secs();
    for (const BrowserDetection* d : {&chrome, &edge}) {
      Json entry = Json::object();
      entry["browser"] = std::string(browser_text(d->browser));
      ConnectionState status = ConnectionState::NotDetected;
      Json id = nullptr, version = nullptr, last_seen = nullptr, message = nullptr;
      auto presence = runtime.extensions.find(d->browser);
      auto window = runtime.pairing_windows.find(d->browser);
      // The order of these tests sets the priority. A missing browser hides an old presence
      // record, a presence record hides a pairing window, and the bridge's port or error matters
      // only when neither applies. A window whose deadline equals the current second has already
      // expired and falls through.
      if (!d->installed) {
        status = ConnectionState::BrowserNotInstalled;
      } else if (presence != runtime.extensions.end()) {
        const ExtensionPresence& p = presence->second;
        id = p.extension_id;
        version = p.extension_version;
        last_seen = p.last_seen;
        if (p.outdated) {
          status = ConnectionState::Outdated;
          message = "网页采集插件需要更新";
        } else {
          // A last sighting later than now, as after a clock change, counts as zero seconds ago
          // instead of wrapping around. With a sighting at 1000, time 1095 gives 95 and Connected,
          // while 1096 gives 96 and TemporarilyDisconnected.
          const uint64_t elapsed = p.last_seen > now ? 0 : now - p.last_seen;
          status = elapsed >= kDisconnectAfterSecs ? ConnectionState::TemporarilyDisconnected
                                                   : ConnectionState::Connected;
        }
      } else if (window != runtime.pairing_windows.end() && window->second.deadline > now) {
        status = window->second.state;
        message = optional_json(window->second.message);
      } else if (runtime.bridge_port) {
        status = ConnectionState::ExtensionNotInstalled;
        message = optional_json(runtime.pairing_notice);
      } else if (runtime.bridge_error) {
        status = ConnectionState::Error;
        message = *runtime.bridge_error;
      } else {
        status = ConnectionState::NotDetected;
        message = "本地配对服务尚未初始化";
      }
      entry["status"] = std::string(state_text(status));
      entry["extensionId"] = std::move(id);
      entry["extensionVersion"] = std::move(version);
      entry["lastSeen"] = std::move(last_seen);
      entry["message"] = std::move(message);
      extensions.push_back(std::move(entry));
    }
    // Copied out under the same lock as the entries, so port, path and states belong to one
    // moment; the final object is assembled after the lock is released.
    port = runtime.bridge_port;
    if (runtime.prepared_extension_path) prepared = sanitize_utf8(runtime.prepared_extension_path->string());
  }
  Json out = Json::object();
  out["browsers"] = std::move(browsers);
  out["extensions"] = std::move(extensions);
  out["bridgePort"] = optional_json(port);
  out["protocolVersion"] = kProtocolVersion;
  out["desktopVersion"] = kDesktopVersion;
  out["preparedExtensionPath"] = optional_json(prepared);
  return out;
}

// The two browsers are launched one after the other, each with its own kVersionTimeout, so a
// caller may be held up for both waits.
Json build_extension_status(BrowserExtensionManagerState& state) {
  // Detection launches the browsers, so it runs before the runtime lock is taken.
  BrowserDetection chrome = detect_browser(BrowserKind::Chrome);
  BrowserDetection edge = detect_browser(BrowserKind::Edge);
  return build_extension_status(state, chrome, edge);
}

}  // namespace quillory::browser_extension
