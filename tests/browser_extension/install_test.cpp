// Preparing the packaged extension and the browser_extension_* commands as the pages call them,
// with scripts standing in for the browser and the desktop opener.
#include <sys/stat.h>

#include <thread>

#include "bridge_fixture.h"
#include "browser_extension/extension_install.h"
#include "browser_extension/extension_status.h"
#include "testing/test_app.h"

namespace quillory::browser_extension {
namespace {

namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::ScopedEnv;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// Writes a shell script that can be run at once: the shebang line, then the body, then a closing
// newline, with mode 0755. The parent folder is created first, so callers can name a path in a
// folder not made yet. Calling it again with the same path swaps the behaviour, which is how a
// test makes the opener fail.
void make_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Polls up to 200 times with 25 ms between tries, about five seconds in all, and reports whether
// the file turned up. A file of zero bytes does not count, because the shell creates the target of
// a redirection before echo has written to it.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    // The error_code overloads keep a file that is not there yet from throwing out of the loop.
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The packaged manifest points into src/, while the prepared folder holds the contents of src/
// directly, so both the files and the paths in the manifest have to move together. "src/bg.js"
// becomes "bg.js", but "lib/src/x.js" stays because the prefix counts only at the start of a
// string.
TEST(PrepareExtension, FlattensSrcAndRewritesTheManifest) {
  TempDir dir;
  BrowserExtensionManagerState state;
  const fs::path packaged = dir / "res" / "browser-extension";
  // The comma expression creates src/icons, and with it every folder above, before it yields the
  // manifest's path. The later writes into src/ rely on those folders.
  write_text(
      (fs::create_directories(packaged / "src" / "icons"), packaged / "manifest.json"),
      R"({"name":"N","background":{"service_worker":"src/bg.js"},"content_scripts":[{"js":["src/content.js","lib/src/x.js"]}],"n":1})");
  write_text(packaged / "src" / "bg.js", "bg");
  write_text(packaged / "src" / "content.js", "content");
  write_text(packaged / "src" / "icons" / "i.png", "png");
  auto prepared = resolve_extension_resources(state, dir / "res", dir / "data");
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(*prepared, dir / "data" / "browser-extension" / "development" / "src");
  EXPECT_EQ(read_text(*prepared / "bg.js"), "bg");
  EXPECT_EQ(read_text(*prepared / "icons" / "i.png"), "png");
  // The prepared folder is itself called src, so a second src inside it would mean the tree was
  // copied whole instead of flattened.
  EXPECT_FALSE(fs::exists(*prepared / "src"));
  // A rewritten manifest is printed with two-space indents, sorted keys and a final newline:
  // "name" comes last here although it is first in the packaged text.
  EXPECT_EQ(
      read_text(*prepared / "manifest.json"),
      "{\n  \"background\": {\n    \"service_worker\": \"bg.js\"\n  },\n  \"content_scripts\": [\n    {\n"
      "      \"js\": [\n        \"content.js\",\n        \"lib/src/x.js\"\n      ]\n    }\n  ],\n"
      "  \"n\": 1,\n  \"name\": \"N\"\n}\n");
  // The resolved path is also remembered in the runtime value, which is read under its mutex.
  std::lock_guard lock(state.runtime.mutex);
  EXPECT_EQ(state.runtime.value.prepared_extension_path, *prepared);
}

TEST(PrepareExtension, CandidatesAnUnchangedCopyAndAFreshFolderEachTime) {
  TempDir dir;
  BrowserExtensionManagerState state;
  // At this point the resource folder does not exist at all; the next call passes no folder. Both
  // end in the same message.
  EXPECT_EQ(resolve_extension_resources(state, dir / "res", dir / "data").error().text(), kNoPackagedExtension);
  EXPECT_EQ(resolve_extension_resources(state, std::nullopt, dir / "data").error().text(), kNoPackagedExtension);
  // Only the build folder has a manifest: it is the one used.
  fs::create_directories(dir / "res" / "browser-extension" / "build");
  write_text(dir / "res" / "browser-extension" / "note.txt", "not the extension");
  // The odd spacing would be lost if the manifest were parsed and printed again, and "src/kept"
  // would lose its prefix, so this one string shows both kinds of change.
  const std::string manifest = "{ \"name\" : \"src/kept\" }";
  write_text(dir / "res" / "browser-extension" / "build" / "manifest.json", manifest);
  auto first = resolve_extension_resources(state, dir / "res", dir / "data");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(read_text(*first / "manifest.json"), manifest) << "without src/ the packaged bytes stay";
  EXPECT_FALSE(fs::exists(*first / "note.txt"));
  // A file planted in the prepared folder tells a fresh folder from one that is merely copied
  // over: it must be gone after the second run, though the path is the same.
  write_text(*first / "left-over.js", "x");
  auto second = resolve_extension_resources(state, dir / "res", dir / "data");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(*second / "left-over.js"));
  // A link planted at the working folder is removed itself; nothing behind it goes.
  TempDir elsewhere;
  write_text(elsewhere / "precious.txt", "keep");
  // The real folder has to go first, since a symlink cannot be created under a name already taken.
  fs::remove_all(dir / "data" / "browser-extension" / "development");
  fs::create_directory_symlink(elsewhere.path(), dir / "data" / "browser-extension" / "development");
  ASSERT_TRUE(resolve_extension_resources(state, dir / "res", dir / "data"));
  EXPECT_EQ(read_text(elsewhere / "precious.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "data" / "browser-extension" / "development"));
}

// Only string values change, and each loses one prefix: "src/src/b" gives "src/b", and "src/"
// alone gives an empty string. The key "src/key", the number and the inner "x/src/c" stay as they
// are.
TEST(PrepareExtension, StripSrcPrefixOnceAtAnyDepth) {
  Json v = Json::parse(R"({"src/key":"src/a","n":["src/src/b",{"x":"src/"}],"k":5,"t":"x/src/c"})");
  strip_src_prefix(v);
  EXPECT_EQ(v.dump(), R"({"src/key":"a","n":["src/b",{"x":""}],"k":5,"t":"x/src/c"})");
}

// Runs the commands against an app whose tools are scripts in tools_. Members are built in the
// order declared, so tools_ must stay ahead of the two environment values, whose text is made from
// its path.
class ExtensionCommands : public ::testing::Test {
 protected:
  // The script folder leads PATH, so a lookup of xdg-open finds the fake one, while /usr/bin and
  // /bin still serve the scripts.
  ExtensionCommands()
      : resources_env_("QUILLORY_RESOURCE_DIR", (tools_.path() / "res").string()),
        path_env_("PATH", (tools_.path() / "bin").string() + ":/usr/bin:/bin") {
    make_script(tools_ / "bin" / "xdg-open", "echo \"$@\" > " + (tools_ / "opened.txt").string());
    // The version branch exits before the recording line, so detecting the browser leaves no
    // browser-args.txt; the file appears only when the script is started with something else, such
    // as a page to open.
    make_script(tools_ / "browser" / "chrome",
                "if [ \"$1\" = --version ]; then echo 'Chromium 121.0.6167.85'; exit 0; fi\n"
                "echo \"$@\" > " +
                    (tools_ / "browser-args.txt").string());
    auto dir = app_config_dir();
    fs::create_directories(*dir);
    // Chrome is pointed at the script and Edge at a path that is not created, which makes Edge the
    // browser that is not installed in these tests.
    write_text(*dir / kBrowserPathsFile,
               fmt::format(R"({{"chrome":["{}"],"edge":["{}"]}})", (tools_ / "browser" / "chrome").string(),
                           (tools_ / "no-edge").string()));
  }
  // Gives the state held by the app's own shell, so a test looks at the same object the commands
  // change. The pointer is dereferenced unchecked and needs the state to be registered.
  BrowserExtensionManagerState& state() {
    return *app_.shell().states().try_get<BrowserExtensionManagerState>();
  }
  // Kept out of the constructor so that a test can first see what happens without a packaged
  // extension.
  void package() {
    fs::create_directories(tools_ / "res" / "browser-extension");
    write_text(tools_ / "res" / "browser-extension" / "manifest.json", R"({"name":"Glimra"})");
  }
  // Index 0 is Chrome and index 1 is Edge in the status lists.
  Json entry(const Json& status, int i) { return status["extensions"][i]; }

  TempDir tools_;
  TestApp app_;
  ScopedEnv resources_env_, path_env_;
};

TEST_F(ExtensionCommands, BeginInstallPreparesOpensAndWaitsForTheBrowser) {
  package();
  auto result = app_.call("browser_extension_begin_install", {{"browser", "chrome"}});
  ASSERT_TRUE(result) << result.error().text();
  const std::string prepared = (app_.data_dir() / "browser-extension" / "development" / "src").string();
  Json expected = Json::object();
  expected["browser"] = "chrome";
  expected["mode"] = "development";
  expected["status"] = "waiting_for_browser_confirmation";
  expected["preparedExtensionPath"] = prepared;
  expected["openedUrl"] = "chrome://extensions/";
  expected["instruction"] = kInstallInstruction;
  EXPECT_EQ(*result, expected);
  // The browser's script may still be running when the command returns, so its output is waited
  // for. The opener's output is read straight away: its exit status is part of the command's
  // result, so it has finished by then.
  ASSERT_TRUE(wait_for_file(tools_ / "browser-args.txt"));
  EXPECT_EQ(read_text(tools_ / "browser-args.txt"), "chrome://extensions/\n");
  EXPECT_EQ(read_text(tools_ / "opened.txt"), prepared + "\n");

  auto status = app_.call("browser_extension_get_status");
  ASSERT_TRUE(status) << status.error().text();
  // The script prints "Chromium 121.0.6167.85"; the status carries just the number.
  EXPECT_EQ((*status)["browsers"][0]["version"], "121.0.6167.85");
  EXPECT_EQ((*status)["browsers"][1]["installed"], false);
  EXPECT_EQ(entry(*status, 0)["status"], "waiting_for_browser_confirmation");
  EXPECT_EQ(entry(*status, 0)["message"], kInstallInstruction);
  EXPECT_EQ(entry(*status, 1)["status"], "browser_not_installed");
  EXPECT_EQ((*status)["preparedExtensionPath"], prepared);
  // A successful installation also opens a pairing window for Chrome, so the extension can connect
  // without a separate retry.
  EXPECT_TRUE(is_pairing_window_open(state(), BrowserKind::Chrome, testing_support::kExtensionId));

  // The same browser as an object with one null member.
  EXPECT_TRUE(app_.call("browser_extension_open_extension_page", {{"browser", {{"chrome", nullptr}}}}));
  EXPECT_EQ(app_.call("browser_extension_open_extension_page", {{"browser", "edge"}}).error().text(),
            "未检测到 edge");
  // An unknown browser name fails while the arguments are read, with a text that names the
  // argument, the command and the accepted values.
  auto refused = app_.call("browser_extension_begin_install", {{"browser", "firefox"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invalid args `browser` for command `browser_extension_begin_install`: unknown variant "
            "`firefox`, expected "
            "`chrome` or `edge`");
}

TEST_F(ExtensionCommands, FailedInstallationsAndTheirStatus) {
  // No browser: nothing changes, nothing opens.
  EXPECT_EQ(app_.call("browser_extension_begin_install", {{"browser", "edge"}}).error().text(), "未检测到 edge");
  {
    // The braces give the mutex back before the next command, which works on the same runtime
    // value.
    std::lock_guard lock(state().runtime.mutex);
    EXPECT_TRUE(state().runtime.value.pairing_windows.empty());
  }
  // No packaged extension: the error, and a window that shows it but admits no pairing.
  auto missing = app_.call("browser_extension_begin_install", {{"browser", "chrome"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoPackagedExtension);
  auto status = app_.call("browser_extension_get_status");
  EXPECT_EQ(entry(*status, 0)["status"], "error");
  EXPECT_EQ(entry(*status, 0)["message"], kNoPackagedExtension);
  // A window in the error state exists to carry the message to the status. It does not let an
  // extension pair.
  EXPECT_FALSE(is_pairing_window_open(state(), BrowserKind::Chrome, testing_support::kExtensionId));
  // Opening the folder goes through the same preparation and so ends in the same error.
  EXPECT_EQ(app_.call("browser_extension_open_prepared_folder").error().text(), kNoPackagedExtension);

  // The opener fails: its status in the text, and the status stays "installing".
  package();
  // Replaces the opener with one that exits with 4, the number that has to show up in the error
  // text.
  make_script(tools_ / "bin" / "xdg-open", "exit 4");
  auto opener = app_.call("browser_extension_begin_install", {{"browser", "chrome"}});
  ASSERT_FALSE(opener);
  const std::string prepared = (app_.data_dir() / "browser-extension" / "development" / "src").string();
  EXPECT_EQ(opener.error().text(), fmt::format("Launcher {} {} failed with exit status: 4",
                                        (tools_ / "bin" / "xdg-open").string(), prepared));
  status = app_.call("browser_extension_get_status");
  // Preparation succeeded and the window was set to installing before the opener ran; the failure
  // returns before the step to waiting for the browser.
  EXPECT_EQ(entry(*status, 0)["status"], "installing");
  EXPECT_EQ(entry(*status, 0)["message"], "正在准备扩展文件");
}

TEST_F(ExtensionCommands, OpenPreparedFolderNeedsNoBrowserAndTouchesNoStatus) {
  package();
  // Without this file the fake Chrome is no longer configured, so success shows that the command
  // does not depend on a detected browser.
  fs::remove(app_config_dir().value() / kBrowserPathsFile);
  auto opened = app_.call("browser_extension_open_prepared_folder");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, (app_.data_dir() / "browser-extension" / "development" / "src").string());
  EXPECT_EQ(read_text(tools_ / "opened.txt"), opened->get<std::string>() + "\n");
  std::lock_guard lock(state().runtime.mutex);
  EXPECT_TRUE(state().runtime.value.pairing_windows.empty());
}

TEST_F(ExtensionCommands, RetryDismissAndAccept) {
  // Before the bridge starts there is no pairing configuration to change, so dismissing is an
  // error, while accepting a drag simply answers false.
  EXPECT_EQ(app_.call("browser_extension_dismiss_setup_prompt").error().text(), "配对配置尚未初始化");
  EXPECT_EQ(app_.call("browser_extension_accept_current_web_drag"), Json(false));
  auto status = app_.call("browser_extension_get_status");
  EXPECT_EQ(entry(*status, 0)["status"], "not_detected");

  BridgeServerOptions o;
  // A port known beforehand lets the test compare it with the bridgePort in the status.
  o.ports = {quillory::testing::free_loopback_port()};
  const fs::path file = app_config_dir().value() / kPairingFileName;
  ASSERT_TRUE(start_bridge(state(), &app_.shell(), file, o));
  // Starting the bridge alone moves Chrome from "not_detected" to "extension_not_installed".
  EXPECT_EQ(entry(*app_.call("browser_extension_get_status"), 0)["status"], "extension_not_installed");
  auto retried = app_.call("browser_extension_retry_pairing", {{"browser", "chrome"}});
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(entry(*retried, 0)["status"], "waiting_for_pairing");
  EXPECT_EQ(entry(*retried, 0)["message"], "等待浏览器扩展自动连接");
  EXPECT_EQ((*retried)["bridgePort"], o.ports.front());

  EXPECT_EQ(app_.call("browser_extension_dismiss_setup_prompt"), Json(nullptr));
  // Reads the file back from disk, since the dismissal has to outlive the process and not just
  // change the value in memory.
  auto saved = parse_pairing_config(read_text(file));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->setup_prompt_dismissed);
  // The bridge was given a pointer to the app's shell, so it is stopped while the fixture still
  // holds that shell.
  stop_bridge(state());
}

}  // namespace
}  // namespace quillory::browser_extension
