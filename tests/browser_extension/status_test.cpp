// Browser detection over temporary scripts, and the rule that picks each browser's state.
#include <sys/stat.h>

#include "bridge_fixture.h"
#include "browser_extension/extension_status.h"
#include "testing/test_app.h"

namespace quillory::browser_extension {
namespace {

namespace fs = std::filesystem;
using quillory::testing::TempDir;
using quillory::testing::write_text;

// Writes body as a /bin/sh script and gives it its mode with an explicit chmod, which the umask
// doesn't alter. The default 0755 makes it runnable; passing 0644 yields a file that exists but
// can't be started.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755) {
  const fs::path path = dir / name;
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(BrowserDetection, TableOverTemporaryScripts) {
  TempDir dir;
  const fs::path stdout_version = script(dir, "chrome-out", "echo 'Google Chrome 120.0.6099.109 '");
  const fs::path stderr_version = script(dir, "chrome-err", "echo 'Chromium 119.0.1 built on Debian' >&2");
  const fs::path no_digits = script(dir, "chrome-none", "echo 'Chromium unknown version'");
  const fs::path both = script(dir, "chrome-both", "echo 'Edge 121.1'; echo 'Edge 7.7' >&2");
  // Mode 0644 separates existing from running: the table expects this file to count as installed
  // with its path reported, and only the version to be absent. The script that exits with 3 is
  // held to the same result.
  const fs::path cannot_run = script(dir, "chrome-noexec", "echo 1.0", 0644);
  const fs::path silent_fail = script(dir, "chrome-fail", "exit 3");
  fs::create_directories(dir / "a-folder");
  // The row for this link expects the link's own path back, not the path of chrome-out, while the
  // version still comes from the script behind it.
  fs::create_symlink(stdout_version, dir / "chrome-link");

  struct Case {
    std::string what;
    std::vector<fs::path> candidates;
    bool installed;
    std::optional<std::string> path;
    std::optional<std::string> version;
  };
  // Order and file type both matter here. The folder exists yet doesn't count as a browser, a
  // missing candidate is passed over for the next one, and of two working scripts the earlier
  // wins: chrome-err before chrome-out gives 119.0.1, not 120.0.6099.109.
  const Case cases[] = {
      {"nothing found", {dir / "missing", dir / "a-folder"}, false, std::nullopt, std::nullopt},
      {"version on standard output",
       {dir / "missing", stdout_version},
       true,
       stdout_version.string(),
       "120.0.6099.109"},
      {"version on standard error", {stderr_version}, true, stderr_version.string(), "119.0.1"},
      {"standard output wins", {both}, true, both.string(), "121.1"},
      {"no piece starts with a digit", {no_digits}, true, no_digits.string(), std::nullopt},
      {"not executable", {cannot_run}, true, cannot_run.string(), std::nullopt},
      {"fails quietly", {silent_fail}, true, silent_fail.string(), std::nullopt},
      {"a link to a script", {dir / "chrome-link"}, true, (dir / "chrome-link").string(), "120.0.6099.109"},
      {"first of several", {stderr_version, stdout_version}, true, stderr_version.string(), "119.0.1"},
  };
  for (const auto& c : cases) {
    // Every row asks for Edge although most scripts print Chrome or Chromium. The kind comes from
    // the caller and not from the program's output, so the JSON says "edge" each time.
    BrowserDetection d = detect_browser(BrowserKind::Edge, c.candidates);
    EXPECT_EQ(d.installed, c.installed) << c.what;
    EXPECT_EQ(d.executable_path, c.path) << c.what;
    EXPECT_EQ(d.version, c.version) << c.what;
    Json j = detection_json(d);
    EXPECT_EQ(j["browser"], "edge");
    EXPECT_EQ(j["extensionSupported"], c.installed) << c.what;
  }
}

TEST(BrowserDetection, CandidatesComeFromTheSettingOrTheUsualPlaces) {
  quillory::testing::TestApp app;  // points XDG_CONFIG_HOME into a temporary folder
  // No paths file has been written yet, so the lookup falls back to the default list. This must
  // come before the file is created below.
  EXPECT_EQ(find_browser_app(BrowserKind::Chrome), default_browser_paths(BrowserKind::Chrome));
  EXPECT_EQ(default_browser_paths(BrowserKind::Chrome).front(), "/usr/bin/google-chrome-stable");
  auto dir = app_config_dir();
  ASSERT_TRUE(dir);
  fs::create_directories(*dir);
  // The relative path and the number are dropped one by one, without rejecting the list, and the
  // two absolute paths keep their order. The file has no "edge" key, so Edge still gets its
  // defaults.
  write_text(*dir / kBrowserPathsFile,
             R"({"chrome": ["/opt/a/chrome", "relative/skipped", 5, "/opt/b/chrome"]})");
  EXPECT_EQ(find_browser_app(BrowserKind::Chrome), (std::vector<fs::path>{"/opt/a/chrome", "/opt/b/chrome"}));
  EXPECT_EQ(find_browser_app(BrowserKind::Edge), default_browser_paths(BrowserKind::Edge));
}

TEST(BrowserDetection, VersionPieces) {
  EXPECT_EQ(version_from_output("Microsoft Edge 120.0.2210.91"), "120.0.2210.91");
  // Only the first character of a piece has to be a digit: "9x" is returned whole, with its
  // letter.
  EXPECT_EQ(version_from_output("\u3000Chrome\u00a0 9x"), "9x");
  EXPECT_EQ(version_from_output("   "), std::nullopt);
  EXPECT_EQ(version_from_output(""), std::nullopt);
}

// Drives the status rule with hand-made detections and a settable clock, so no browser is run and
// no test waits for time to pass.
class ExtensionStatusRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ on each call, so a test moves time by assigning to it. It captures
    // this fixture, which is why TearDown must put an empty clock back before the fixture is
    // destroyed.
    set_bridge_clock_for_tests([this] { return now_; });
  }
  void TearDown() override { set_bridge_clock_for_tests({}); }
  // Builds the status of both browsers and returns the entry of the one asked for, relying on
  // Chrome being at index 0 and Edge at 1. The installed flag applies to that browser alone; the
  // other is always present.
  Json entry(BrowserKind browser, bool installed = true) {
    BrowserDetection chrome{BrowserKind::Chrome, browser == BrowserKind::Chrome ? installed : true, "/c",
                            "1"};
    BrowserDetection edge{BrowserKind::Edge, browser == BrowserKind::Edge ? installed : true, "/e",
                          std::nullopt};
    if (!chrome.installed) chrome.executable_path.reset();
    return build_extension_status(state_, chrome, edge)["extensions"][browser == BrowserKind::Chrome ? 0 : 1];
  }
  // Records a heartbeat at the current now_, so later changes to now_ set its age.
  void seen(BrowserKind browser, bool outdated = false) {
    record_extension_seen(state_, &shell_, browser, testing_support::kExtensionId, "1.3.0", outdated);
  }
  uint64_t now_ = 50'000;
  BrowserExtensionManagerState state_;
  quillory::testing::RecordingShell shell_;
};

TEST_F(ExtensionStatusRule, BeforeTheBridgeStartsAndWhenItFailed) {
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "not_detected");
  EXPECT_EQ(entry(BrowserKind::Chrome)["message"], "本地配对服务尚未初始化");
  {
    // The braces release the lock before entry() reads the same runtime state.
    std::lock_guard lock(state_.runtime.mutex);
    state_.runtime.value.bridge_error = "无法在 127.0.0.1:43951-43959 启动浏览器扩展 bridge";
  }
  EXPECT_EQ(entry(BrowserKind::Edge)["status"], "error");
  EXPECT_EQ(entry(BrowserKind::Edge)["message"], "无法在 127.0.0.1:43951-43959 启动浏览器扩展 bridge");
  {
    std::lock_guard lock(state_.runtime.mutex);
    // bridge_error is still set at this point: a known port outranks it, so the status moves on
    // from "error" and the message becomes null.
    state_.runtime.value.bridge_port = 43952;
  }
  EXPECT_EQ(entry(BrowserKind::Edge)["status"], "extension_not_installed");
  EXPECT_TRUE(entry(BrowserKind::Edge)["message"].is_null());
  Json whole =
      build_extension_status(state_, BrowserDetection{BrowserKind::Chrome, false, std::nullopt, std::nullopt},
                             BrowserDetection{BrowserKind::Edge, false, std::nullopt, std::nullopt});
  EXPECT_EQ(whole["bridgePort"], 43952);
  EXPECT_EQ(whole["protocolVersion"], 2);
  EXPECT_EQ(whole["desktopVersion"], "7.0.0");
  EXPECT_TRUE(whole["preparedExtensionPath"].is_null());
  std::vector<std::string> keys;
  for (auto it = whole.begin(); it != whole.end(); ++it) keys.push_back(it.key());
  // Compares order as well as names. Keys sorted alphabetically would put "bridgePort" before
  // "browsers" and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"browsers", "extensions", "bridgePort", "protocolVersion",
                                            "desktopVersion", "preparedExtensionPath"}));
}

TEST_F(ExtensionStatusRule, PresenceAgeWindowsAndTheMissingBrowser) {
  {
    std::lock_guard lock(state_.runtime.mutex);
    state_.runtime.value.bridge_port = 43951;
  }
  open_pairing_window(state_, BrowserKind::Chrome, ConnectionState::WaitingForBrowserConfirmation, "load it");
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "waiting_for_browser_confirmation");
  EXPECT_EQ(entry(BrowserKind::Chrome)["message"], "load it");
  EXPECT_EQ(entry(BrowserKind::Edge)["status"], "extension_not_installed")
      << "one browser's window is its own";
  // The window opened at 50,000, so at 50,600 its deadline has passed.
  now_ += 600;
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "extension_not_installed")
      << "a passed deadline no longer shows";
  // Back at 50,000 the window would count as open again, so the checks below show that the
  // heartbeat itself removes it.
  now_ -= 600;

  seen(BrowserKind::Chrome);
  EXPECT_EQ(shell_.events().back().name, kStatusChangedEvent);
  {
    std::lock_guard lock(state_.runtime.mutex);
    EXPECT_FALSE(state_.runtime.value.pairing_windows.contains(BrowserKind::Chrome));
  }
  Json connected = entry(BrowserKind::Chrome);
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["lastSeen"], now_);
  EXPECT_EQ(connected["extensionVersion"], "1.3.0");
  // The record was made at 50,000. At 50,095 its age of 95 still counts as connected; one more
  // step, to 96, is the first that doesn't.
  now_ += 95;
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "connected");
  now_ += 1;
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "temporarily_disconnected");
  // Recorded as outdated at 50,096 and read at 60,096. An age of 10,000 is far beyond the limit of
  // 95, yet "outdated" is reported rather than "temporarily_disconnected".
  seen(BrowserKind::Chrome, true);
  now_ += 10'000;
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "outdated");
  EXPECT_EQ(entry(BrowserKind::Chrome)["message"], "网页采集插件需要更新");
  // Without the browser nothing else shows, heartbeats or not.
  Json missing = entry(BrowserKind::Chrome, false);
  EXPECT_EQ(missing["status"], "browser_not_installed");
  for (const char* key : {"extensionId", "extensionVersion", "lastSeen", "message"})
    EXPECT_TRUE(missing[key].is_null()) << key;
  // A clock before 1970 reads 0: a record then counts as connected.
  now_ = 0;
  // Edge has had no heartbeat until now. A last-seen value of 0 must count as a real record, not
  // as "never seen"; its age is 0 - 0 = 0.
  seen(BrowserKind::Edge);
  now_ = 0;
  EXPECT_EQ(entry(BrowserKind::Edge)["status"], "connected");
}

TEST_F(ExtensionStatusRule, ASetAsidePairingFileIsReportedUntilAnExtensionTalks) {
  quillory::testing::TempDir dir;
  // Not valid JSON. The bridge must still start, with the file set aside under a .bak name that
  // the status message mentions.
  write_text(dir / "browser-extension.json", "{broken");
  BridgeServerOptions o;
  // A port that is free right now keeps the test from depending on a fixed one that another
  // process may hold.
  o.ports = {quillory::testing::free_loopback_port()};
  ASSERT_TRUE(start_bridge(state_, &shell_, dir / "browser-extension.json", o));
  Json e = entry(BrowserKind::Chrome);
  EXPECT_EQ(e["status"], "extension_not_installed");
  EXPECT_NE(e["message"].get<std::string>().find("browser-extension.json.bak"), std::string::npos)
      << e.dump();
  seen(BrowserKind::Chrome);
  EXPECT_EQ(entry(BrowserKind::Chrome)["status"], "connected");
  // The bridge was given state_ and shell_, so it is stopped before the fixture that owns them
  // goes away.
  stop_bridge(state_);
}

}  // namespace
}  // namespace quillory::browser_extension
