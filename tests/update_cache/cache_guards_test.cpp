/*
 * Checks that deletions in the update cache stay inside it and spare whatever does not fit the
 * updater's own entries. The first tests call the removal functions directly with links, pipes,
 * escaping paths and, through a pause hook, a folder swapped between check and delete. The next
 * ones fill the cache state, run cleanup_update_cache and compare counts, log text, disk and
 * remaining state. The last group points TMPDIR at a private folder and runs the legacy cleanup
 * there. Files outside the cache hold known text that is read back to show that no deletion went
 * through a link.
 */
#include "update_cache/cache_guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_support.h"

namespace quillory::update_cache {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// These texts are compared whole, so a change of wording in the guards breaks the tests. File
// removal gives the first one for folders and pipes as well as for links.
constexpr const char* kRefusedFile = "refused to delete a symlink, junction, or non-file entry";
constexpr const char* kRefusedDir = "refused to delete a symlink, junction, or non-directory entry";

// Sets the access and modification times of p to t by splitting the nanosecond count: 1.5 s after
// the epoch gives tv_sec 1 and tv_nsec 500,000,000. A failed ASSERT leaves only this helper; the
// calling test runs on.
void set_mtime(const fs::path& p, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // With AT_SYMLINK_NOFOLLOW a link would be stamped itself, not the file it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void make_fifo(const fs::path& p) {
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Returns what f writes to stderr. GoogleTest allows one stderr capture at a time, so f must not
// start its own. Other results leave f through variables captured by reference, such as sum in the
// cleanup tests.
std::string capture_stderr_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Opens a new cache in its own temporary folder for each test. dir_ is declared first and so
// destroyed last. Paths under dir_ but not under root_ play the part of the world outside the
// cache.
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_update_cache(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    cache_ = std::move(*opened);
    // Test paths are built from the root the cache reports, which is canonical and may differ from
    // dir_ when TMPDIR goes through a link.
    root_ = cache_.root;
  }
  TempDir dir_;
  UpdateCache cache_;
  fs::path root_;
};

// A missing file counts as success, so a removal can be repeated. A link is refused rather than
// unlinked, and both it and its target must remain.
TEST_F(GuardsTest, RemoveManagedFile) {
  write_text(root_ / "downloaded" / "a.update", "x");
  EXPECT_TRUE(remove_managed_file(root_, root_ / "downloaded" / "a.update"));
  EXPECT_FALSE(fs::exists(root_ / "downloaded" / "a.update"));
  EXPECT_TRUE(remove_managed_file(root_, root_ / "downloaded" / "gone")) << "missing is done";

  write_text(dir_ / "outside.txt", "keep");
  fs::create_symlink(dir_ / "outside.txt", root_ / "downloaded" / "link");
  EXPECT_EQ(remove_managed_file(root_, root_ / "downloaded" / "link").error().text(), kRefusedFile);
  EXPECT_TRUE(fs::is_symlink(root_ / "downloaded" / "link"));
  fs::create_directory(root_ / "downloaded" / "folder");
  EXPECT_EQ(remove_managed_file(root_, root_ / "downloaded" / "folder").error().text(), kRefusedFile);
  make_fifo(root_ / "downloaded" / "pipe");
  EXPECT_EQ(remove_managed_file(root_, root_ / "downloaded" / "pipe").error().text(), kRefusedFile);

  // There are two ways out of the cache here: a path that plainly lies elsewhere, and one that
  // reads as inside but passes through the link door. The second would get past a check that only
  // compared path text.
  EXPECT_EQ(remove_managed_file(root_, dir_ / "outside.txt").error().text(), "managed file escaped update cache");
  fs::create_directories(dir_ / "out");
  write_text(dir_ / "out" / "f", "keep");
  fs::create_directory_symlink(dir_ / "out", root_ / "pending" / "door");
  EXPECT_EQ(remove_managed_file(root_, root_ / "pending" / "door" / "f").error().text(),
            "managed file escaped update cache");
  EXPECT_EQ(read_text(dir_ / "outside.txt"), "keep");
  EXPECT_EQ(read_text(dir_ / "out" / "f"), "keep");
}

// Clears the way for a new file at target: nothing there and a regular file both succeed, while a
// link gives an error naming the path and its target keeps its text.
TEST_F(GuardsTest, RemoveExistingManagedFile) {
  const fs::path target = root_ / "downloaded" / "quillory-1.update";
  EXPECT_TRUE(remove_existing_managed_file(root_, target)) << "nothing there";
  write_text(target, "old");
  EXPECT_TRUE(remove_existing_managed_file(root_, target));
  EXPECT_FALSE(fs::exists(target));
  write_text(dir_ / "outside", "keep");
  fs::create_symlink(dir_ / "outside", target);
  EXPECT_EQ(remove_existing_managed_file(root_, target).error().text(),
            "refused to replace non-regular file: " + target.native());
  EXPECT_EQ(read_text(dir_ / "outside"), "keep");
}

TEST_F(GuardsTest, RemoveManagedDirProvesTheTreeFirst) {
  const fs::path pending = root_ / "pending";
  // A clean tree goes, however deep within the bound.
  fs::path deep = pending / "clean";
  // Sixty levels must be accepted, so lowering kMaxManagedDepth much below that fails this test.
  for (int i = 0; i < 60; ++i) deep /= "d";
  fs::create_directories(deep);
  write_text(deep / "f", "x");
  write_text(pending / "clean" / "top.bin", "x");
  EXPECT_TRUE(remove_managed_dir(root_, pending / "clean"));
  EXPECT_FALSE(fs::exists(pending / "clean"));

  // make builds a bad tree at the folder it is given. Only the start of the error is compared,
  // because the rest varies with the tree.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error_prefix;
  };
  fs::create_directories(dir_ / "victim");
  write_text(dir_ / "victim" / "precious", "keep");
  const Case cases[] = {
      {"a nested symlink",
       [&](const fs::path& d) {
         fs::create_directories(d / "a" / "b");
         write_text(d / "a" / "file", "x");
         // The link lies two folders down, so a check of the top level alone would miss it.
         fs::create_directory_symlink(dir_ / "victim", d / "a" / "b" / "link");
       },
       "managed directory contains a symlink or junction: "},
      {"a named pipe",
       [&](const fs::path& d) {
         fs::create_directories(d / "a");
         make_fifo(d / "a" / "pipe");
       },
       "managed directory contains an unsupported entry: "},
      {"a tree beyond the depth bound",
       [&](const fs::path& d) {
         fs::path p = d;
         // Plain folders only, so depth is the sole reason to refuse. Two levels extra go past the
         // bound whether or not the top folder itself is counted.
         for (size_t i = 0; i < kMaxManagedDepth + 2; ++i) p /= "d";
         fs::create_directories(p);
       },
       "managed directory is nested too deeply: "},
  };
  for (const auto& c : cases) {
    const fs::path d = pending / "case";
    c.make(d);
    auto r = remove_managed_dir(root_, d);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().text().starts_with(c.error_prefix)) << c.what << ": " << r.error().text();
    // The first two trees begin with a and the deep one with d, hence the either-or.
    EXPECT_TRUE(fs::exists(d / "a") || fs::exists(d / "d")) << c.what << ": nothing deleted";
    // Clears the folder for the next case. remove_all deletes a link itself and does not enter
    // victim.
    fs::remove_all(d);
  }
  EXPECT_EQ(read_text(dir_ / "victim" / "precious"), "keep");

  // The folder to remove may not itself be a link, even one lying inside pending.
  fs::create_directory_symlink(dir_ / "victim", pending / "link");
  EXPECT_EQ(remove_managed_dir(root_, pending / "link").error().text(), kRefusedDir);
  // The root counts as escaped too: a folder has to lie below it to be removed.
  EXPECT_EQ(remove_managed_dir(root_, root_).error().text(), "managed directory escaped update cache");
  EXPECT_EQ(remove_managed_dir(root_, dir_ / "victim").error().text(), "managed directory escaped update cache");
  EXPECT_TRUE(remove_managed_dir(root_, pending / "never-made"));
  EXPECT_EQ(read_text(dir_ / "victim" / "precious"), "keep");
}

// Another process swaps a folder on the way for a link to somewhere else after the checks: the
// deletion still happens in the folders that were checked, never behind the link.
class SwappedPathTest : public GuardsTest {
 protected:
  // The hook holds a pointer to this fixture and would outlive the test, so a later removal would
  // call into a destroyed object if it were not cleared.
  void TearDown() override { detail::set_pause_before_delete(nullptr); }
  // Moves the checked folder aside and puts a link under its old name. It can run only once per
  // test: a second rename would try to put the link over the folder pending-checked and throw.
  void swap_pending_for_link() {
    fs::rename(root_ / "pending", root_ / "pending-checked");
    fs::create_directory_symlink(dir_ / "outside", root_ / "pending");
  }
  // Puts an entry of the same name outside. Without it, a removal that went through the link would
  // find nothing to destroy and the damage would go unseen.
  void make_outside_twin(const std::string& name, bool folder) {
    if (folder)
      write_text(dir_ / "outside" / name / "precious", "keep");
    else
      write_text(dir_ / "outside" / name, "keep");
  }
};

TEST_F(SwappedPathTest, FolderRemoval) {
  write_text(root_ / "pending" / "quillory-installer-1" / "f", "x");
  make_outside_twin("quillory-installer-1", true);
  detail::set_pause_before_delete([this] { swap_pending_for_link(); });
  // The call must succeed although pending now leads elsewhere: the checked folder disappears
  // under its new name, pending-checked, and its twin behind the link stays whole.
  EXPECT_TRUE(remove_managed_dir(root_, root_ / "pending" / "quillory-installer-1"));
  EXPECT_EQ(read_text(dir_ / "outside" / "quillory-installer-1" / "precious"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "pending-checked" / "quillory-installer-1")) << "the checked folder went";
}

TEST_F(SwappedPathTest, FileRemoval) {
  write_text(root_ / "pending" / "old.tmp", "x");
  make_outside_twin("old.tmp", false);
  detail::set_pause_before_delete([this] { swap_pending_for_link(); });
  // The walk down to the file meets the link and stops.
  auto r = remove_managed_file(root_, root_ / "pending" / "old.tmp");
  // Unlike the folder case, the swap ends in an error here; in both cases the twin must survive.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove managed file failed: ")) << r.error().text();
  EXPECT_EQ(read_text(dir_ / "outside" / "old.tmp"), "keep");
}

// The third argument demands that entries belong to the given user. An ordinary user cannot give a
// file away, hence the skip unless run as root. mine must survive the refusal, which shows that it
// was not deleted before the foreign entry was found.
TEST_F(GuardsTest, RemoveManagedDirWithAnOwnerRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user's file";
  const fs::path d = root_ / "pending" / "mixed";
  fs::create_directories(d);
  write_text(d / "mine", "x");
  write_text(d / "theirs", "x");
  ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
  auto r = remove_managed_dir(root_, d, ::geteuid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "managed directory entry belongs to another user: " + (d / "theirs").native());
  EXPECT_TRUE(fs::exists(d / "mine"));
  EXPECT_TRUE(remove_managed_dir(root_, d)) << "without the rule it goes";
}

// The two lists hold seven entries but six distinct paths, since quillory-1-aa is in both. The
// counts add up to six: 2 removed, 3 skipped, 1 failed.
TEST_F(GuardsTest, CleanupOfRecordedPackages) {
  auto& st = cache_.state;
  const fs::path dl = root_ / "downloaded";
  write_text(dl / "quillory-1-aa.update", "pkg");
  write_text(dl / "quillory-2-bb.update", "active");
  write_text(dir_ / "outside", "keep");
  fs::create_symlink(dir_ / "outside", dl / "quillory-3-cc.update");
  // quillory-gone has no file, and the last path would reach state.json if it were followed.
  st.managed_packages = {"downloaded/quillory-1-aa.update", "downloaded/quillory-2-bb.update",
                         "downloaded/quillory-3-cc.update", "downloaded/quillory-gone.update",
                         "downloaded/../state.json"};
  st.pending_cleanup = {"downloaded/quillory-1-aa.update", "pending/x.update"};
  st.active_package = "downloaded/quillory-2-bb.update";
  // Saving first puts state.json on disk, so the refused path has a real file it could hit.
  ASSERT_TRUE(save_update_cache_state(cache_));

  UpdateCacheCleanupSummary sum;
  std::string err = capture_stderr_of([&] { sum = cleanup_update_cache(cache_); });
  EXPECT_EQ(sum.removed, 2u) << "the package, and the one already gone";
  EXPECT_EQ(sum.skipped, 3u) << "the active one and two refused paths";
  EXPECT_EQ(sum.failed, 1u) << "the link";
  EXPECT_FALSE(fs::exists(dl / "quillory-1-aa.update"));
  EXPECT_EQ(read_text(dl / "quillory-2-bb.update"), "active");
  EXPECT_TRUE(fs::is_symlink(dl / "quillory-3-cc.update"));
  EXPECT_EQ(read_text(dir_ / "outside"), "keep");
  EXPECT_TRUE(fs::exists(cache_.state_path)) << "the refused path touched nothing";
  // The active package stays listed, and so does the link whose removal failed; removed, missing
  // and refused paths leave the list.
  EXPECT_EQ(st.managed_packages,
            (std::vector<std::string>{"downloaded/quillory-2-bb.update", "downloaded/quillory-3-cc.update"}));
  EXPECT_TRUE(st.pending_cleanup.empty());
  EXPECT_NE(
      err.find("[update-cache] rejected unsafe state path downloaded/../state.json: managed state path is "
               "unsafe: downloaded/../state.json\n"),
      std::string::npos)
      << err;
  EXPECT_NE(
      err.find("[update-cache] rejected unsafe state path pending/x.update: managed package file name is not "
               "updater-owned: pending/x.update\n"),
      std::string::npos);
  EXPECT_NE(err.find("[update-cache] cleanup failed for " + (dl / "quillory-3-cc.update").native() + ": " +
                     kRefusedFile + "\n"),
            std::string::npos);
  // The summary must be the last line. Its 2 removed files include the one that was already gone,
  // so only one file was really deleted.
  EXPECT_TRUE(err.ends_with("[update-cache] cleanup: removed 2 files, skipped 3 files, failed 1 files\n"))
      << err;
  // Reopening reads the state from disk, so equality shows that the shortened lists were written.
  EXPECT_EQ(open_update_cache(dir_.path())->state, st) << "saved";

  // The active package is skipped at every pass.
  auto again = cleanup_update_cache(cache_);
  EXPECT_EQ(again.skipped, 1u);
  EXPECT_EQ(read_text(dl / "quillory-2-bb.update"), "active");
}

// Of six entries, 1-aa is clean and goes. 2-bb holds a link and 3-cc a pipe, so both fail. 4-dd is
// active and the last two are refused for their name or folder, which makes three skips.
TEST_F(GuardsTest, CleanupOfScratchFolders) {
  auto& st = cache_.state;
  const fs::path pending = root_ / "pending";
  fs::create_directories(pending / "quillory-installer-1-aa" / "sub");
  write_text(pending / "quillory-installer-1-aa" / "sub" / "f", "x");
  fs::create_directories(pending / "quillory-installer-2-bb" / "x" / "y");
  // The link leads up to the folder that holds the cache, so following it would delete the cache
  // itself.
  fs::create_directory_symlink(dir_.path(), pending / "quillory-installer-2-bb" / "x" / "y" / "up");
  fs::create_directories(pending / "quillory-installer-3-cc");
  make_fifo(pending / "quillory-installer-3-cc" / "pipe");
  fs::create_directories(pending / "quillory-installer-4-dd");
  st.pending_installer_dirs = {"pending/quillory-installer-1-aa",
                               "pending/quillory-installer-2-bb",
                               "pending/quillory-installer-3-cc",
                               "pending/quillory-installer-4-dd",
                               "pending/other",
                               "downloaded/quillory-installer-9"};
  st.active_installer_dir = "pending/quillory-installer-4-dd";

  UpdateCacheCleanupSummary sum;
  std::string err = capture_stderr_of([&] { sum = cleanup_update_cache(cache_); });
  EXPECT_EQ(sum.removed, 1u);
  EXPECT_EQ(sum.skipped, 3u);
  EXPECT_EQ(sum.failed, 2u);
  EXPECT_FALSE(fs::exists(pending / "quillory-installer-1-aa"));
  EXPECT_TRUE(fs::exists(pending / "quillory-installer-2-bb" / "x" / "y" / "up"));
  EXPECT_TRUE(fs::exists(pending / "quillory-installer-3-cc" / "pipe"));
  EXPECT_TRUE(fs::exists(pending / "quillory-installer-4-dd"));
  // Failed and active folders stay recorded; the removed one and the two refused ones are dropped.
  EXPECT_EQ(st.pending_installer_dirs,
            (std::vector<std::string>{"pending/quillory-installer-2-bb", "pending/quillory-installer-3-cc",
                                      "pending/quillory-installer-4-dd"}));
  EXPECT_NE(
      err.find("[update-cache] rejected unsafe installer directory state pending/other: managed installer "
               "directory name is not updater-owned: pending/other\n"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[update-cache] installer directory cleanup failed for " +
                     (pending / "quillory-installer-2-bb").native() +
                     ": managed directory contains a symlink or "
                     "junction: "),
            std::string::npos)
      << err;
}

// Temporary files are judged by name, age and the active package. An age of exactly
// kStaleTemporarySeconds is old enough and one second less is not. SHOUTING.TMP shows that an
// upper-case ending matches too.
TEST_F(GuardsTest, CleanupOfStaleTemporaryFiles) {
  const auto now = Clock::now();
  const auto week = std::chrono::seconds(kStaleTemporarySeconds);
  const fs::path dl = root_ / "downloaded";
  const fs::path pending = root_ / "pending";
  struct Entry {
    fs::path path;
    Clock::time_point modified;
    bool folder;
    bool survives;
  };
  // The active package has no file here; its name alone protects the .partial beside it, though
  // that is three times the age limit.
  cache_.state.active_package = "downloaded/quillory-7-aa.update";
  const std::vector<Entry> entries = {
      {dl / "exactly-a-week.partial", now - week, false, false},
      {dl / "a-second-younger.partial", now - week + std::chrono::seconds(1), false, true},
      {dl / "SHOUTING.TMP", now - week * 2, false, false},
      {dl / "quillory-7-aa.update.partial", now - week * 3, false, true},  // the active package's
      {dl / "future.tmp", now + std::chrono::hours(1), false, true},
      {dl / "old-but-other-name.bin", now - week * 4, false, true},
      {pending / "deleted.tmp", now - week * 2, false, false},
      {pending / "x.tmp", now - week * 2, true, true},  // a folder: only files are deleted here
  };
  for (const auto& e : entries) {
    if (e.folder)
      fs::create_directories(e.path);
    else
      write_text(e.path, "x");
    // Stamped after writing, because creating or writing an entry sets its modification time to
    // the present.
    set_mtime(e.path, e.modified);
  }
  UpdateCacheCleanupSummary sum;
  // Passes the same now that stamped the files. With a fresh clock reading, the file one second
  // under the limit could age past it during the test.
  std::string err = capture_stderr_of([&] { sum = cleanup_update_cache(cache_, now); });
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), e.survives) << e.path;
  // Four files survive but only one skip is counted, so at least three of them appear in no count.
  // The failure is the folder x.tmp, whose name and age fit but which file removal refuses.
  EXPECT_EQ(sum.removed, 3u);
  EXPECT_EQ(sum.skipped, 1u);
  EXPECT_EQ(sum.failed, 1u);
  EXPECT_NE(err.find("[update-cache] stale temporary cleanup failed for " + (pending / "x.tmp").native() +
                     ": " + kRefusedFile),
            std::string::npos)
      << err;
}

// A folder in place of state.json makes the save fail. There is nothing to clean, so the one
// failure counted is the save itself, and the summary still comes last.
TEST_F(GuardsTest, FailedFinalSaveCounts) {
  fs::create_directory(cache_.state_path);
  UpdateCacheCleanupSummary sum;
  std::string err = capture_stderr_of([&] { sum = cleanup_update_cache(cache_); });
  EXPECT_EQ(sum.failed, 1u);
  EXPECT_NE(
      err.find(
          "[update-cache] persist cleanup state failed: managed update cache state is not a real file: "),
      std::string::npos);
  EXPECT_TRUE(err.ends_with("cleanup: removed 0 files, skipped 0 files, failed 1 files\n"));
}

// Runs the legacy cleanup against a private TMPDIR. Members are built in order: dir_ takes its
// place from the old TMPDIR, temp_ follows from dir_, and env_ then redirects the variable.
// Destruction runs backwards, so TMPDIR is restored before the folder goes.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(temp_); }
  // A folder as earlier updaters left it, modified `age` ago.
  fs::path make(const std::string& name, const std::vector<std::string>& files, std::chrono::seconds age) {
    fs::path d = temp_ / name;
    fs::create_directories(d);
    for (const auto& f : files) write_text(d / f, "installer");
    // Set last, since adding files changes the folder's own modification time.
    set_mtime(d, Clock::now() - age);
    return d;
  }
  std::string run() {
    return capture_stderr_of([] { cleanup_legacy_updater_dirs(); });
  }

  TempDir dir_;
  fs::path temp_ = dir_ / "tmp";
  testing::ScopedEnv env_{"TMPDIR", temp_.native()};
};

// Three folders qualify, aged 60, 3600 and 7200 seconds, and only the first may stay. Their
// installer names differ on purpose: setup after or before the version, an underscore as
// separator, and an upper-case MSI ending.
TEST_F(LegacyTest, NewestSurvivesOthersGoStrangersStay) {
  using std::chrono::hours;
  auto newest = make("Quillory-7.1.0-updater-abc123", {"quillory-7.1.0-setup.exe"}, std::chrono::seconds(60));
  auto older = make("Quillory-7.0.0-updater-def456", {"Quillory_7.0.0.MSI"}, std::chrono::seconds(3600));
  auto oldest = make("Quillory-6.9-updater-ZZZZZZ", {"quillory-setup-6.9.exe"}, std::chrono::seconds(7200));
  // These are older than the three candidates, so one wrongly taken for a candidate would be
  // deleted. The first holds two installers where the candidates hold one. The 65-digit version is
  // one longer than the 64 characters that sanitize_version_for_file_name keeps.
  std::vector<fs::path> strangers = {
      make("Quillory-6.0-updater-aaaaaa", {"quillory-6.0.exe", "quillory-6.0.msi"},
           std::chrono::seconds(9000)),
      make("Quillory-6.1-updater-bbbbbb", {"quillory-setup.exe"}, std::chrono::seconds(9000)),  // no version
      make("Quillory-6.2-updater-cccccc", {"setup-quillory-6.2.exe"}, std::chrono::seconds(9000)),
      make("Quillory-6.3-updater-dddd5", {"quillory-6.3.exe"}, std::chrono::seconds(9000)),  // 5-char suffix
      make("Quillory-" + std::string(65, '1') + "-updater-eeeeee",
           {"quillory-" + std::string(65, '1') + ".exe"}, std::chrono::seconds(9000)),
      make("quillory-6.4-updater-ffffff", {"quillory-6.4.exe"},
           std::chrono::seconds(9000)),  // lower-case name
      make("Quillory-6.5-updater-gggggg", {"quillory-6.5.zip"}, std::chrono::seconds(9000)),
      make("Quillory-6.6-updater-hhhhhh", {}, std::chrono::seconds(9000)),
  };
  // The link has a fitting name and points to a real candidate, yet must stay. It dangles once
  // older is deleted, so the check below uses is_symlink, as exists would be false.
  fs::create_directory_symlink(older, temp_ / "Quillory-6.7-updater-iiiiii");
  std::string err = run();
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(oldest));
  for (const auto& s : strangers) EXPECT_TRUE(fs::exists(s)) << s;
  EXPECT_TRUE(fs::is_symlink(temp_ / "Quillory-6.7-updater-iiiiii"));
  EXPECT_EQ(
      err,
      "[update-cache] legacy updater cleanup: removed 2 directories, kept latest 1, failed 0 directories\n");
}

TEST_F(LegacyTest, EqualAgesKeepTheGreatestName) {
  auto a = make("Quillory-1.0-updater-aaaaaa", {"quillory-1.0.exe"}, std::chrono::seconds(100));
  auto b = make("Quillory-1.0-updater-bbbbbb", {"quillory-1.0.exe"}, std::chrono::seconds(0));
  // Both get one fixed time, because make reads the clock anew at each call and the ages would
  // differ. The name then decides, and bbbbbb outranks aaaaaa.
  set_mtime(a, Clock::time_point(std::chrono::seconds(1'700'000'000)));
  set_mtime(b, Clock::time_point(std::chrono::seconds(1'700'000'000)));
  run();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

// With no candidate the summary still appears and reports kept latest 0.
TEST_F(LegacyTest, NothingFoundStillReports) {
  write_text(temp_ / "unrelated", "x");
  EXPECT_EQ(
      run(),
      "[update-cache] legacy updater cleanup: removed 0 directories, kept latest 0, failed 0 directories\n");
}

// Ownership matters for the folder and for the file in it: theirs is a foreign folder, their_file
// our own folder around a foreign file. mine is the newest, so either of the others would be
// deleted if it counted as a candidate.
TEST_F(LegacyTest, OtherUsersFoldersAreNeverCandidates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user's folder";
  auto mine = make("Quillory-2.0-updater-aaaaaa", {"quillory-2.0.exe"}, std::chrono::seconds(10));
  auto theirs = make("Quillory-1.0-updater-bbbbbb", {"quillory-1.0.exe"}, std::chrono::seconds(100));
  auto their_file = make("Quillory-0.9-updater-cccccc", {"quillory-0.9.exe"}, std::chrono::seconds(200));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((their_file / "quillory-0.9.exe").c_str(), 65534, 65534), 0);
  EXPECT_EQ(
      run(),
      "[update-cache] legacy updater cleanup: removed 0 directories, kept latest 1, failed 0 directories\n");
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(theirs / "quillory-1.0.exe"));
  EXPECT_TRUE(fs::exists(their_file / "quillory-0.9.exe"));
}

TEST_F(LegacyTest, UnsafeOrMissingTemporaryFolder) {
  {
    // Overrides the fixture's TMPDIR for this block only; make still writes to the real temp_
    // behind the link.
    testing::ScopedEnv link("TMPDIR", (dir_ / "link").native());
    fs::create_directory_symlink(temp_, dir_ / "link");
    make("Quillory-1.0-updater-aaaaaa", {"quillory-1.0.exe"}, std::chrono::seconds(1));
    // This is the older of two fitting folders, so it would be removed if the cleanup went through
    // the link.
    make("Quillory-0.9-updater-aaaaaa", {"quillory-0.9.exe"}, std::chrono::seconds(100));
    EXPECT_EQ(run(),
              "[update-cache] skipped unsafe system temp directory " + (dir_ / "link").native() + "\n");
    EXPECT_TRUE(fs::exists(temp_ / "Quillory-0.9-updater-aaaaaa"));
  }
  // A missing folder gets another message than a link, and only its start is compared.
  testing::ScopedEnv missing("TMPDIR", (dir_ / "missing").native());
  EXPECT_TRUE(run().starts_with("[update-cache] inspect system temp directory " +
                                (dir_ / "missing").native() + " failed: "));
}

}  // namespace
}  // namespace quillory::update_cache
