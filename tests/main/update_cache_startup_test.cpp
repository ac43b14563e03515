/*
 * Checks the upkeep done at each start: putting back the temporary folder variables an installer
 * redirected, emptying the update cache, thinning out old updater folders and repairing an
 * installation cut short. Most tests save a cache state, set the variables, run the clean-up and
 * then resolve the cache again to see what was stored. The order inside the clean-up shows in the
 * results: variables first, as the updater folders are looked for in the folder that was put back.
 * An early failure ends the sequence with a single line on stderr.
 */
#include "main/update_cache_startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "main/setup_hook.h"
#include "shell/app_config.h"
#include "shell/headless/headless_shell.h"
#include "testing/test_support.h"
#include "update_cache/update_cache.h"
#include "updater/release_fixture.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using namespace update_cache;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Keeps an unset variable apart from an empty one, since the clean-up must be able to remove a
// variable, not just blank it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class StartupTest : public ::testing::Test {
 protected:
  // TEMP and TMP start out unset and TMPDIR points into the private folder, so no updater folder
  // of the real system is in reach.
  StartupTest()
      : cache_env_("XDG_CACHE_HOME", (dir_ / "cache").native()),
        temp_("TEMP", std::nullopt),
        tmp_("TMP", std::nullopt),
        tmpdir_("TMPDIR", (dir_ / "tmp").native()) {
    fs::create_directories(dir_ / "tmp");
    // Serves as the original temporary folder that the first test has put back.
    fs::create_directories(dir_ / "private-tmp");
  }

  // Resolves anew on each call, so a call after run() sees the state the clean-up saved and not
  // the test's own copy.
  UpdateCache cache() {
    auto c = resolve_update_cache_dirs();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  // A folder as an earlier updater left it in `temp`.
  static void legacy(const fs::path& temp, const std::string& version, const std::string& suffix, int age_s) {
    fs::path d = temp / ("Quillory-" + version + "-updater-" + suffix);
    write_text(d / ("quillory-" + version + "-setup.exe"), "x");
    timespec t[2];
    // The age is set after the file is written, since creating an entry renews the folder's
    // modification time and would make every folder look new.
    t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - age_s;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, d.c_str(), t, 0);
  }

  std::string run() {
    ::testing::internal::CaptureStderr();
    run_update_cache_startup_cleanup();
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before the variables, whose initialisers already use its path.
  TempDir dir_;
  ScopedEnv cache_env_, temp_, tmp_, tmpdir_;
};

TEST_F(StartupTest, RestoresTheTemporaryFolderVariablesAndTidiesEverything) {
  auto c = cache();
  // The same folder twice: relative to the cache root with a forward slash, as the state records
  // it, and as a full path for the file system.
  const std::string scratch_rel = "pending/quillory-installer-7.1.0-00000000000000aa";
  const fs::path scratch = c.root / "pending" / "quillory-installer-7.1.0-00000000000000aa";
  write_text(scratch / "unpacked.bin", "x");
  write_text(c.root / "downloaded" / "quillory-7.1.0-00000000000000bb.update", "pkg");
  c.state.managed_packages = {"downloaded/quillory-7.1.0-00000000000000bb.update"};
  c.state.active_package = "downloaded/quillory-7.1.0-00000000000000bb.update";
  c.state.pending_installer_dirs = {scratch_rel};
  c.state.active_installer_dir = scratch_rel;
  const std::string folder_a = (dir_ / "folder-a").native();
  const std::string folder_b = (dir_ / "private-tmp").native();
  // The values stand for TEMP, TMP and TMPDIR in that order. The empty first one means that TEMP
  // was not set and has to be removed again.
  c.state.installer_temp_environment = InstallerTempEnvironment{std::nullopt, folder_a, folder_b};
  ASSERT_TRUE(save_update_cache_state(c));

  // The restarted application still has TMPDIR on the scratch folder, written another way.
  ScopedEnv on_scratch("TMPDIR", c.root.native() + "//pending/./quillory-installer-7.1.0-00000000000000aa/");
  // TEMP does not point at the scratch folder, but TMPDIR does, and one such variable is enough
  // for all three to be put back.
  ScopedEnv temp("TEMP", "/somewhere/else");
  // Legacy folders in the temporary folder that is put back; the newest stays.
  legacy(dir_ / "private-tmp", "7.0.0", "aaaaaa", 10);
  legacy(dir_ / "private-tmp", "6.9.0", "bbbbbb", 1000);
  legacy(dir_ / "private-tmp", "6.8.0", "cccccc", 2000);
  legacy(dir_ / "tmp", "6.0.0", "dddddd", 3000);  // the redirected folder is not the one tidied
  // Two folders are needed here: a single one would be kept as the newest in any case, while this
  // older one survives only if the folder is not tidied at all.
  legacy(dir_ / "tmp", "5.0.0", "eeeeee", 4000);

  std::string err = run();
  EXPECT_EQ(env("TEMP"), std::nullopt);
  EXPECT_EQ(env("TMP"), folder_a);
  EXPECT_EQ(env("TMPDIR"), folder_b);

  auto after = cache();
  // Active entries are normally in use, but at a fresh start no installer is running any more, so
  // they go as well.
  EXPECT_EQ(after.state, UpdateCacheState{}) << "nothing in progress, the active entries deleted";
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(c.root / "downloaded" / "quillory-7.1.0-00000000000000bb.update"));
  // The key stays in the file with the value null; it is not dropped.
  EXPECT_NE(testing::read_text(after.state_path).find("\"installer_temp_environment\": null"),
            std::string::npos);

  EXPECT_TRUE(fs::exists(dir_ / "private-tmp" / "Quillory-7.0.0-updater-aaaaaa"));
  EXPECT_FALSE(fs::exists(dir_ / "private-tmp" / "Quillory-6.9.0-updater-bbbbbb"));
  EXPECT_FALSE(fs::exists(dir_ / "private-tmp" / "Quillory-6.8.0-updater-cccccc"));
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Quillory-6.0.0-updater-dddddd"));
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Quillory-5.0.0-updater-eeeeee"));
  // The two files are unpacked.bin and the package, the two directories versions 6.9.0 and 6.8.0.
  // The whole text is compared, so an extra line fails the test too.
  EXPECT_EQ(
      err,
      "[update-cache] cleanup: removed 2 files, skipped 0 files, failed 0 files\n"
      "[update-cache] legacy updater cleanup: removed 2 directories, kept latest 1, failed 0 directories\n");
}

TEST_F(StartupTest, VariablesElsewhereAreLeftAlone) {
  auto c = cache();
  c.state.active_installer_dir = "pending/quillory-installer-1-00";
  // "/t" must not turn up in any variable afterwards: none of them points into the active
  // installer folder, so there is nothing to undo.
  c.state.installer_temp_environment = InstallerTempEnvironment{"/t", "/t", "/t"};
  ASSERT_TRUE(save_update_cache_state(c));
  ScopedEnv temp("TEMP", "/elsewhere"), tmp("TMP", std::nullopt);
  run();
  EXPECT_EQ(env("TEMP"), "/elsewhere");
  EXPECT_EQ(env("TMP"), std::nullopt);
  EXPECT_EQ(env("TMPDIR"), (dir_ / "tmp").native());
  EXPECT_FALSE(cache().state.installer_temp_environment) << "the record is cleared either way";
}

TEST_F(StartupTest, UnresolvableCacheWritesOneLineAndLooksNoFurther) {
  legacy(dir_ / "tmp", "2.0", "aaaaaa", 10);
  legacy(dir_ / "tmp", "1.0", "bbbbbb", 100);
  // All three are taken away, so no cache folder can be worked out from any of them.
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt), home("HOME", std::nullopt),
      data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(
      run(),
      "[update-cache] startup initialization failed: resolve application update cache directory failed: no "
      "home directory found\n");
  // The older of the two folders is the one a finished clean-up would have removed, so its
  // presence shows that the sequence stopped.
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Quillory-1.0-updater-bbbbbb"));
}

TEST_F(StartupTest, StateOfTheWrongKindStopsTheSequence) {
  auto c = cache();
  // A folder where the state file belongs. It must be reported, not replaced by a fresh state, and
  // the updater folders must stay untouched.
  fs::create_directory(c.state_path);
  legacy(dir_ / "tmp", "2.0", "aaaaaa", 10);
  legacy(dir_ / "tmp", "1.0", "bbbbbb", 100);
  EXPECT_EQ(run(),
            "[update-cache] startup initialization failed: managed update cache state is not a real file: " +
                c.state_path.native() + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "tmp" / "Quillory-1.0-updater-bbbbbb"));
}

TEST_F(StartupTest, SetupHookRunsIt) {
  auto c = cache();
  c.state.active_package = "downloaded/quillory-1-00.update";
  c.state.managed_packages = {"downloaded/quillory-1-00.update"};
  write_text(c.root / "downloaded" / "quillory-1-00.update", "x");
  // A saved state with one active package is enough to tell whether the hook ran the clean-up: the
  // entry and its file are both gone afterwards.
  ASSERT_TRUE(save_update_cache_state(c));
  shell::HeadlessShell s(shell::window_table());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_hook(s, {}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache().state, UpdateCacheState{});
  EXPECT_FALSE(fs::exists(c.root / "downloaded" / "quillory-1-00.update"));
}

// Covers an installation whose `current` link and desktop files disagree. The link decides: the
// copies are brought up to the version it names, even though the running executable belongs to the
// older one.
TEST(InstallationStartup, LeftoversGoAndTheDesktopFilesFollowTheVersionInUse) {
  testing::TempDir dir;
  const fs::path root = dir / "inst", data = dir / "share";
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  updater::testfix::make_installation(root, "7.0.0");
  fs::create_directories(dir / "bin");
  // The launcher goes through `current`, so it starts whatever version the link names and its own
  // path never has to change.
  fs::create_symlink(root / "current/bin/quillory", dir / "bin/quillory");
  const std::string launcher = (dir / "bin/quillory").string();
  updater::testfix::install_desktop_copies(root / "versions/7.0.0", data, launcher);
  // An install killed after the switch: current names 7.0.1, the copies are still 7.0.0's, and
  // an unpack of a later try, its archive, a displaced folder and a spare link are left over.
  fs::create_directories(root / "versions/7.0.1/bin");
  testing::write_text(root / "versions/7.0.1/bin/quillory", "#!/bin/sh\n");
  testing::write_text(root / "versions/7.0.1/VERSION", "7.0.1\n");
  updater::testfix::write_share(root / "versions/7.0.1", "7.0.1");
  // Removes the link itself, not the 7.0.0 folder it points to.
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/7.0.1", root / "current");
  const std::vector<fs::path> leftovers = {root / "versions/.incoming-7.0.2-0123456789abcdef",
                                           root / "versions/.incoming-7.0.2-0123456789abcdef.tar.gz",
                                           root / "versions/.old-7.0.1-fedcba9876543210", root / ".current-1a2b"};
  fs::create_directories(leftovers[0] / "bin");
  testing::write_text(leftovers[0] / "bin/quillory", "half");
  testing::write_text(leftovers[1], "archive");
  fs::create_directories(leftovers[2]);
  // The spare link leads to a folder that exists and must stay, so the clean-up has to delete the
  // link without following it.
  fs::create_directory_symlink("versions/7.0.0", leftovers[3]);

  // Started from 7.0.0 while `current` names 7.0.1, as after an install that was killed between
  // the switch and the copying.
  run_installation_startup_upkeep(root / "versions/7.0.0/bin/quillory");
  // symlink_status looks at the entry itself; a plain exists would answer for the target of the
  // spare link.
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  // The running version is no leftover, although `current` has moved on.
  EXPECT_TRUE(fs::exists(root / "versions/7.0.0/bin/quillory"));
  EXPECT_TRUE(fs::exists(root / "versions/7.0.1/bin/quillory"));
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/7.0.1"));
  const std::string id = "app.quillory.desktop.library";
  // Name follows the new version while Exec keeps the launcher path given at installation.
  EXPECT_EQ(testing::read_text(data / "applications" / (id + ".desktop")),
            "[Desktop Entry]\nType=Application\nName=Quillory 7.0.1\nExec=" + launcher + "\n");
  EXPECT_EQ(testing::read_text(data / "metainfo" / (id + ".metainfo.xml")), "<release version=\"7.0.1\"/>\n");
  EXPECT_EQ(testing::read_text(data / "icons/hicolor/48x48/apps" / (id + ".png")), "png of 7.0.1");

  // An executable outside an installation touches nothing.
  testing::write_text(root / "versions/.incoming-x", "");
  // The path has no versions folder above it, so no installation is found, and even a file with a
  // leftover's prefix stays.
  run_installation_startup_upkeep(dir / "build/src/main/quillory");
  EXPECT_TRUE(fs::exists(root / "versions/.incoming-x"));
}

}  // namespace
}  // namespace quillory
