#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

extern char** environ;

namespace quillory {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a new descriptor above the standard streams, so that setting up a child's 0-2 never
// overwrites it (a process started with a closed standard stream hands out 0-2 again).
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A close-on-exec pipe whose ends are both above 2; false with errno set.
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = lift(fds[0]);
  fds[1] = lift(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    int err = errno;
    close_fd(fds[0]);
    close_fd(fds[1]);
    errno = err;
    return false;
  }
  return true;
}

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

Clock::time_point deadline_after(const std::optional<milliseconds>& timeout) {
  return timeout ? Clock::now() + *timeout : kNoDeadline;
}

int64_t left_ms(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
}

// Everything the child needs, made before the fork: between fork and exec the child of a
// threaded process may only make async-signal-safe calls.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  char* const* env = environ;
  int stdio[3] = {-1, -1, -1};  // -1: keep ours
  bool new_group = false;
  int death_signal = 0;
  pid_t parent = 0;
  int error_fd = -1;
  int max_fd = 1024;

  // The pointer arrays, made where the plan will stay (a moved short string moves its bytes).
  void bind() {
    argv.clear();
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (env != environ) {
      envp.clear();
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
};

// The plan for `spec`, or the errno of a program that cannot be found.
int make_plan(const ChildSpec& spec, ExecPlan& plan) {
  if (spec.argv.empty() || spec.argv[0].empty()) return EINVAL;
  const std::string& program = spec.argv[0];
  if (program.find('/') != std::string::npos) {
    plan.path = program;
  } else {
    auto found = find_on_path(program);
    if (!found) return ENOENT;
    plan.path = found->string();
  }
  plan.argv_text = spec.argv;
  if (spec.environment) {
    plan.env_text = *spec.environment;
    plan.env = nullptr;  // bind() points it at env_text
  }
  plan.parent = ::getpid();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.max_fd = static_cast<int>(std::clamp<long>(open_max, 1024, 1 << 20));
  return 0;
}

// Closes every descriptor from `lowest` up, except `keep`. Async-signal-safe.
void close_from(int lowest, int keep, int max_fd) {
  auto close_span = [max_fd](int first, int last) {
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
  };
  if (keep >= lowest) {
    close_span(lowest, keep - 1);
    close_span(keep + 1, ~0U >> 1);
  } else {
    close_span(lowest, ~0U >> 1);
  }
}

void write_errno(int fd, int err) {
  if (fd >= 0) (void)!::write(fd, &err, sizeof err);
}

// The child's side: from the fork to the exec. Async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& p) {
  if (p.death_signal) {
    ::prctl(PR_SET_PDEATHSIG, p.death_signal);
    if (::getppid() != p.parent) ::_exit(127);  // the parent is already gone
  }
  if (p.new_group) ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (p.stdio[i] >= 0 && ::dup2(p.stdio[i], i) < 0) {
      write_errno(p.error_fd, errno);
      ::_exit(127);
    }
  }
  close_from(3, p.error_fd, p.max_fd);
  ::execve(p.path.c_str(), p.argv.data(), p.env);
  write_errno(p.error_fd, errno);
  ::_exit(127);
}

// The errno a child wrote before its exec failed; 0 once the pipe closed on a successful exec.
int read_errno(int fd) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(fd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Starts the plan as a direct child: its pid, or -errno.
pid_t launch(ExecPlan& plan) {
  int ep[2];
  if (!make_pipe(ep)) return -errno;
  plan.error_fd = ep[1];
  plan.bind();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_err = errno;
  close_fd(ep[1]);
  if (pid < 0) {
    close_fd(ep[0]);
    return -fork_err;
  }
  int err = read_errno(ep[0]);
  close_fd(ep[0]);
  if (err) {
    reap(pid);
    return -err;
  }
  return pid;
}

void decode_status(int status, std::optional<int>& code, std::optional<int>& signal) {
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal = WTERMSIG(status);
}

int open_null() {
  return lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

// Reads the capture pipes (and, when given, the pipe that brings the wait status) until they end
// or the deadline passes. False on the deadline.
bool drain(int fds[2], std::string* sinks[2], int& status_fd, std::optional<int>& status,
           Clock::time_point deadline) {
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0 || status_fd >= 0) {
    int wait = -1;
    if (deadline != kNoDeadline) {
      const int64_t left = left_ms(deadline);
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<int64_t>(left, 500));
    }
    pollfd pfds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfds[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (status_fd >= 0) {
      pfds[n] = {status_fd, POLLIN, 0};
      which[n++] = 2;
    }
    int ready = ::poll(pfds, n, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    for (nfds_t k = 0; k < n; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      if (i == 2) {
        int raw = 0;
        ssize_t got = ::read(status_fd, &raw, sizeof raw);
        if (got < 0 && errno == EINTR) continue;
        if (got == static_cast<ssize_t>(sizeof raw)) status = raw;
        close_fd(status_fd);
        continue;
      }
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        close_fd(fds[i]);
    }
  }
  return true;
}

// Waits for `pid` until the deadline; false when it passed first.
bool wait_until(pid_t pid, int& status, Clock::time_point deadline) {
  if (deadline == kNoDeadline) {
    reap(pid, &status);
    return true;
  }
  auto pause = milliseconds(1);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return true;  // not ours to wait for any more
    if (left_ms(deadline) <= 0) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {out, err}) close_fd(p[0]), close_fd(p[1]);
  }
};

// The run whose late child is left running: an intermediate process starts the program, waits for
// it and writes its wait status back; past the deadline the intermediate is killed and the
// program, orphaned, becomes init's.
ChildRun run_leaving(ExecPlan& plan, const RunOptions& options, Pipes& pipes) {
  ChildRun run;
  int ep[2], sp[2];
  if (!make_pipe(ep)) {
    run.spawn_error = errno;
    return run;
  }
  if (!make_pipe(sp)) {
    run.spawn_error = errno;
    close_fd(ep[0]), close_fd(ep[1]);
    return run;
  }
  plan.error_fd = ep[1];
  plan.new_group = true;
  plan.bind();
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) {
      write_errno(ep[1], errno);
      ::_exit(0);
    }
    close_from(3, sp[1], plan.max_fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)!::write(sp[1], &status, sizeof status);
    ::_exit(0);
  }
  int fork_err = errno;
  close_fd(ep[1]);
  close_fd(sp[1]);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  if (middle < 0) {
    close_fd(ep[0]), close_fd(sp[0]);
    run.spawn_error = fork_err;
    return run;
  }
  const Clock::time_point deadline = deadline_after(options.timeout);
  run.spawn_error = read_errno(ep[0]);
  close_fd(ep[0]);
  if (run.spawn_error) {
    close_fd(sp[0]);
    reap(middle);
    return run;
  }
  int fds[2] = {pipes.out[0], pipes.err[0]};
  pipes.out[0] = pipes.err[0] = -1;
  std::string* sinks[2] = {&run.out, &run.err};
  std::optional<int> status;
  const bool in_time = drain(fds, sinks, sp[0], status, deadline);
  close_fd(fds[0]), close_fd(fds[1]), close_fd(sp[0]);
  if (!in_time || !status) {
    run.timed_out = !in_time;
    ::kill(middle, SIGKILL);
  }
  reap(middle);
  if (status) decode_status(*status, run.exit_code, run.term_signal);
  return run;
}

}  // namespace

ChildRun run_child(const ChildSpec& spec, const RunOptions& options) {
  ChildRun run;
  ExecPlan plan;
  if (int err = make_plan(spec, plan)) {
    run.spawn_error = err;
    return run;
  }
  Pipes pipes;
  const bool capture = options.output == ChildStdio::Capture;
  if (capture && (!make_pipe(pipes.out) || !make_pipe(pipes.err))) {
    run.spawn_error = errno;
    return run;
  }
  int null_fd = open_null();
  if (null_fd < 0) {
    run.spawn_error = errno;
    return run;
  }
  plan.stdio[0] = null_fd;
  if (capture) {
    plan.stdio[1] = pipes.out[1];
    plan.stdio[2] = pipes.err[1];
  } else if (options.output == ChildStdio::Null) {
    plan.stdio[1] = plan.stdio[2] = null_fd;
  }
  if (options.leave_running) {
    run = run_leaving(plan, options, pipes);
    ::close(null_fd);
    return run;
  }

  plan.new_group = true;  // a kill reaches what it started
  if (options.die_with_caller) plan.death_signal = SIGKILL;
  pid_t pid = launch(plan);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  ::close(null_fd);
  if (pid < 0) {
    run.spawn_error = -pid;
    return run;
  }
  if (options.on_started) options.on_started(pid);
  const Clock::time_point deadline = deadline_after(options.timeout);
  int fds[2] = {pipes.out[0], pipes.err[0]};
  pipes.out[0] = pipes.err[0] = -1;
  std::string* sinks[2] = {&run.out, &run.err};
  int no_status = -1;
  std::optional<int> unused;
  bool in_time = drain(fds, sinks, no_status, unused, deadline);
  close_fd(fds[0]), close_fd(fds[1]);
  int status = 0;
  if (in_time) in_time = wait_until(pid, status, deadline);
  if (!in_time) {
    run.timed_out = true;
    ::kill(-pid, SIGKILL);
    reap(pid);
    return run;
  }
  decode_status(status, run.exit_code, run.term_signal);
  return run;
}

ChildRun run_child(const std::vector<std::string>& argv, bool capture, std::chrono::milliseconds timeout,
                   bool kill_late) {
  RunOptions options;
  options.output = capture ? ChildStdio::Capture : ChildStdio::Null;
  options.timeout = timeout;
  options.leave_running = !kill_late;
  return run_child(ChildSpec{argv, std::nullopt}, options);
}

int start_detached(const ChildSpec& spec, ChildStdio stdio) {
  ExecPlan plan;
  if (int err = make_plan(spec, plan)) return err;
  int null_fd = -1;
  if (stdio != ChildStdio::Inherit) {
    null_fd = open_null();
    if (null_fd < 0) return errno;
    plan.stdio[0] = plan.stdio[1] = plan.stdio[2] = null_fd;
  }
  int ep[2];
  if (!make_pipe(ep)) {
    int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return err;
  }
  plan.error_fd = ep[1];
  plan.bind();
  // Two forks: the first child leads a new session and exits at once; its child, the program,
  // is orphaned to init before it runs.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) write_errno(ep[1], errno);
    ::_exit(0);
  }
  int fork_err = errno;
  close_fd(ep[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (middle < 0) {
    close_fd(ep[0]);
    return fork_err;
  }
  reap(middle);
  int err = read_errno(ep[0]);
  close_fd(ep[0]);
  return err;
}

// ---- streaming ----

namespace {

// Cuts a stream into lines, holding at most `max` bytes of an unfinished one.
class LineSplitter {
 public:
  LineSplitter(ChildStream stream, size_t max, const std::function<void(ChildLine)>& sink)
      : stream_(stream), max_(max), sink_(sink) {}

  void feed(const char* data, size_t size) {
    while (size > 0) {
      const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
      const size_t piece = end ? static_cast<size_t>(end - data) : size;
      take(data, piece);
      if (!end) return;
      emit();
      data += piece + 1;
      size -= piece + 1;
    }
  }
  // The stream ended: a last line without its line end.
  void finish() {
    if (!pending_.empty() || overlong_) emit();
  }

 private:
  void take(const char* data, size_t size) {
    if (overlong_) {
      overlong_ += size;
      keep_head(data, size);
      return;
    }
    if (pending_.size() + size > max_) {
      overlong_ = pending_.size() + size;
      head_ = pending_.substr(0, kOverlongHeadBytes);
      std::string().swap(pending_);
      keep_head(data, size);
      return;
    }
    pending_.append(data, size);
  }
  void keep_head(const char* data, size_t size) {
    if (head_.size() < kOverlongHeadBytes) head_.append(data, std::min(size, kOverlongHeadBytes - head_.size()));
  }
  void emit() {
    ChildLine line;
    line.stream = stream_;
    if (overlong_) {
      line.overlong_bytes = overlong_;
      line.overlong_head = sanitize_utf8(utf8_prefix_bytes(head_, kOverlongHeadBytes));
      head_.clear();
      log_info("child", "a line of {} bytes on standard {} was dropped (the limit is {} bytes)", overlong_,
               stream_ == ChildStream::Stdout ? "output" : "error", max_);
    } else {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      line.text = sanitize_utf8(pending_);
    }
    pending_.clear();
    overlong_ = 0;
    if (sink_) sink_(std::move(line));
  }

  ChildStream stream_;
  size_t max_;
  const std::function<void(ChildLine)>& sink_;
  std::string pending_;
  std::string head_;
  size_t overlong_ = 0;
};

// SIGPIPE held back on this thread while it writes to a pipe whose reader may be gone: the write
// fails with EPIPE instead.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

struct StreamingChild::State {
  StreamingOptions options;
  std::mutex mutex;
  std::condition_variable cv;
  pid_t pid = -1;
  bool reaped = false;
  bool finished = false;
  std::atomic<bool> stopping{false};
  int readers_running = 0;
  ChildExit exit;
  std::mutex write_mutex;
  int stdin_fd = -1;
  int wake[2] = {-1, -1};
  std::mutex stop_mutex;
  bool stopped = false;
  std::thread waiter, readers[2];

  ~State() {
    close_fd(stdin_fd);
    close_fd(wake[0]);
    close_fd(wake[1]);
  }

  bool on_own_thread() const {
    const auto self = std::this_thread::get_id();
    return waiter.get_id() == self || readers[0].get_id() == self || readers[1].get_id() == self;
  }
};

namespace {

void read_stream(const std::shared_ptr<StreamingChild::State>& s, int fd, ChildStream which) {
  LineSplitter lines(which, s->options.max_line_bytes, s->options.on_line);
  std::vector<char> buf(64 * 1024);
  bool draining = false;
  pollfd pfds[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
  for (;;) {
    int ready = ::poll(pfds, draining ? 1 : 2, draining ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (draining && ready == 0) break;  // told to end, and nothing more is there
    if (!draining && (pfds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      draining = true;
      continue;
    }
    if (!(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got > 0) {
      lines.feed(buf.data(), static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // the end of the stream, or a read error
  }
  lines.finish();
  ::close(fd);
  if (s->options.on_stream_end) s->options.on_stream_end(which);
  std::lock_guard lock(s->mutex);
  --s->readers_running;
  s->cv.notify_all();
}

// The waiter starts the child on its own thread, so that the death signal (which follows the
// thread that forked, not the process) holds exactly as long as someone waits for the child.
void wait_for_child(const std::shared_ptr<StreamingChild::State>& s, ExecPlan plan,
                    std::array<int, 3> child_fds, std::promise<pid_t> started) {
  pid_t pid = launch(plan);
  for (int i = 0; i < 3; ++i) close_fd(child_fds[i]);
  {
    std::lock_guard lock(s->mutex);
    s->pid = pid;
  }
  started.set_value(pid);
  if (pid < 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    // Reaped under the lock: until then the pid (a zombie) cannot name another process, so
    // stop() may signal its group safely.
    std::lock_guard lock(s->mutex);
    if (s->stopping) ::kill(-pid, SIGKILL);  // what is left of its group
    int status = 0;
    reap(pid, &status);
    decode_status(status, s->exit.exit_code, s->exit.term_signal);
    s->reaped = true;
    s->cv.notify_all();
  }
  ChildExit exit;
  {
    std::unique_lock lock(s->mutex);
    s->cv.wait(lock, [&] { return s->readers_running == 0; });
    exit = s->exit;
  }
  if (s->options.on_exit) s->options.on_exit(exit);
  std::lock_guard lock(s->mutex);
  s->finished = true;
  s->cv.notify_all();
}

}  // namespace

StreamingChild::StreamingChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<StreamingChild>, int> StreamingChild::start(StreamingOptions options) {
  ExecPlan plan;
  if (int err = make_plan(options.spec, plan)) return std::unexpected(err);
  plan.new_group = true;
  plan.death_signal = SIGKILL;
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, s->wake}) close_fd(p[0]), close_fd(p[1]);
  };
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !make_pipe(s->wake)) {
    int e = errno;
    close_all();
    return std::unexpected(e);
  }
  // Our end of its input never blocks: a child that stops reading must not hold a writer forever.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  plan.stdio[0] = in[0];
  plan.stdio[1] = out[1];
  plan.stdio[2] = err[1];
  std::array<int, 3> child_fds = {in[0], out[1], err[1]};
  in[0] = out[1] = err[1] = -1;
  std::promise<pid_t> started;
  auto started_pid = started.get_future();
  s->readers_running = 2;  // before the waiter runs: an exit must wait for them
  try {
    s->waiter = std::thread(wait_for_child, s, std::move(plan), child_fds, std::move(started));
  } catch (const std::system_error& e) {
    for (int& fd : child_fds) close_fd(fd);
    close_all();
    return std::unexpected(e.code().value() ? e.code().value() : EAGAIN);
  }
  const pid_t pid = started_pid.get();
  if (pid < 0) {
    s->waiter.join();
    close_all();
    return std::unexpected(static_cast<int>(-pid));
  }
  s->stdin_fd = in[1];
  const int out_fd = out[0], err_fd = err[0];
  try {
    s->readers[0] = std::thread(read_stream, s, out_fd, ChildStream::Stdout);
  } catch (const std::system_error&) {
    ::close(out_fd);
    std::lock_guard lock(s->mutex);
    --s->readers_running;
  }
  try {
    s->readers[1] = std::thread(read_stream, s, err_fd, ChildStream::Stderr);
  } catch (const std::system_error&) {
    ::close(err_fd);
    std::lock_guard lock(s->mutex);
    --s->readers_running;
  }
  return std::unique_ptr<StreamingChild>(new StreamingChild(std::move(s)));
}

StreamingChild::~StreamingChild() {
  if (state_) stop();
}

pid_t StreamingChild::pid() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

int StreamingChild::write_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return EINVAL;
  std::string data(line);
  data += '\n';
  State& s = *state_;
  std::lock_guard lock(s.write_mutex);
  if (s.stdin_fd < 0) return EPIPE;
  const auto deadline = Clock::now() + s.options.write_timeout;
  SigpipeHeld held;
  int err = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(s.stdin_fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (s.stopping) {
        err = EPIPE;
        break;
      }
      const int64_t left = left_ms(deadline);
      if (left <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{s.stdin_fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      continue;
    }
    err = n < 0 ? errno : EIO;
    if (err == EPIPE) held.raised();
    break;
  }
  // A line cut short would run into the next one: the input ends with the failed write.
  if (err) close_fd(s.stdin_fd);
  return err;
}

void StreamingChild::close_stdin() {
  std::lock_guard lock(state_->write_mutex);
  close_fd(state_->stdin_fd);
}

std::optional<ChildExit> StreamingChild::exited() const {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->exit;
  if (state_->pid <= 0) return std::nullopt;
  // Ended but not reaped yet by the waiter (which reaps under this lock, so the pid is still
  // ours): looked at without reaping it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != state_->pid)
    return std::nullopt;
  ChildExit exit;
  if (info.si_code == CLD_EXITED)
    exit.exit_code = info.si_status;
  else
    exit.term_signal = info.si_status;
  return exit;
}

std::optional<ChildExit> StreamingChild::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->finished; })) return std::nullopt;
  return state_->exit;
}

ChildExit StreamingChild::stop() {
  State& s = *state_;
  const bool own_thread = s.on_own_thread();
  // A callback's stop() cannot wait for its own thread: it signals and returns.
  std::unique_lock stop_lock(s.stop_mutex, std::defer_lock);
  if (!own_thread) {
    stop_lock.lock();
    if (s.stopped) {
      std::lock_guard lock(s.mutex);
      return s.exit;
    }
  }
  s.stopping = true;
  if (!own_thread) close_stdin();
  const milliseconds grace = s.options.grace;
  bool ended = true;
  {
    std::unique_lock lock(s.mutex);
    if (!s.reaped && s.pid > 0) ::kill(-s.pid, SIGTERM);
    if (own_thread) return s.exit;
    if (!s.cv.wait_for(lock, grace, [&] { return s.reaped; })) {
      if (!s.reaped) ::kill(-s.pid, SIGKILL);
      ended = s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.reaped; });
    }
    // What it wrote before it ended still arrives; then the readers are told to finish.
    if (ended && !s.cv.wait_for(lock, grace, [&] { return s.readers_running == 0; }))
      (void)!::write(s.wake[1], "x", 1);
  }
  if (!ended) {
    log_info("child", "{} did not end after SIGKILL; left to its threads", s.options.spec.argv[0]);
    (void)!::write(s.wake[1], "x", 1);
    for (std::thread* t : {&s.readers[0], &s.readers[1], &s.waiter})
      if (t->joinable()) t->detach();
  } else {
    for (std::thread* t : {&s.readers[0], &s.readers[1], &s.waiter})
      if (t->joinable()) t->join();
  }
  s.stopped = true;
  std::lock_guard lock(s.mutex);
  return s.exit;
}

// ---- before this process replaces itself ----

namespace {

// The processes whose parent is this one, from /proc.
std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(std::atoi(name)));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

void end_child_processes(std::chrono::milliseconds grace) {
  std::vector<pid_t> left = child_pids();
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (!left.empty()) {
    std::erase_if(left, [](pid_t pid) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno == ECHILD);
    });
    if (left.empty() || left_ms(deadline) <= 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    reap(pid);
  }
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd < 3 || fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

int exec_fresh(const std::filesystem::path& program, const std::vector<std::string>& argv,
               std::chrono::milliseconds grace) {
  if (argv.empty()) return EINVAL;
  end_child_processes(grace);
  close_descriptors_on_exec();
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execv(program.c_str(), args.data());
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace quillory
