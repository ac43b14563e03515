// Local files copied into the web image cache folder: reuse, numbered names, explicit folders.
#include "intake/local_file_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/web_image_cache_dir.h"
#include "testing/test_app.h"

namespace quillory::intake {
namespace {
namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// Gives each test its own data folder and a separate source folder, side by side under one
// temporary root, so a file under src() does not start out inside the cache.
class LocalFileCache : public ::testing::Test {
 protected:
  LocalFileCache() {
    fs::create_directories(data());
    fs::create_directories(src());
  }
  fs::path data() const { return root_.path() / "data"; }
  fs::path src() const { return root_.path() / "from"; }
  // Results are compared as strings, so the expected path must be canonical too; otherwise a
  // symlink in the temporary root would make equal places look different. Only data() is resolved,
  // because fs::canonical throws on a path that does not exist and the cache folder may not have
  // been made yet.
  fs::path cache() const { return fs::canonical(data()) / kDefaultWebImageCacheFolder; }
  TempDir root_;
};

TEST_F(LocalFileCache, MissingFilesComeBackUnchangedWithoutAFolder) {
  EXPECT_EQ(cache_local_file_to_dir(data(), "/no/such file.png", std::nullopt).value(), "/no/such file.png");
  // src() exists but is a folder, not a file to copy, so it too comes back as given.
  EXPECT_EQ(cache_local_file_to_dir(data(), src().string(), std::nullopt).value(), src().string());
  EXPECT_FALSE(fs::exists(data() / kDefaultWebImageCacheFolder));
}

TEST_F(LocalFileCache, CopiesOnceAndNumbersTakenNames) {
  write_text(src() / "a b.png", "one");
  // The URL's %20 must be decoded to find "a b.png" on disk.
  auto first = cache_local_file_to_dir(data(), "file://" + src().string() + "/a%20b.png", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (cache() / "a b.png").string());
  EXPECT_TRUE(fs::exists(src() / "a b.png"));  // a copy, not a move
  // The name is taken by now, yet the same source gets the first copy back and not "a b_2.png".
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "a b.png").string(), std::nullopt).value(), *first);
  // Already inside the folder: its own canonical path.
  EXPECT_EQ(cache_local_file_to_dir(data(), *first, std::nullopt).value(), *first);

  fs::create_directories(src() / "x");
  fs::create_directories(src() / "y");
  // The two photos differ in content, so handing out the first copy for the second would show when
  // they are read back.
  write_text(src() / "x" / "photo.png", "x");
  write_text(src() / "y" / "photo.png", "y");
  write_text(src() / "README", "r1");
  write_text(src() / "x" / "README", "r2");
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "x" / "photo.png").string(), std::nullopt).value(),
            (cache() / "photo.png").string());
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "y" / "photo.png").string(), std::nullopt).value(),
            (cache() / "photo_2.png").string());
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "README").string(), std::nullopt).value(),
            (cache() / "README").string());
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "x" / "README").string(), std::nullopt).value(),
            (cache() / "README_2").string());
  EXPECT_EQ(read_text(cache() / "photo.png"), "x");
  EXPECT_EQ(read_text(cache() / "photo_2.png"), "y");
  // Only the cached files: no temporary siblings left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 5);
}

// The setting file in the data folder names "configured". The first call overrides it with
// "chosen"; the second shows that the override was not kept.
TEST_F(LocalFileCache, AnExplicitFolderIsForThisCallOnly) {
  write_text(data() / kWebImageCacheDirFileName, "configured");
  write_text(src() / "a.mp3", "audio");
  write_text(src() / "b.mp3", "audio 2");
  auto explicit_dir = cache_local_file_to_dir(data(), (src() / "a.mp3").string(), std::string("chosen"));
  ASSERT_TRUE(explicit_dir) << explicit_dir.error().text();
  EXPECT_EQ(*explicit_dir, (fs::canonical(data()) / "chosen" / "a.mp3").string());
  // A folder name of only spaces counts as none given, so the setting applies.
  EXPECT_EQ(cache_local_file_to_dir(data(), (src() / "b.mp3").string(), std::string("  ")).value(),
            (fs::canonical(data()) / "configured" / "b.mp3").string());
}

// The number goes before the last dot, and a leading dot alone starts no extension. A stem that is
// not valid UTF-8 is replaced by "local_file", while its extension stays.
TEST(NumberedCacheName, StemAndExtension) {
  EXPECT_EQ(numbered_cache_name("photo.png", 2), "photo_2.png");
  EXPECT_EQ(numbered_cache_name("a.tar.gz", 3), "a.tar_3.gz");
  EXPECT_EQ(numbered_cache_name("README", 2), "README_2");
  EXPECT_EQ(numbered_cache_name(".hidden", 2), ".hidden_2");
  EXPECT_EQ(numbered_cache_name("\xFF.png", 2), "local_file_2.png");
}

TEST(CacheLocalFileCommand, ThroughTheDispatcher) {
  TestApp app;
  write_text(app.home() / "z.png", "z");
  auto reply =
      app.call("cache_local_file_to_dir", {{"path", (app.home() / "z.png").string()}, {"dir", nullptr}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(fs::path(reply->get<std::string>()).parent_path(),
            fs::canonical(app.data_dir() / "web_image_cache"));
  // A missing path is no error by itself, as the first test shows; it is the number given as "dir"
  // that must be refused.
  EXPECT_FALSE(app.call("cache_local_file_to_dir", {{"path", "x"}, {"dir", 3}}));
}

}  // namespace
}  // namespace quillory::intake
