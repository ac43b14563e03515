// The uploads saver, file reuse, digests, fingerprints, the cache lock and the redirect rule.
#include "media/media_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testing/test_support.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::read_text;
using quillory::testing::TempDir;
using quillory::testing::write_text;

// "ABC" and "Hello" as data URLs.
constexpr const char* kAbc = "data:text/plain;base64,QUJD";
constexpr const char* kHello = "data:image/png;base64,SGVsbG8=";

size_t file_count(const fs::path& folder) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

void set_mtime(const fs::path& path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SaveDataUrlUpload, ReusesAFileWithTheSameBytesAndExtension) {
  TempDir dir;
  auto first = save_data_url_upload(dir.path(), "a.png", kHello);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(read_text(*first), "Hello");
  auto again = save_data_url_upload(dir.path(), "other.png", kHello);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto upper = save_data_url_upload(dir.path(), "x.PNG", kHello);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *first);
  EXPECT_EQ(file_count(dir / "uploads"), 1u);

  auto jpg = save_data_url_upload(dir.path(), "a.jpg", kHello);
  ASSERT_TRUE(jpg);
  EXPECT_NE(*jpg, *first);
  EXPECT_EQ(file_count(dir / "uploads"), 2u);
}

TEST(SaveDataUrlUpload, NamesFilesByTimeAndSanitisedName) {
  TempDir dir;
  auto nested = save_data_url_upload(dir.path(), "a/b.png", kAbc);
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_TRUE(std::regex_match(fs::path(*nested).filename().string(), std::regex("[0-9]+_a_b\\.png")))
      << *nested;
  EXPECT_EQ(fs::path(*nested).parent_path(), dir / "uploads");

  auto unnamed = save_data_url_upload(dir.path(), "", kHello);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(std::regex_match(fs::path(*unnamed).filename().string(), std::regex("[0-9]+_dropped_file")))
      << *unnamed;
}

TEST(SaveDataUrlUpload, RefusesBadInputBeforeTouchingFiles) {
  TempDir dir;
  auto no_comma = save_data_url_upload(dir.path(), "a.png", "data:image/png;base64");
  ASSERT_FALSE(no_comma);
  EXPECT_EQ(no_comma.error().text(), "invalid data url");
  auto bad = save_data_url_upload(dir.path(), "a.png", "data:text/plain,hello");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid input length: 5");
  EXPECT_FALSE(fs::exists(dir / "uploads"));
}

TEST(FindFileWithBytes, MatchesExtensionIgnoringDotAndCase) {
  TempDir dir;
  write_text(dir / "one.png", "pixels");
  write_text(dir / "plain", "pixels");
  write_text(dir / "other.png", "pixelz");

  auto png = find_file_with_bytes("pixels", " .PNG", dir.path());
  ASSERT_TRUE(png);
  ASSERT_TRUE(*png);
  EXPECT_EQ(**png, fs::canonical(dir / "one.png"));

  auto bare = find_file_with_bytes("pixels", "", dir.path());
  ASSERT_TRUE(bare);
  ASSERT_TRUE(*bare);
  EXPECT_EQ((*bare)->filename(), "plain");

  auto none = find_file_with_bytes("nothing", "png", dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  EXPECT_FALSE(find_file_with_bytes("pixels", "png", dir / "missing"));
}

TEST(FindDuplicateFile, NeverReturnsTheSourceUnderAnyPath) {
  TempDir dir;
  fs::create_directories(dir / "cache");
  write_text(dir / "cache/source.jpg", "same bytes");
  fs::create_symlink(dir / "cache/source.jpg", dir / "cache/link.jpg");

  auto only_self = find_duplicate_file(dir / "cache/source.jpg", dir / "cache");
  ASSERT_TRUE(only_self);
  EXPECT_FALSE(*only_self);

  write_text(dir / "cache/copy.jpg", "same bytes");
  write_text(dir / "cache/size.jpg", "other length");
  auto copy = find_duplicate_file(dir / "cache/source.jpg", dir / "cache");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(*copy);
  EXPECT_EQ(**copy, fs::canonical(dir / "cache/copy.jpg"));

  auto excluded = find_duplicate_file(dir / "cache/source.jpg", dir / "cache", dir / "cache/copy.jpg");
  ASSERT_TRUE(excluded);
  EXPECT_FALSE(*excluded);

  EXPECT_FALSE(find_duplicate_file(dir / "missing.jpg", dir / "cache"));
}

// Look-ups in one folder, one after another, as an import makes them: each answer follows what
// happened to the folder since the one before.
TEST(FindDuplicateFile, RepeatedLookUpsFollowTheFolder) {
  TempDir dir;
  fs::create_directories(dir / "cache");
  write_text(dir / "a.jpg", "same bytes");
  write_text(dir / "b.jpg", "else bytes");  // the same length, other content
  const fs::path a = dir / "a.jpg", b = dir / "b.jpg";
  auto twin_of = [&](const fs::path& source) -> std::optional<fs::path> {
    auto found = find_duplicate_file(source, dir / "cache");
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(twin_of(a)) << round;
    EXPECT_FALSE(find_file_with_bytes("same bytes", "jpg", dir / "cache").value()) << round;
  }
  // A copy appears: found by both look-ups, again and again.
  write_text(dir / "cache/copy.jpg", "same bytes");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(twin_of(a), fs::canonical(dir / "cache/copy.jpg")) << round;
    EXPECT_FALSE(twin_of(b)) << round;  // same size, different content
    EXPECT_EQ(find_file_with_bytes("same bytes", ".JPG", dir / "cache").value(),
              fs::canonical(dir / "cache/copy.jpg"))
        << round;
  }
  // The file is rewritten in place with other bytes of the same length and the same time.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "cache/copy.jpg").c_str(), &before), 0);
  write_text(dir / "cache/copy.jpg", "else bytes");
  struct timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "cache/copy.jpg").c_str(), times, 0), 0);
  EXPECT_FALSE(twin_of(a));
  EXPECT_EQ(twin_of(b), fs::canonical(dir / "cache/copy.jpg"));
  // Removed from the folder: no longer a duplicate.
  fs::remove(dir / "cache/copy.jpg");
  EXPECT_FALSE(twin_of(b));
  // Moved in under another name, and the folder itself made again.
  write_text(dir / "moved.jpg", "same bytes");
  fs::rename(dir / "moved.jpg", dir / "cache/moved.jpg");
  EXPECT_EQ(twin_of(a), fs::canonical(dir / "cache/moved.jpg"));
  fs::remove_all(dir / "cache");
  fs::create_directories(dir / "cache");
  EXPECT_FALSE(twin_of(a));
  write_text(dir / "cache/again.jpg", "same bytes");
  EXPECT_EQ(twin_of(a), fs::canonical(dir / "cache/again.jpg"));
  // A link in the folder whose target changes outside it.
  write_text(dir / "target.jpg", "short");
  fs::create_symlink(dir / "target.jpg", dir / "cache/link.jpg");
  EXPECT_FALSE(twin_of(b));
  write_text(dir / "target.jpg", "else bytes");
  EXPECT_EQ(twin_of(b), fs::canonical(dir / "target.jpg"));
}

TEST(FileSha256, UpperCaseDigestAndReadError) {
  TempDir dir;
  write_text(dir / "empty", "");
  auto empty = file_sha256(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  auto missing = file_sha256(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("读取文件失败: ")) << missing.error().text();
}

TEST(FastFileFingerprint, KeysBySizeTimeHeadAndTail) {
  TempDir dir;
  std::string head(65536, 'h'), middle(200000, 'm'), tail(65536, 't');
  write_text(dir / "a.bin", head + middle + tail);
  std::string other_middle = middle;
  other_middle[100] = 'X';
  write_text(dir / "b.bin", head + other_middle + tail);
  set_mtime(dir / "a.bin", 1'700'000'000);
  set_mtime(dir / "b.bin", 1'700'000'000);

  auto a = fast_file_fingerprint((dir / "a.bin").string());
  auto b = fast_file_fingerprint("file://" + (dir / "b.bin").string());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->fingerprint.size(), 64u);
  EXPECT_EQ(a->size, head.size() + middle.size() + tail.size());
  EXPECT_EQ(a->modified_at, 1'700'000'000'000u);
  EXPECT_EQ(b->path, fs::canonical(dir / "b.bin").string());

  set_mtime(dir / "b.bin", 1'700'000'001);
  auto touched = fast_file_fingerprint((dir / "b.bin").string());
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->fingerprint, a->fingerprint);

  for (const fs::path& bad : {dir.path(), dir / "missing"}) {
    auto refused = fast_file_fingerprint(bad.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "not a local file");
  }
}

TEST(MediaDownloadRedirectPolicy, FiveHttpsRedirectsAtMost) {
  std::vector<std::string> visited = {"http://a/1"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(media_download_redirect_policy("https://a/next", visited)) << i;
    visited.push_back("https://a/next");
  }
  auto sixth = media_download_redirect_policy("https://a/next", visited);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text(), "media download exceeded the redirect limit");
  auto limit_first = media_download_redirect_policy("http://a/next", visited);
  ASSERT_FALSE(limit_first);
  EXPECT_EQ(limit_first.error().text(), "media download exceeded the redirect limit");

  auto plain = media_download_redirect_policy("http://a/next", {"https://a/1"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "media download redirects must use HTTPS");
  EXPECT_TRUE(media_download_redirect_policy("HTTPS://a/next", {"https://a/1"}));
}

TEST(LocalMediaCacheLockDeathTest, AHolderLeavingByAnExceptionBreaksTheLock) {
  // In a child process, so the broken lock does not reach the other tests.
  EXPECT_EXIT(
      {
        {
          auto guard = lock_local_media_cache();
          if (!guard) std::_Exit(2);
        }
        try {
          auto guard = lock_local_media_cache();
          auto held = std::move(*guard);
          throw std::runtime_error("fault while writing");
        } catch (const std::exception&) {
        }
        auto after = lock_local_media_cache();
        TempDir dir;
        auto saved = save_data_url_upload(dir.path(), "a.png", kHello);
        bool broken = !after && after.error().text() == kMediaCacheLockPoisoned && !saved &&
                      saved.error().text() == kMediaCacheLockPoisoned;
        std::_Exit(broken ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillory::media
