// The file commands against real files in a temporary folder, with a fake launcher on a
// temporary search path that records what it was asked to open.
#include "media/file_operations.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "testing/test_app.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::ScopedEnv;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// xdg-open on a search path of its own: appends each argument as a line to a record file and
// exits with the status in FAKE_LAUNCHER_EXIT.
class FakeLauncher {
 public:
  // PATH holds nothing but the bin folder, so the script can use only shell built-ins such as
  // printf. The bus address is unset and the runtime folder, where a session bus is looked for by
  // default, points at the temporary one, so no file manager of the desktop answers in place of
  // the launcher.
  FakeLauncher()
      : path_("PATH", (dir_.path() / "bin").string()),
        no_bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
        runtime_("XDG_RUNTIME_DIR", dir_.path().string()) {
    fs::create_directories(dir_ / "bin");
    fs::path script = dir_ / "bin" / "xdg-open";
    // Each argument becomes one line and a line of -- ends the run, so the arguments a and b give
    // three lines. The first -- given to printf ends its options; without it the format, which
    // begins with a dash, could be read as an option.
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record().string() +
                           "'; done\nprintf -- '--\\n' >> '" + record().string() +
                           "'\nexit ${FAKE_LAUNCHER_EXIT:-0}\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path record() const { return dir_.path() / "record.txt"; }
  // The arguments of every run so far, one run per entry.
  std::vector<std::vector<std::string>> runs() const {
    // The record is read afresh at each call. Lines after the last -- belong to a run still being
    // written and are left out, and a record that does not exist yet gives an empty list.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record());
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }
  // The launcher of a reveal is not waited for: wait (bounded) for its record.
  std::vector<std::vector<std::string>> wait_for_runs(size_t n) const {
    // At most 500 waits of 10 ms, about five seconds. When time runs out the runs so far are
    // returned, so callers must check the count themselves.
    for (int i = 0; i < 500 && runs().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return runs();
  }

 private:
  // Declared first because the environment values are built from its path, and members are
  // initialised in the order of declaration.
  TempDir dir_;
  ScopedEnv path_, no_bus_, runtime_;
};

// The permissions are set after writing, so they are exact whatever the umask is. By default the
// file is not executable.
void make_file(const fs::path& path, const std::string& content,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  write_text(path, content);
  fs::permissions(path, perms);
}

TEST(OpenFile, SpecialNamesAndTargetsGoToTheLauncherUnchanged) {
  FakeLauncher launcher;
  TempDir dir;
  make_file(dir / "doc.pdf", "%PDF-1.4");
  // A document on a file system that marks everything executable still opens.
  make_file(dir / "usb.pdf", "%PDF-1.4", fs::perms::owner_all);
  // SYSTEM_DESKTOP becomes the Desktop folder under HOME. That folder is not created here, so its
  // absence does not stop the launch.
  ScopedEnv home("HOME", dir.path().string());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SYSTEM_COMPUTER", "/"},
      {"SYSTEM_DESKTOP", (dir.path() / "Desktop").string()},
      {(dir / "doc.pdf").string(), (dir / "doc.pdf").string()},
      {(dir / "usb.pdf").string(), (dir / "usb.pdf").string()},
      {"https://example.com/a b?x=1", "https://example.com/a b?x=1"},
      {"file://" + dir.path().string() + "/doc.pdf", "file://" + dir.path().string() + "/doc.pdf"},
      {dir.path().string(), dir.path().string()},
  };
  // open_file returns only after the launcher has ended, so its record can be read at once, unlike
  // that of a reveal.
  for (const auto& [target, expected] : cases) {
    auto status = open_file(target);
    ASSERT_TRUE(status) << target << ": " << status.error().text();
    ASSERT_FALSE(launcher.runs().empty());
    // The whole run is compared, so a target with a space, such as the web address, must arrive as
    // a single argument.
    EXPECT_EQ(launcher.runs().back(), std::vector<std::string>{expected}) << target;
  }
  EXPECT_EQ(launcher.runs().size(), cases.size());
}

// Refusal depends on what a file is, not on the execute bit alone, since an executable PDF still
// opens. The checks apply to plain paths and file: URLs alike, and they come before any launch.
TEST(OpenFile, RefusesOptionsProgramsAndDesktopEntries) {
  FakeLauncher launcher;
  TempDir dir;
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // ELF is one. The length of 7 covers the four bytes of the ELF mark and the three after it.
  make_file(dir / "tool",
            std::string("\x7f"
                        "ELF\x02\x01\x01",
                        7),
            fs::perms::owner_all);
  make_file(dir / "run.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_all);
  make_file(dir / "setup.exe", "MZ\x90", fs::perms::owner_all);
  // This file has no execute bit and a capital in its extension, so it is refused by its name,
  // compared without regard to case.
  make_file(dir / "App.Desktop", "[Desktop Entry]\nExec=sh\n");
  // The link looks like a text file; it is refused because the name of its target is what counts.
  fs::create_symlink(dir / "App.Desktop", dir / "innocent.txt");
  struct Case {
    std::string target;
    std::string error_prefix;
  };
  // missing.desktop is never created: a desktop entry's name is enough for refusal, even when
  // there is no file to read.
  const std::vector<Case> cases = {
      {"-x", "拒绝打开以 - 开头的目标："},
      {"--help", "拒绝打开以 - 开头的目标："},
      {(dir / "tool").string(), "拒绝打开可执行程序："},
      {(dir / "run.sh").string(), "拒绝打开可执行程序："},
      {(dir / "setup.exe").string(), "拒绝打开可执行程序："},
      {(dir / "App.Desktop").string(), "拒绝打开可执行程序："},
      {(dir / "innocent.txt").string(), "拒绝打开可执行程序："},
      {"file://" + dir.path().string() + "/run.sh", "拒绝打开可执行程序："},
      {"file://" + dir.path().string() + "/missing.desktop", "拒绝打开可执行程序："},
  };
  for (const auto& c : cases) {
    auto status = open_file(c.target);
    ASSERT_FALSE(status) << c.target;
    EXPECT_TRUE(status.error().text().starts_with(c.error_prefix)) << c.target << ": " << status.error().text();
  }
  EXPECT_TRUE(launcher.runs().empty());
}

TEST(OpenFile, ExitStatusAndMissingLauncher) {
  FakeLauncher launcher;
  {
    ScopedEnv exit_code("FAKE_LAUNCHER_EXIT", "3");
    // The special names must match exactly. With a leading space the target is not turned into the
    // desktop folder and reaches the launcher as it is, which the last check of this block
    // confirms.
    auto status = open_file(" SYSTEM_DESKTOP");
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find("xdg-open"), std::string::npos) << status.error().text();
    EXPECT_NE(status.error().text().find("退出状态：3"), std::string::npos) << status.error().text();
    EXPECT_EQ(launcher.runs().back(), std::vector<std::string>{" SYSTEM_DESKTOP"});
  }
  // With an empty folder as the search path the launcher cannot be started at all, which must also
  // be an error naming xdg-open.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto status = open_file("/");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("xdg-open"), std::string::npos) << status.error().text();
}

TEST(ShowInFolder, OpensTheFolderOrTheFilesFolderWithoutAFileManager) {
  FakeLauncher launcher;
  TempDir dir;
  fs::create_directories(dir / "sub");
  make_file(dir / "sub" / "a.png", "x");
  fs::create_symlink(dir / "sub" / "a.png", dir / "link.png");
  // The folder opened is given by its real path, so the expected values are built from the
  // canonical root in case the temporary path itself goes through a link.
  const fs::path root = fs::canonical(dir.path());
  // A folder opens itself and a file opens the folder that holds it. link.png lies in the root but
  // opens sub, where its target is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir / "sub").string(), (root / "sub").string()},
      {(dir / "sub" / "a.png").string(), (root / "sub").string()},
      {(dir / "link.png").string(), (root / "sub").string()},
      {"file://" + dir.path().string() + "/sub/a.png", (root / "sub").string()},
      {"/", "/"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(show_in_folder(cases[i].first)) << cases[i].first;
    // Run i + 1 must have finished before the next reveal starts, or the last entry could belong
    // to another case.
    auto runs = launcher.wait_for_runs(i + 1);
    ASSERT_EQ(runs.size(), i + 1) << cases[i].first;
    EXPECT_EQ(runs.back(), std::vector<std::string>{cases[i].second}) << cases[i].first;
  }
  auto missing = show_in_folder((dir / "nope.png").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "文件位置不存在：" + (dir / "nope.png").string());
}

TEST(DeleteLocalFile, RemovesFilesAndLinksButNeverTheirTargetsOrFolders) {
  TempDir dir;
  make_file(dir / "a.png", "a");
  make_file(dir / "target.png", "t");
  fs::create_symlink(dir / "target.png", dir / "link.png");
  fs::create_symlink(dir / "gone.png", dir / "dangling.png");
  fs::create_directories(dir / "folder");

  // True means that a file was removed, false that there was nothing to remove; a second call on
  // the same path is no error.
  EXPECT_EQ(delete_local_file((dir / "a.png").string()).value(), true);
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_EQ(delete_local_file((dir / "a.png").string()).value(), false);
  EXPECT_EQ(delete_local_file("file://" + dir.path().string() + "/link.png").value(), true);
  // symlink_status looks at the link itself. The target's contents are checked next, because
  // removing the target in place of the link would leave a dangling link behind.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link.png")));
  EXPECT_EQ(read_text(dir / "target.png"), "t");
  // Existence is judged through the link, so a link to nothing counts as already gone and gives
  // false.
  EXPECT_EQ(delete_local_file((dir / "dangling.png").string()).value(), false);
  auto folder = delete_local_file((dir / "folder").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "不是可删除的文件：" + (dir / "folder").string());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(PathKind, FollowsLinks) {
  TempDir dir;
  make_file(dir / "f.txt", "x");
  fs::create_directories(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "dlink");
  fs::create_symlink(dir / "none", dir / "dangling");
  // A link takes the kind of what it leads to, and one that leads nowhere is missing. So is
  // /dev/null: it exists, but it is neither a regular file nor a folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir / "f.txt").string(), "file"},
      {"file://" + dir.path().string() + "/f.txt", "file"},
      {(dir / "d").string(), "directory"},
      {(dir / "dlink").string(), "directory"},
      {(dir / "dangling").string(), "missing"},
      {(dir / "none").string(), "missing"},
      {"/dev/null", "missing"},
      {"", "missing"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(path_kind(path), kind) << path;
}

TEST(CopyLocalFile, ReplacesThroughASiblingAndKeepsModes) {
  TempDir dir;
  // The source has an execute bit and the destination has not, so the comparison of permissions
  // below can tell whether the mode was copied.
  make_file(dir / "src.sh", "new contents",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  make_file(dir / "dest.sh", "old");
  ASSERT_TRUE(copy_local_file((dir / "src.sh").string(), (dir / "dest.sh").string()));
  EXPECT_EQ(read_text(dir / "dest.sh"), "new contents");
  EXPECT_EQ(fs::status(dir / "dest.sh").permissions(), fs::status(dir / "src.sh").permissions());

  // Onto itself, directly or through a link: untouched.
  fs::create_symlink(dir / "src.sh", dir / "alias.sh");
  ASSERT_TRUE(copy_local_file((dir / "src.sh").string(), (dir / "src.sh").string()));
  // alias.sh leads back to the source. Replacing it would turn the link into a second file, and
  // writing through it could empty the source before it is read.
  ASSERT_TRUE(copy_local_file((dir / "src.sh").string(), (dir / "alias.sh").string()));
  EXPECT_EQ(read_text(dir / "src.sh"), "new contents");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "alias.sh")));

  // Error 2 is ENOENT: the copy does not create the destination's missing folder.
  auto missing_folder = copy_local_file((dir / "src.sh").string(), (dir / "no" / "x.sh").string());
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().text().find("os error 2"), std::string::npos) << missing_folder.error().text();
  auto missing_src = copy_local_file((dir / "none").string(), (dir / "y").string());
  ASSERT_FALSE(missing_src);
  EXPECT_FALSE(fs::exists(dir / "y"));
  // Nothing but the files themselves is left in the folder.
  size_t entries = 0;
  // A hidden file counts as 100, so a leftover temporary cannot be mistaken for a missing file.
  // The expected three are src.sh, dest.sh and alias.sh.
  for (const auto& e : fs::directory_iterator(dir.path()))
    entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 3u);
}

// What kind of object `path` names, links not followed.
std::string kind_of(const fs::path& path) {
  struct stat st {};
  // Any failure of lstat counts as missing, not only an absent path.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode)) return "char device";
  if (S_ISLNK(st.st_mode)) return "link";
  return "other";
}

TEST(CopyLocalFile, NeverReplacesADestinationThatIsNotARegularFile) {
  TempDir dir;
  make_file(dir / "src.png", "bytes");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
  // Each pair is the destination given and the path the error names. For the link that is the pipe
  // behind it, since the destination is resolved before it is judged.
  std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir / "pipe", dir / "pipe"}, {dir / "folder", dir / "folder"}, {dir / "link-to-pipe", fs::canonical(dir / "pipe")}};
  // The device only where the unmended copy could not replace it anyway (not as root).
  if (::geteuid() != 0) cases.push_back({"/dev/null", "/dev/null"});
  for (const auto& [dest, shown] : cases) {
    const std::string before = kind_of(shown);
    auto copied = copy_local_file((dir / "src.png").string(), dest.string());
    ASSERT_FALSE(copied) << dest;
    // A folder gets the system's own message, error 21 being EISDIR; other kinds get the text that
    // names the resolved path.
    EXPECT_EQ(copied.error().text(), kind_of(shown) == "folder"
                                  ? std::string("Is a directory (os error 21)")
                                  : "the destination exists and is not a regular file, so it is not replaced: " +
                                        shown.string())
        << dest;
    EXPECT_EQ(kind_of(shown), before) << dest;
  }
  EXPECT_EQ(kind_of(dir / "link-to-pipe"), "link");
  // Four entries are expected: src.png, pipe, folder and link-to-pipe. A hidden temporary would
  // add 100.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 4u) << "no temporary is left behind";
}

TEST(CopyLocalFile, AFifoSourceAnswersAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the copy runs on its own
  // thread and a hang shows up as a timeout instead of stopping the test program.
  auto copy = std::async(std::launch::async,
                         [&] { return copy_local_file((dir / "pipe").string(), (dir / "out").string()); });
  const bool answered = copy.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Release the waiting open so the test ends: a writer that closes at once.
    int fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    // The non-blocking open fails when no reader is waiting, so there may be no descriptor to
    // close.
    if (fd >= 0) ::close(fd);
  }
  // get waits for the copy to end, so it has to come after the release above; otherwise a blocked
  // copy would hang here.
  auto copied = copy.get();
  EXPECT_TRUE(answered) << "the copy waited for a writer of the FIFO";
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(FileCommands, ThroughTheDispatcher) {
  TestApp app;
  FakeLauncher launcher;
  write_text(app.home() / "x.txt", "x");
  EXPECT_EQ(app.call("path_kind", {{"path", (app.home() / "x.txt").string()}}).value(), "file");
  // A command with nothing to return answers with JSON null, which is still a success.
  EXPECT_EQ(app.call("open_file", {{"path", "SYSTEM_COMPUTER"}}).value(), nullptr);
  EXPECT_EQ(launcher.runs().back(), std::vector<std::string>{"/"});
  EXPECT_EQ(app.call("delete_local_file", {{"path", (app.home() / "x.txt").string()}}).value(), true);
  // A missing dest and a path that is not text are both refused as errors.
  EXPECT_FALSE(app.call("copy_local_file", {{"src", "a"}}));
  EXPECT_FALSE(app.call("show_in_folder", {{"path", 5}}));
}

}  // namespace
}  // namespace quillory::media
