/*
 * Checks how a video becomes a 360-pixel-wide JPEG data URL, through the get_video_thumb command
 * or by calling the library function directly. The VideoThumbnail fixture runs a real ffmpeg on
 * clips that ffmpeg generates first, and skips its tests where none is found. The
 * VideoThumbnailCommand tests need no real ffmpeg: those that get as far as a run use shell
 * scripts in its place, so that arguments, exit codes, messages and delays are fixed in advance.
 * Tests that look at output files point TMPDIR at a folder of their own before the call, because
 * the output files are created there.
 */
#include "media/video_thumbnails.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vips/vips8>

#include "support/text.h"
#include "testing/test_app.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawn lets the child inherit
// the current environment.
extern char** environ;

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Returns the exit code, or -1 when the program could not be started or was ended by a signal.
int run(const fs::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  // The pointers lead into the strings of args, so args must not change between here and the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A small test-pattern clip made by ffmpeg itself.
void make_clip(const fs::path& ffmpeg, const fs::path& out, double seconds) {
  // testsrc gives a 4:3 picture, 320x240 at ten frames a second. Scaled to a width of 360, its
  // height is 360 * 240 / 320 = 270, the size the tests below expect.
  ASSERT_EQ(run(ffmpeg, {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         fmt::format("testsrc=duration={}:size=320x240:rate=10", seconds), "-c:v", "mpeg4",
                         "-pix_fmt", "yuv420p", out.string()}),
            0);
}

std::string decode_data_url(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
  gsize len = 0;
  // GLib allocates the decoded buffer, so it is copied into a string and then released with
  // g_free. The explicit length keeps zero bytes inside the JPEG.
  guchar* bytes = g_base64_decode(url.substr(kPrefix.size()).c_str(), &len);
  std::string out(reinterpret_cast<char*>(bytes), len);
  g_free(bytes);
  return out;
}

std::pair<int, int> jpeg_size(const std::string& bytes) {
  // libvips must be initialised before its first operation. A function-local static runs the
  // lambda once, on the first call, however many tests measure an image.
  static const bool init = [] {
    VIPS_INIT("media_tests");
    return true;
  }();
  (void)init;
  vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return {img.width(), img.height()};
}

// A stand-in for ffmpeg: a shell script run by absolute path like the real program.
fs::path fake_ffmpeg(const TempDir& dir, const std::string& body) {
  fs::path script = dir / "fake-ffmpeg";
  testing::write_text(script, "#!/bin/sh\n" + body + "\n");
  // The script is started as a program in its own right, so it needs the execute bit as well as
  // its #! line.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Lists the direct entries of tmp whose names begin with "thumb_", the prefix that the seek point
// test confirms for output files. An empty result means the call removed its output.
std::vector<fs::path> leftovers(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("thumb_")) out.push_back(e.path());
  return out;
}

class VideoThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = media::ffmpeg_program();
    // A skip in SetUp also keeps the test body from running, so the bodies can dereference ffmpeg_
    // without a check.
    if (!ffmpeg_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  std::optional<fs::path> ffmpeg_;
  TempDir dir_;
};

TEST_F(VideoThumbnail, GrabsA360PixelWideFrame) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path clip = dir_ / "clip.mp4";
  make_clip(*ffmpeg_, clip, 2);
  TestApp app;
  auto reply = app.call("get_video_thumb", {{"path", clip.string()}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(jpeg_size(decode_data_url(reply->get<std::string>())), (std::pair{360, 270}));
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST_F(VideoThumbnail, AShortClipFallsBackToAnEarlierSeekPoint) {
  fs::path clip = dir_ / "short.mp4";
  // Half a second is shorter than the first seek point at 1.000 s, so that attempt finds no frame;
  // 0.250 s still lies inside the clip.
  make_clip(*ffmpeg_, clip, 0.5);
  auto url = media::video_thumbnail_data_url(clip.string(), {.ffmpeg = ffmpeg_});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(jpeg_size(decode_data_url(*url)), (std::pair{360, 270}));
}

TEST_F(VideoThumbnail, FileUrlsAndRelativePathsReachFfmpegAsFiles) {
  fs::path clip = dir_ / "a b.mp4";
  make_clip(*ffmpeg_, clip, 2);
  // The file on disk has a space in its name, so the call succeeds only if %20 is decoded before
  // ffmpeg gets the path.
  std::string url = "file://" + (dir_ / "a%20b.mp4").string();
  auto reply = media::video_thumbnail_data_url(url, {.ffmpeg = ffmpeg_});
  ASSERT_TRUE(reply) << reply.error().text();

  // "name:" at the start of a relative path would read as an ffmpeg protocol.
  fs::copy_file(clip, dir_ / "concat:clip.mp4");
  // The working directory belongs to the whole process. It is put back before the assertion,
  // because a failing ASSERT returns at once and would leave later tests in this folder.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto relative = media::video_thumbnail_data_url("concat:clip.mp4", {.ffmpeg = ffmpeg_});
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(jpeg_size(decode_data_url(*relative)), (std::pair{360, 270}));
}

TEST_F(VideoThumbnail, AFileThatIsNoVideoFailsWithFfmpegsMessage) {
  fs::path fake = dir_ / "fake.mp4";
  testing::write_text(fake, "this is not a video");
  auto reply = media::video_thumbnail_data_url(fake.string(), {.ffmpeg = ffmpeg_});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("video thumbnail generation failed: ")) << reply.error().text();
  // ffmpeg's wording differs between builds, so the test only asks that some text follows the
  // prefix.
  EXPECT_GT(reply.error().text().size(), std::string("video thumbnail generation failed: ").size());
}

TEST(VideoThumbnailCommand, MissingVideosAndFoldersAreNotFound) {
  TempDir dir;
  TestApp app;
  // A folder exists but is no video file, so it gets the same error as a missing path.
  for (const fs::path& p : {dir / "missing.mp4", dir.path()}) {
    auto reply = app.call("get_video_thumb", {{"path", p.string()}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "video file not found: " + p.string());
  }
  auto reply = app.call("get_video_thumb", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error().text(),
      "invalid args `path` for command `get_video_thumb`: command get_video_thumb missing required key path");
}

TEST(VideoThumbnailCommand, WithoutFfmpegTheCallFailsAtOnce) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  testing::write_text(video, "x");
  // No program at all and a path that leads nowhere must read the same to the caller: both give
  // the system's text for error 2.
  for (auto ffmpeg : {std::optional<fs::path>(), std::optional<fs::path>(dir / "no-such-ffmpeg")}) {
    auto reply = media::video_thumbnail_data_url(video.string(), {.ffmpeg = ffmpeg});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "FFmpeg 调用失败: No such file or directory (os error 2)");
  }
}

TEST(VideoThumbnailCommand, TriesTheSeekPointsInOrderWithOneOutputFile) {
  TempDir dir, tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path video = dir / "v.mp4";
  testing::write_text(video, "x");
  fs::path log = dir / "args.log";
  // Each run appends its arguments as one line to the log, then fails without writing an output,
  // which makes the caller go on to the next seek point.
  fs::path ffmpeg = fake_ffmpeg(dir, "echo \"$@\" >> '" + log.string() + "'\necho 'first line' >&2\nexit 1");
  auto reply = media::video_thumbnail_data_url(video.string(), {.ffmpeg = ffmpeg});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "video thumbnail generation failed: first line");

  std::vector<std::string> lines = split(testing::read_text(log), '\n');
  // At least three, because the newline after the last entry can leave an empty piece at the end.
  ASSERT_GE(lines.size(), 3u);
  // The output path is the last argument, so it is whatever follows the last space. It is read
  // from the first run and then expected in all three lines, which shows that the attempts share
  // one file.
  std::string out = lines[0].substr(lines[0].rfind(' ') + 1);
  EXPECT_TRUE(out.starts_with((tmp / "thumb_").string()) && out.ends_with(".jpg")) << out;
  const char* seeks[] = {"00:00:01.000", "00:00:00.250", "00:00:00.000"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i],
              fmt::format("-y -hide_banner -loglevel error -ss {} -i {} -frames:v 1 -vf scale=360:-2 "
                          "-q:v 6 {}",
                          seeks[i], video.string(), out));
  }
}

TEST(VideoThumbnailCommand, AnOutputLeftByAFailedRunIsUsed) {
  TempDir dir, tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path video = dir / "v.mp4";
  testing::write_text(video, "x");
  // The empty loop walks through the arguments and leaves the last one, the output path, in $last.
  // The script then writes there and still reports failure.
  fs::path ffmpeg = fake_ffmpeg(dir, "for last; do :; done\nprintf 'JPEGDATA' > \"$last\"\nexit 1");
  auto reply = media::video_thumbnail_data_url(video.string(), {.ffmpeg = ffmpeg});
  ASSERT_TRUE(reply) << reply.error().text();
  // The eight bytes of JPEGDATA encode to twelve characters, the last one padding. They are no
  // real image, so the output is passed on without being decoded.
  EXPECT_EQ(*reply, "data:image/jpeg;base64,SlBFR0RBVEE=");
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST(VideoThumbnailCommand, MessagesFallBackToStandardOutput) {
  TempDir dir;
  fs::path video = dir / "v.mp4";
  testing::write_text(video, "x");
  // The first case exits with 0 but writes no file, which is still a failure; its message comes
  // from standard output, trimmed. The second prints nothing, so the error has no colon or detail.
  // In the third, the byte \377 is not valid UTF-8 and becomes the replacement character EF BF BD.
  // That literal is split before "bad" because b, a and d would otherwise be read as more hex
  // digits.
  struct Case {
    std::string body, error;
  } cases[] = {{"echo '  only stdout  '\nexit 0", "video thumbnail generation failed: only stdout"},
               {"exit 2", "video thumbnail generation failed"},
               {"printf '\\377bad\\n' >&2\nexit 2",
                "video thumbnail generation failed: \xEF\xBF\xBD"
                "bad"}};
  for (const auto& c : cases) {
    auto reply = media::video_thumbnail_data_url(video.string(), {.ffmpeg = fake_ffmpeg(dir, c.body)});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.error);
  }
}

TEST(VideoThumbnailCommand, AHungRunIsKilled) {
  TempDir dir, tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path video = dir / "v.mp4";
  testing::write_text(video, "x");
  // Leaves a partial output, then hangs with a child of its own.
  fs::path ffmpeg = fake_ffmpeg(dir, "for last; do :; done\nprintf 'partial' > \"$last\"\nsleep 30\n");
  auto reply = media::video_thumbnail_data_url(
      video.string(), {.ffmpeg = ffmpeg, .attempt_timeout = std::chrono::milliseconds(150)});
  // After a timeout the file's content is not accepted, unlike the output of a run that failed by
  // itself, and it must be deleted too.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "video thumbnail generation failed: ffmpeg did not finish within 150 ms");
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

TEST(VideoThumbnailCommand, ConcurrentCallsNeverShareAnOutputFile) {
  TempDir dir, tmp;
  // In the argument order checked above, the script's $8 is the path after -i: -y is $1, -ss is
  // $5, the seek point $6 and -i $7.
  ScopedEnv env("TMPDIR", tmp.path().string());
  // Writes its input path into the output and lingers, so calls sharing a file would read another's.
  fs::path ffmpeg =
      fake_ffmpeg(dir, "in=\"$8\"\nfor last; do :; done\nprintf '%s' \"$in\" > \"$last\"\nsleep 0.3");
  std::vector<fs::path> videos;
  for (int i = 0; i < 16; ++i) {
    videos.push_back(dir / fmt::format("v{}.mp4", i));
    testing::write_text(videos.back(), "x");
  }
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<Result<std::string>> replies(videos.size());
  std::vector<std::thread> threads;
  // The count must equal the number of threads. Each one waits until the last has arrived, so the
  // calls begin together; with fewer threads they would wait forever.
  std::latch start(static_cast<std::ptrdiff_t>(videos.size()));
  for (size_t i = 0; i < videos.size(); ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = media::video_thumbnail_data_url(videos[i].string(), {.ffmpeg = ffmpeg});
    });
  // Joining comes before the replies are read, and before the latch and vectors that the threads
  // hold by reference go away.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < videos.size(); ++i) {
    ASSERT_TRUE(replies[i]) << replies[i].error().text();
    EXPECT_EQ(decode_data_url(*replies[i]), videos[i].string());
  }
}

}  // namespace
}  // namespace quillory
