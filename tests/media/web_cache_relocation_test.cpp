// Web-cache relocation with real files: the source roots, collision names, twins, and the files
// it must leave alone (uploads, thumbnails, files a library item still names).
#include "media/web_cache_relocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "repositories/library_database.h"
#include "testing/test_app.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::ScopedEnv;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// A data folder, a temporary folder of its own and a user folder outside both.
class Relocation : public ::testing::Test {
 protected:
  // root_ has to be declared before tmp_env_, since members are built in declaration order and
  // this initialiser reads root_.path(). TMPDIR names a folder that exists only once the body has
  // run.
  Relocation() : tmp_env_("TMPDIR", (root_.path() / "tmp").string()) {
    fs::create_directories(tmp());
    fs::create_directories(data());
    fs::create_directories(user());
  }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path data() const { return root_.path() / "data"; }
  fs::path user() const { return root_.path() / "user"; }
  // Only the data folder is resolved, because fs::canonical throws for a path that does not exist
  // and pictures may not have been created yet. Returned paths are compared with this one as
  // strings, so both must be free of symlinks.
  fs::path pictures() const { return fs::canonical(data()) / "pictures"; }
  // Without a named check no file counts as used by the library, so a source in a cache root may
  // be moved rather than copied.
  Result<std::string> relocate(const std::string& path, const std::string& dir = "pictures",
                               LibraryPathCheck named = nullptr) {
    return relocate_web_cache_file(data(), path, dir, named);
  }
  TempDir root_;
  ScopedEnv tmp_env_;
};

TEST_F(Relocation, NothingMovesForMissingFilesOtherKindsAndOutsideRoots) {
  // A path that leads to no file comes back exactly as given; even the asset URL keeps its scheme
  // and its percent escapes.
  EXPECT_EQ(relocate("/no/such.png").value(), "/no/such.png");
  EXPECT_EQ(relocate("asset://localhost/%2Fno%2Fsuch.png").value(), "asset://localhost/%2Fno%2Fsuch.png");
  write_text(tmp() / "doc.pdf", "pdf");
  write_text(tmp() / "noext", "x");
  EXPECT_EQ(relocate("file://" + tmp().string() + "/doc.pdf").value(), (tmp() / "doc.pdf").string());
  EXPECT_EQ(relocate((tmp() / "noext").string()).value(), (tmp() / "noext").string());
  write_text(user() / "mine.png", "x");
  // An image outside the source roots stays where it is, but its path is returned resolved.
  EXPECT_EQ(relocate((user() / "mine.png").string()).value(), fs::canonical(user() / "mine.png").string());
  EXPECT_TRUE(fs::exists(tmp() / "doc.pdf"));
  EXPECT_TRUE(fs::exists(user() / "mine.png"));
}

TEST_F(Relocation, MovesFromTheTemporaryFolderAndReusesTwins) {
  // pictures does not exist yet, so the call has to create the target folder as well.
  write_text(tmp() / "page-photo.png", "one");
  auto moved = relocate((tmp() / "page-photo.png").string());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, (pictures() / "page-photo.png").string());
  EXPECT_FALSE(fs::exists(tmp() / "page-photo.png"));
  EXPECT_EQ(read_text(*moved), "one");

  // Same bytes under another name: the call returns the file already in pictures, removes the
  // source and adds nothing, so the folder still holds one entry.
  write_text(tmp() / "other-name.png", "one");
  EXPECT_EQ(relocate((tmp() / "other-name.png").string()).value(), *moved);
  EXPECT_FALSE(fs::exists(tmp() / "other-name.png"));
  EXPECT_EQ(std::distance(fs::directory_iterator(pictures()), fs::directory_iterator()), 1);
}

TEST_F(Relocation, CollisionNamesNeverReplaceAFile) {
  fs::create_directories(pictures());
  write_text(pictures() / "Photo.PNG", "existing");
  write_text(pictures() / "archive.tar.png", "existing 2");
  // The comma expression creates the folder and then yields "new". Arguments are evaluated before
  // write_text is entered, so the folder exists by the time the file is written.
  write_text(data() / "web_image_cache" / "Photo.PNG",
             (fs::create_directories(data() / "web_image_cache"), "new"));
  write_text(tmp() / "archive.tar.png", "new 2");
  auto a = relocate((data() / "web_image_cache" / "Photo.PNG").string());
  auto b = relocate((tmp() / "archive.tar.png").string());
  ASSERT_TRUE(a && b);
  // The added digits go before the last extension, whose case is kept: Photo.PNG becomes
  // Photo_<digits>.PNG, and archive.tar.png keeps "archive.tar" as its stem. The contents differ
  // from the existing files, so neither source can be answered with a twin.
  EXPECT_TRUE(std::regex_match(fs::path(*a).filename().string(), std::regex(R"(Photo_\d{13,}\.PNG)"))) << *a;
  EXPECT_TRUE(std::regex_match(fs::path(*b).filename().string(), std::regex(R"(archive\.tar_\d{13,}\.png)")))
      << *b;
  EXPECT_EQ(read_text(pictures() / "Photo.PNG"), "existing");
  EXPECT_EQ(read_text(pictures() / "archive.tar.png"), "existing 2");
  EXPECT_EQ(read_text(*a), "new");

  // Many sources of one name within a few milliseconds: each lands under a name of its own.
  for (int i = 0; i < 20; ++i) {
    // The content changes with each pass; equal bytes would be treated as twins and the files
    // would collapse into one.
    write_text(tmp() / "same.png", "content " + std::to_string(i));
    ASSERT_TRUE(relocate((tmp() / "same.png").string()));
  }
  int count = 0;
  for (const auto& e : fs::directory_iterator(pictures()))
    count += e.path().filename().string().starts_with("same") ? 1 : 0;
  // One file keeps the name same.png and the other nineteen get a suffix. A lower count would mean
  // that one had replaced another.
  EXPECT_EQ(count, 20);
}

TEST_F(Relocation, SourcesInsideTheTargetAndTheDefaultCacheStay) {
  fs::create_directories(pictures());
  write_text(pictures() / "in.png", "x");
  // The link lies in the user folder but leads into the target. The path must be resolved before
  // its place is judged, and the answer is the real path in pictures.
  fs::create_directory_symlink(pictures(), user() / "link-to-pictures");
  EXPECT_EQ(relocate((user() / "link-to-pictures" / "in.png").string()).value(),
            (pictures() / "in.png").string());
  fs::create_directories(data() / "web_image_cache");
  write_text(data() / "web_image_cache" / "c.jpg", "x");
  const std::string cached = fs::canonical(data() / "web_image_cache" / "c.jpg").string();
  // A blank folder name stands for web_image_cache, so this file is already at its destination.
  EXPECT_EQ(relocate(cached, "  ").value(), cached);
  EXPECT_TRUE(fs::exists(cached));
}

TEST_F(Relocation, UploadsThumbnailsAndNamedFilesAreLeftAlone) {
  fs::create_directories(data() / "uploads");
  fs::create_directories(data() / "web_image_cache" / "thumbs" / "512");
  write_text(data() / "uploads" / "1_shared.png", "shared by two items");
  write_text(data() / "web_image_cache" / "thumbs" / "512" / "t.jpg", "thumb");
  const std::string upload = fs::canonical(data() / "uploads" / "1_shared.png").string();
  // Asked twice, as if for two items sharing the upload: had the first call moved the file, the
  // second would no longer find it.
  for (int item = 0; item < 2; ++item) EXPECT_EQ(relocate(upload).value(), upload);
  EXPECT_EQ(read_text(upload), "shared by two items");
  // web_image_cache is a source root, as the collision test shows, yet its thumbs subfolder is
  // exempt.
  const std::string thumb = fs::canonical(data() / "web_image_cache" / "thumbs" / "512" / "t.jpg").string();
  EXPECT_EQ(relocate(thumb).value(), thumb);

  // A file a library item names is copied, and kept even when a twin exists.
  std::vector<std::string> asked;
  // Answers that the library still names the file, and records the paths it was asked about. Each
  // call replaces the earlier list.
  LibraryPathCheck named = [&](const std::vector<std::string>& paths) {
    asked = paths;
    return true;
  };
  write_text(tmp() / "kept.png", "kept");
  auto copied = relocate((tmp() / "kept.png").string(), "pictures", named);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_text(*copied), "kept");
  EXPECT_TRUE(fs::exists(tmp() / "kept.png"));
  // The list may hold several spellings of the path, so the test only looks for the resolved one
  // among them.
  EXPECT_NE(std::find(asked.begin(), asked.end(), fs::canonical(tmp() / "kept.png").string()), asked.end());
  write_text(tmp() / "twin.png", "kept");
  // The copy made above has the same bytes, so it is returned and no second copy is made. Without
  // the check, this source would have been deleted as a twin.
  EXPECT_EQ(relocate((tmp() / "twin.png").string(), "pictures", named).value(), *copied);
  EXPECT_TRUE(fs::exists(tmp() / "twin.png"));
}

TEST(RelocationCollisionName, StemAndExtension) {
  EXPECT_EQ(relocation_collision_name("Photo.PNG", "17"), "Photo_17.PNG");
  EXPECT_EQ(relocation_collision_name("archive.tar.png", "17"), "archive.tar_17.png");
  EXPECT_EQ(relocation_collision_name("README", "17"), "README_17");
  // A leading dot does not start an extension, so the whole name is the stem and the suffix goes
  // at the end.
  EXPECT_EQ(relocation_collision_name(".png", "17"), ".png_17");
  // FF and FE never occur in valid UTF-8, so the stem is replaced with web_image while the
  // readable extension stays.
  EXPECT_EQ(relocation_collision_name("\xFF\xFE.png", "17"), "web_image_17.png");
}

TEST(PathIsInside, WholeComponents) {
  EXPECT_TRUE(path_is_inside("/a/cache/x.png", "/a/cache"));
  // A folder counts as inside itself, and a trailing slash on the folder makes no difference.
  EXPECT_TRUE(path_is_inside("/a/cache", "/a/cache"));
  EXPECT_TRUE(path_is_inside("/a/cache/x.png", "/a/cache/"));
  // A plain text prefix test would accept this one, since "/a/cache-old" begins with "/a/cache";
  // the comparison has to stop at component borders.
  EXPECT_FALSE(path_is_inside("/a/cache-old/x.png", "/a/cache"));
  EXPECT_FALSE(path_is_inside("/a", "/a/cache"));
}

// Two library items share one temporary file: relocating it for the first keeps it for the second.
TEST(RelocateCommand, KeepsFilesTheLibraryStillNames) {
  TestApp app;
  TempDir tmp;
  ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  ASSERT_TRUE(open_library_database(app.data_dir()));
  // Stored in resolved form, so that the path in the library equals the one the relocation looks
  // up even if the temporary folder is reached through a symlink.
  const fs::path shared = fs::canonical(tmp.path()) / "shared.png";
  write_text(shared, "pixels");
  Json assets = Json::array();
  for (const char* id : {"a1", "a2"})
    assets.push_back({{"id", id}, {"type", "image"}, {"name", "s"}, {"path", shared.string()}});
  ASSERT_TRUE(app.call("upsert_assets", {{"assets", assets}}));
  auto reply = app.call("relocate_web_cache_file", {{"path", shared.string()}, {"dir", ""}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(fs::path(reply->get<std::string>()).parent_path(),
            fs::canonical(app.data_dir() / "web_image_cache"));
  EXPECT_EQ(read_text(shared), "pixels");

  // The counterpart: no library item names this file, so it is moved and the original disappears.
  write_text(tmp.path() / "loose.png", "loose");
  auto loose =
      app.call("relocate_web_cache_file", {{"path", (tmp.path() / "loose.png").string()}, {"dir", ""}});
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_FALSE(fs::exists(tmp.path() / "loose.png"));
  // Called without dir, the command is expected to fail rather than choose a folder itself.
  EXPECT_FALSE(app.call("relocate_web_cache_file", {{"path", "x"}}));
}

}  // namespace
}  // namespace quillory::media
