#pragma once
// Child programs (a browser's "--version", the desktop opener, ffmpeg), started by absolute path
// with an argument vector, never through a shell, and waited for with a bound.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillory {

struct ChildRun {
  int spawn_error = 0;  // non-zero: the program could not be started (errno)
  bool timed_out = false;
  std::optional<int> exit_code;    // when it exited normally
  std::optional<int> term_signal;  // when a signal ended it
  std::string out, err;            // captured when asked for
};

// Runs `argv` (argv[0] absolute), standard input from /dev/null; standard output and error are
// captured when `capture`, else go to /dev/null. Past `timeout` its process group is killed, or,
// without `kill_late`, it is left running and reaped in the background.
ChildRun run_child(const std::vector<std::string>& argv, bool capture, std::chrono::milliseconds timeout,
                   bool kill_late = true);

}  // namespace quillory
