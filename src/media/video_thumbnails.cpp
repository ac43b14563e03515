#include "media/video_thumbnails.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

extern char** environ;

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> kSeekPoints = {"00:00:01.000", "00:00:00.250", "00:00:00.000"};

struct ChildRun {
  int spawn_error = 0;  // non-zero: the program could not be started
  bool timed_out = false;
  bool exited_ok = false;  // exited with status 0
  std::string out;
  std::string err;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs `program` (absolute) with `args`, standard input from /dev/null, and collects its output.
// Past `timeout` its process group is killed.
ChildRun run_child(const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ChildRun run;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.spawn_error = errno;
    close_fd(out_pipe[0]), close_fd(out_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
    return run;
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a kill reaches anything it started
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    run.spawn_error = rc;
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfds[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    int ready = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (int k = 0; k < n && ready > 0; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        close_fd(fds[i]);
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);

  // Both streams closed; the process may still linger until the deadline.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, run.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
      } else {
        ::usleep(2000);
      }
    }
  }
  run.exited_ok = !run.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Output names are chosen per call from the clock; calls in the same millisecond take the next
// free number so that no two calls of this process share a file.
class TempOutput {
 public:
  explicit TempOutput(const fs::path& folder) {
    std::lock_guard lock(mutex());
    int64_t stamp = now_millis();
    while (!in_use().insert(stamp).second) ++stamp;
    stamp_ = stamp;
    path_ = folder / fmt::format("thumb_{}.jpg", stamp);
  }
  ~TempOutput() {
    std::lock_guard lock(mutex());
    in_use().erase(stamp_);
  }
  const fs::path& path() const { return path_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<int64_t>& in_use() {
    static std::set<int64_t> s;
    return s;
  }
  int64_t stamp_ = 0;
  fs::path path_;
};

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// ffmpeg reads a leading "name:" as a protocol; an absolute path always names a file.
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

}  // namespace

std::optional<fs::path> ffmpeg_program() {
  static const std::optional<fs::path> found = []() -> std::optional<fs::path> {
    const char* env = std::getenv("PATH");
    std::string search = env ? env : "/usr/bin:/bin";
    for (const std::string& dir : split(search, ':')) {
      // Relative entries would run whatever the working folder holds.
      if (dir.empty() || dir[0] != '/') continue;
      fs::path candidate = fs::path(dir) / "ffmpeg";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    return std::nullopt;
  }();
  return found;
}

Result<std::string> video_thumbnail_data_url(std::string_view path, const VideoThumbOptions& options) {
  fs::path video = local_path_from_url(path).value_or(std::string(path));
  struct stat st {};
  if (video.empty() || ::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("video file not found: " + sanitize_utf8(video.string()));
  video = absolute_path(video);

  TempOutput output(absolute_path(temp_dir()));
  const fs::path& out = output.path();
  std::string message;
  if (!options.ffmpeg) return fail("FFmpeg 调用失败: " + os_error_text(ENOENT));
  for (const char* seek : kSeekPoints) {
    ::unlink(out.c_str());
    ChildRun run = run_child(*options.ffmpeg,
                             {"-y", "-hide_banner", "-loglevel", "error", "-ss", seek, "-i", video.string(),
                              "-frames:v", "1", "-vf", "scale=360:-2", "-q:v", "6", out.string()},
                             options.attempt_timeout);
    if (run.spawn_error) return fail("FFmpeg 调用失败: " + os_error_text(run.spawn_error));
    if (run.timed_out) {
      ::unlink(out.c_str());  // whatever a killed run left may be partial
      message = fmt::format("ffmpeg did not finish within {} ms", options.attempt_timeout.count());
      continue;
    }
    if (run.exited_ok && file_exists(out)) break;
    message = std::string(trim(sanitize_utf8(run.err)));
    if (message.empty()) message = std::string(trim(sanitize_utf8(run.out)));
  }

  if (!file_exists(out)) {
    if (message.empty()) return fail("video thumbnail generation failed");
    return fail("video thumbnail generation failed: " + message);
  }
  auto bytes = read_file(out);
  ::unlink(out.c_str());
  if (!bytes) return fail(std::move(bytes).error());
  return "data:image/jpeg;base64," + encode_base64(*bytes);
}

}  // namespace quillory::media
