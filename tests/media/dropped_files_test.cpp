// Dropped trees walked into media paths: extensions, duplicates, links, link cycles and depth.
#include "media/dropped_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_app.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// Directory listing has no fixed order, so results of a walk are sorted before they are compared.
std::vector<std::string> sorted_copy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CollectDropMediaPaths, MediaFilesOfATreeOnly) {
  TempDir dir;
  fs::path root = dir / "drop";
  fs::create_directories(root / "sub" / "deeper");
  write_text(root / "a.JPG", "x");
  write_text(root / "b.txt", "x");
  write_text(root / ".png", "x");
  write_text(root / "README", "x");
  write_text(root / "archive.tar.png", "x");
  write_text(root / "sub" / "c.webm", "x");
  write_text(root / "sub" / "deeper" / "d.avif", "x");
  auto found = collect_drop_media_paths({root.string()});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(sorted_copy(*found),
            sorted_copy({(root / "a.JPG").string(), (root / "archive.tar.png").string(),
                         (root / "sub" / "c.webm").string(), (root / "sub" / "deeper" / "d.avif").string()}));
}

// Blank entries and paths that name nothing are skipped without an error, and spaces around a path
// are trimmed. Duplicates are found by comparing lower-cased paths, and the first spelling is the
// one kept.
TEST(CollectDropMediaPaths, BlanksMissingPathsAndDuplicates) {
  TempDir dir;
  write_text(dir / "A.png", "x");
  auto found =
      collect_drop_media_paths({"   ", (dir / "missing.png").string(), " " + (dir / "A.png").string() + " ",
                                (dir / "a.PNG").string(), (dir / "A.png").string()});
  ASSERT_TRUE(found) << found.error().text();
  // The lower-cased duplicate is dropped even though it names nothing of its own.
  EXPECT_EQ(*found, std::vector<std::string>{(dir / "A.png").string()});
  EXPECT_EQ(collect_drop_media_paths({}).value(), std::vector<std::string>{});
}

// A linked file is reported under the link's path, not its target's. The walk needs to remember
// the real folders it has entered, or back-to-root would never end and inner-again would give
// x.mp4 twice.
TEST(CollectDropMediaPaths, LinksAreFollowedAndCyclesEnd) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "inner");
  write_text(dir / "outside.gif", "x");
  write_text(root / "inner" / "x.mp4", "x");
  fs::create_symlink(dir / "outside.gif", root / "link.gif");
  fs::create_directory_symlink(root, root / "inner" / "back-to-root");  // a cycle
  fs::create_directory_symlink(root / "inner", root / "inner-again");   // one folder by two roads
  auto found = collect_drop_media_paths({root.string()});
  ASSERT_TRUE(found) << found.error().text();
  // Each folder is entered once, whichever road reached it first.
  ASSERT_EQ(found->size(), 2u) << ::testing::PrintToString(*found);
  EXPECT_NE(std::find(found->begin(), found->end(), (root / "link.gif").string()), found->end());
  // Listing order decides whether x.mp4 is reached through inner or inner-again, so only the end
  // of its path is compared.
  EXPECT_TRUE((*found)[0].ends_with("x.mp4") || (*found)[1].ends_with("x.mp4"));
}

TEST(CollectDropMediaPaths, DepthIsBounded) {
  TempDir dir;
  fs::path deep = dir / "d";
  // After step i, deep lies i + 1 folders below d. With a limit of 10, reached.png would be in the
  // 9th n and too-deep.png in the 13th, one on either side of the limit.
  for (int i = 0; i < kDropWalkMaxDepth + 3; ++i) {
    deep /= "n";
    // The comma operator makes the folders first and then yields the path, because write_text
    // needs the folder to exist.
    if (i == kDropWalkMaxDepth - 2) write_text((fs::create_directories(deep), deep / "reached.png"), "x");
  }
  fs::create_directories(deep);
  write_text(deep / "too-deep.png", "x");
  auto found = collect_drop_media_paths({(dir / "d").string()});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE(found->front().ends_with("reached.png"));
}

// One folder that cannot be listed fails the whole call, even though ok.png beside it could be
// returned.
TEST(CollectDropMediaPaths, AnUnlistableFolderFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  TempDir dir;
  fs::create_directories(dir / "locked");
  write_text(dir / "ok.png", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  auto found = collect_drop_media_paths({dir.path().string()});
  // The permissions come back before any ASSERT can leave the test, so that the temporary folder
  // can be removed.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(found);
  // Error 13 is EACCES, permission denied.
  EXPECT_NE(found.error().text().find("os error 13"), std::string::npos) << found.error().text();
}

TEST(DropCommands, UnsupportedFeaturesAndUploads) {
  TestApp app;
  // The error text is itself JSON naming the code, feature and platform, so the comparison is on
  // the exact string, key order included.
  EXPECT_EQ(app.call("start_file_drag", {{"paths", Json::array()}}).error().text(),
            R"({"code":"UNSUPPORTED_PLATFORM","feature":"native_file_drag","platform":"linux"})");
  EXPECT_EQ(app.call("copy_files_to_clipboard", {{"paths", {"/a"}}}).error().text(),
            R"({"code":"UNSUPPORTED_PLATFORM","feature":"native_file_clipboard","platform":"linux"})");
  EXPECT_EQ(app.call("cancel_virtual_drop", {{"jobId", "j"}}).error().text(),
            R"({"code":"UNSUPPORTED_PLATFORM","feature":"virtual_drop","platform":"linux"})");
  EXPECT_FALSE(app.call("start_file_drag", {{"paths", "not a list"}}));
  // The source is checked before the platform: blank text is an empty source, and only a real one
  // gets the Windows-only answer.
  EXPECT_EQ(app.call("copy_image", {{"dataUrl", "  "}}).error().text(), "empty image source");
  EXPECT_EQ(app.call("copy_image", {{"dataUrl", "data:image/png;base64,QUJD"}}).error().text(),
            "copy_image currently supports Windows only");

  // The slash in the file name becomes an underscore, so a/b.png stays one file name instead of a
  // path into a folder a.
  auto saved =
      app.call("save_dropped_file", {{"fileName", "a/b.png"}, {"dataUrl", "data:image/png;base64,QUJD"}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->get<std::string>().ends_with("_a_b.png"));
  EXPECT_EQ(testing::read_text(saved->get<std::string>()), "ABC");
  EXPECT_EQ(app.call("save_dropped_file", {{"fileName", "x.png"}, {"dataUrl", "nocomma"}}).error().text(),
            "invalid data url");

  fs::create_directories(app.home() / "drop");
  write_text(app.home() / "drop" / "p.png", "x");
  EXPECT_EQ(app.call("collect_drop_media_paths", {{"paths", {(app.home() / "drop").string()}}}).value(),
            Json::array({(app.home() / "drop" / "p.png").string()}));
}

}  // namespace
}  // namespace quillory::media
