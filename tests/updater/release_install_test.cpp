/*
 * Runs install_release_archive on real archives against installations laid out in temporary
 * folders, then judges it by what is on disk. The checks look at where the current link leads,
 * what the versions folder holds and which desktop copies changed. One test forks a child that
 * kills itself at a named install step, after which the parent inspects the remains and installs a
 * further version over them. The last test covers how a version string becomes a folder name.
 */
#include "updater/release_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "release_fixture.h"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The version `current` names, after checking that it is whole.
std::string current_version(const fs::path& root) {
  std::error_code ec;
  // canonical follows the link and fails if it is missing or dangling, so the result is the real
  // version folder.
  fs::path dir = fs::canonical(root / "current", ec);
  if (ec) return "<no current>";
  // The bracketed results can never equal a version number, so a comparison fails and its output
  // shows which check went wrong.
  if (::access((dir / "bin/quillory").c_str(), X_OK) != 0) return "<no executable>";
  std::string v = testing::read_text(dir / "VERSION");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  // The folder name and the VERSION file have to agree, which catches a link to a folder filled
  // from another release.
  if (dir.filename() != v) return "<mismatch>";
  return v;
}

ReleaseInstallOptions options(const fs::path& root, const std::string& version) {
  ReleaseInstallOptions o;
  o.root = root;
  o.version = version;
  return o;
}

TEST(ReleaseInstall, InstallsBesideThePreviousVersionAndSwitchesCurrent) {
  TempDir dir;
  fs::path root = dir / "inst";
  testfix::make_installation(root, "7.0.0");
  std::string archive = testing::read_text(testfix::make_release(dir.path(), "7.0.1"));
  ASSERT_TRUE(install_release_archive(options(root, "7.0.1"), archive));
  EXPECT_EQ(current_version(root), "7.0.1");
  // Compares the link text itself: the target must stay relative, as make_installation creates it.
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/7.0.1"));
  EXPECT_TRUE(fs::is_regular_file(root / "versions/7.0.1/bin" / kPostInstallMarkerName));
  EXPECT_TRUE(fs::exists(root / "versions/7.0.0/bin/quillory"));  // the previous version stays
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root / "versions")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"7.0.0", "7.0.1"}));  // nothing half-made left
}

TEST(ReleaseInstall, DesktopFilesFollowTheVersionInUse) {
  TempDir dir;
  fs::path root = dir / "inst", data = dir / "share";
  // Points the desktop file lookup into the temporary folder, away from the data of the user
  // running the tests.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  testfix::make_installation(root, "7.0.0");
  // The launcher goes through current, as scripts/install-release makes it.
  fs::create_directories(dir / "bin");
  fs::create_symlink(root / "current/bin/quillory", dir / "bin/quillory");
  // The packed entry says Exec=quillory, but the refreshed copy must keep this launcher path. Only
  // the rest of the entry follows the new version.
  const std::string exec = "Exec=" + (dir / "bin/quillory").string();
  testfix::install_desktop_copies(root / "versions/7.0.0", data, (dir / "bin/quillory").string());
  const std::string id = "app.quillory.desktop.library";
  std::string archive = testing::read_text(testfix::make_release(dir.path(), "7.0.1"));
  ASSERT_TRUE(install_release_archive(options(root, "7.0.1"), archive));
  EXPECT_EQ(testing::read_text(data / "applications" / (id + ".desktop")),
            "[Desktop Entry]\nType=Application\nName=Quillory 7.0.1\n" + exec + "\n");
  EXPECT_EQ(testing::read_text(data / "metainfo" / (id + ".metainfo.xml")), "<release version=\"7.0.1\"/>\n");
  EXPECT_EQ(testing::read_text(data / "icons/hicolor/48x48/apps" / (id + ".png")), "png of 7.0.1");

  // Where no desktop entry was installed none appears, and one that starts another
  // installation is left alone.
  TempDir other;
  fs::path root2 = other / "inst", data2 = other / "share";
  testing::ScopedEnv xdg2("XDG_DATA_HOME", data2.string());
  testfix::make_installation(root2, "7.0.0");
  ASSERT_TRUE(install_release_archive(options(root2, "7.0.1"), archive));
  // The data folder itself must not appear, so even creating it empty would fail.
  EXPECT_FALSE(fs::exists(data2));
  fs::path root3 = other / "inst3";
  testfix::make_installation(root3, "7.0.0");
  // This entry starts the launcher of the first installation, so an install into root3 must not
  // refresh it.
  testfix::install_desktop_copies(root3 / "versions/7.0.0", data2, (dir / "bin/quillory").string());
  ASSERT_TRUE(install_release_archive(options(root3, "7.0.1"), archive));
  // The metainfo file has no Exec line of its own; it has to be left alone because the desktop
  // entry beside it belongs elsewhere.
  EXPECT_NE(testing::read_text(data2 / "metainfo" / (id + ".metainfo.xml")).find("7.0.0"), std::string::npos);
}

TEST(ReleaseInstall, RefusesPackagesThatAreNotWholeReleasesOfTheVersion) {
  TempDir dir;
  fs::path root = dir / "inst";
  testfix::make_installation(root, "7.0.0");
  std::string other = testing::read_text(testfix::make_release(dir.path(), "7.0.2"));
  auto st = install_release_archive(options(root, "7.0.1"), other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the update package holds version 7.0.2, the manifest names 7.0.1");
  auto junk = install_release_archive(options(root, "7.0.1"), "not an archive");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().find("unpacking the update package failed"), std::string::npos) << junk.error();
  EXPECT_EQ(current_version(root), "7.0.0");
  EXPECT_FALSE(fs::exists(root / "versions/7.0.1"));
  // Iteration also lists names that start with a dot, so a count of one rules out a leftover
  // unpacking folder too.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "versions"), fs::directory_iterator()), 1);
}

const char* g_kill_at = nullptr;
void kill_at_step(const char* step) {
  // SIGKILL cannot be caught, so no destructor or clean-up code runs after the chosen step.
  if (g_kill_at && std::strcmp(step, g_kill_at) == 0) ::kill(::getpid(), SIGKILL);
}

TEST(ReleaseInstall, KilledAtAnyStepLeavesCurrentNamingAWholeVersion) {
  TempDir dir;
  std::string archive =
      testing::read_text(testfix::make_release(dir.path(), "7.0.1", std::string(200000, '#')));
  std::string next = testing::read_text(testfix::make_release(dir.path(), "7.0.2"));
  // The order follows the install. Each step gets its own installation, so one kill cannot affect
  // the next.
  for (const char* step : {"unpacking", "unpacked", "renamed", "marked", "linked"}) {
    fs::path root = dir / (std::string("inst-") + step);
    testfix::make_installation(root, "7.0.0");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The hook is set only in the child, so the parent's later install runs undisturbed. If the
    // named step is never reached, the child leaves through _exit(0), which the signal check below
    // rejects, and the parent's temporary folder is not removed by the child.
    if (pid == 0) {
      g_kill_at = step;
      detail::set_install_step_hook(kill_at_step);
      (void)install_release_archive(options(root, "7.0.1"), archive);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    std::string now = current_version(root);
    EXPECT_TRUE(now == "7.0.0" || now == "7.0.1") << step << ": " << now;
    // Only "linked" comes after the switch. A kill at "marked" or earlier must still leave 7.0.0
    // in use.
    EXPECT_EQ(now, std::strcmp(step, "linked") == 0 ? "7.0.1" : "7.0.0") << step;
    EXPECT_TRUE(fs::exists(root / "versions/7.0.0/bin/quillory")) << step;
    // The next install cleans what the killed one left and completes.
    auto again = install_release_archive(options(root, "7.0.2"), next);
    ASSERT_TRUE(again) << step << ": " << again.error();
    EXPECT_EQ(current_version(root), "7.0.2") << step;
    for (auto& e : fs::directory_iterator(root / "versions"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << step << ": " << e.path();
    for (auto& e : fs::directory_iterator(root))
      EXPECT_FALSE(e.path().filename().string().starts_with(".current-")) << step << ": " << e.path();
  }
}

TEST(ReleaseInstall, VersionFolderNamesStayInsideVersions) {
  EXPECT_EQ(version_folder_name("7.0.1"), "7.0.1");
  // A separator becomes an underscore and a leading dot gets a "v" in front, so "../x" turns into
  // "v.._x". "a/b" needs only the first change.
  EXPECT_EQ(version_folder_name(".."), "v..");
  EXPECT_EQ(version_folder_name("../x"), "v.._x");
  EXPECT_EQ(version_folder_name("a/b"), "a_b");
}

}  // namespace
}  // namespace quillory::updater
