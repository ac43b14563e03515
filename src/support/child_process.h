#pragma once
// The one way this application starts programs: by path with an argument vector, never through a
// shell, with no descriptor of ours beyond the three standard streams. Three forms: run to the end
// with a deadline, detached, or streaming lines both ways while it runs.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct ChildSpec {
  // argv[0]: an absolute path, or a bare name looked up in the absolute folders of $PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries that replace this process's environment; none: ours.
  std::optional<std::vector<std::string>> environment;
};

enum class ChildStdio {
  Null,     // /dev/null
  Inherit,  // this process's own standard streams
  Capture,  // into ChildRun::out / err (run_child only)
};

struct ChildRun {
  int spawn_error = 0;  // non-zero: the program could not be started (errno)
  bool timed_out = false;
  std::optional<int> exit_code;    // when it exited normally
  std::optional<int> term_signal;  // when a signal ended it
  std::string out, err;            // captured when asked for
};

struct RunOptions {
  ChildStdio output = ChildStdio::Null;  // standard output and error; input is /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // none: waits as long as it runs
  // Past the deadline the child's process group is killed and reaped, or, with `leave_running`,
  // it runs on as a child of init, never of this process.
  bool leave_running = false;
  // SIGKILL reaches the child when the calling thread (which waits for it) ends.
  bool die_with_caller = false;
  // Told the process id once the program runs (on the calling thread).
  std::function<void(pid_t)> on_started;
};

// Runs `spec` to its end (or its deadline).
ChildRun run_child(const ChildSpec& spec, const RunOptions& options);
// The same with `capture` choosing ChildStdio::Capture or Null and `kill_late` the opposite of
// `leave_running`.
ChildRun run_child(const std::vector<std::string>& argv, bool capture, std::chrono::milliseconds timeout,
                   bool kill_late = true);

// Starts `spec` in a session of its own and does not wait: it is init's child from the start, so it
// never becomes a zombie of ours and outlives us. 0, or the errno of a start that failed (a
// program that is missing or cannot be executed is told here).
int start_detached(const ChildSpec& spec, ChildStdio stdio = ChildStdio::Null);

// ---- streaming ----

enum class ChildStream { Stdout, Stderr };

struct ChildLine {
  ChildStream stream = ChildStream::Stdout;
  // The line without its "\n" or "\r\n", invalid UTF-8 replaced with U+FFFD. A last line without a
  // line end is given at the end of the stream.
  std::string text;
  // Non-zero: the line was longer than the limit and dropped; its length in bytes. `text` is empty.
  size_t overlong_bytes = 0;
  // A dropped line's first bytes (at most kOverlongHeadBytes, invalid UTF-8 replaced), so that a
  // reader can still tell whose it was.
  std::string overlong_head;
};

inline constexpr size_t kOverlongHeadBytes = size_t{64} << 10;

struct ChildExit {
  std::optional<int> exit_code;
  std::optional<int> term_signal;
};

struct StreamingOptions {
  ChildSpec spec;
  // Each line of standard output and error, on that stream's reader thread, in order per stream.
  std::function<void(ChildLine)> on_line;
  // Once per stream, on its reader thread after its last line: the stream ended (or failed).
  std::function<void(ChildStream)> on_stream_end;
  // Once, on a thread of the child's own, after it was reaped and both streams ended.
  std::function<void(const ChildExit&)> on_exit;
  size_t max_line_bytes = size_t{16} << 20;
  // stop(): from SIGTERM to SIGKILL, and the time output still has to arrive after the exit.
  std::chrono::milliseconds grace{3000};
  // A write the child does not read within this time fails (ETIMEDOUT) and closes its input.
  std::chrono::milliseconds write_timeout{10000};
};

// A running program with pipes on its three standard streams, in a process group of its own, killed
// (SIGKILL) if this process ends first. The readers drain both streams until they end, whatever the
// lines hold, so the child never stalls on a full pipe.
class StreamingChild {
 public:
  // The child, or the errno of a start that failed.
  static std::expected<std::unique_ptr<StreamingChild>, int> start(StreamingOptions options);
  ~StreamingChild();  // stop()
  StreamingChild(const StreamingChild&) = delete;
  StreamingChild& operator=(const StreamingChild&) = delete;

  pid_t pid() const;
  // Writes `line` and "\n" to its standard input as one piece, never interleaved with another
  // writer. 0, or EINVAL (the line holds a "\n"), EPIPE (input closed, or the child is gone),
  // ETIMEDOUT (not read within write_timeout) or another errno.
  int write_line(std::string_view line);
  void close_stdin();
  // The exit once the child ended (its streams may still be open); nullopt while it runs.
  std::optional<ChildExit> exited() const;
  // The exit once the child was reaped and both streams ended; nullopt if not within `timeout`.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout);
  // Ends the child: SIGTERM to its group, SIGKILL after the grace time, reaped; the readers get
  // the grace time to deliver what was written and end. Idempotent; safe from the callbacks.
  ChildExit stop();

  struct State;

 private:
  explicit StreamingChild(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// ---- before this process replaces itself ----

// Every child process of this one: ended (SIGTERM, then SIGKILL after `grace`) and reaped.
void end_child_processes(std::chrono::milliseconds grace);
// Marks every descriptor above standard error close-on-exec.
void close_descriptors_on_exec();
// Ends every child, marks every descriptor close-on-exec and executes `program` with `argv` in place
// of this process. Returns only when that failed: the errno.
int exec_fresh(const std::filesystem::path& program, const std::vector<std::string>& argv,
               std::chrono::milliseconds grace);

}  // namespace quillory
