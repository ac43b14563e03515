// The child-process runner: small shell scripts as children, /proc as the witness that every
// child was reaped (no zombie) and that no descriptor of ours reached one.
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "testing/processes.h"
#include "testing/test_support.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::all_processes;
using testing::child_processes;
using testing::process_info;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Polls `done` every 10 ms for up to 20 s.
bool eventually(const std::function<bool()>& done) {
  // 2000 rounds of 10 ms make the 20 s, plus whatever time the checks themselves take.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look, since the condition may have come true during the last sleep.
  return done();
}

// Fills in the command alone. Callers add callbacks and limits before they hand the options to
// StreamingChild::start.
StreamingOptions streaming(std::vector<std::string> argv) {
  StreamingOptions options;
  options.spec.argv = std::move(argv);
  return options;
}

// The state is printed but not filtered on, so a child that is still running counts as a failure
// as much as a zombie does.
std::string no_zombies() {
  std::string found;
  for (const auto& child : child_processes())
    found += fmt::format("{}({}) ", child.pid, child.state);
  return found;
}

// Gives each test a scratch directory and a check for leftover children. Test bodies keep their
// StreamingChild in a local, so it is destroyed before TearDown looks at the process list.
class ChildTest : public ::testing::Test {
 protected:
  // argv of /bin/sh running `body` from a file.
  std::vector<std::string> script(const std::string& body) {
    // Each script gets its own number, so a second script in the same test does not overwrite one
    // a shell may still be reading. The file needs no execute permission because /bin/sh is given
    // its name.
    fs::path file = dir_ / fmt::format("script{}.sh", ++scripts_);
    write_text(file, body);
    return {"/bin/sh", file.string()};
  }
  void TearDown() override { EXPECT_EQ(no_zombies(), "") << "every child was reaped"; }

  TempDir dir_;
  int scripts_ = 0;
};

TEST_F(ChildTest, RunsToTheEndOrItsDeadline) {
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds timeout;
    std::optional<int> exit_code, term_signal;
    bool timed_out;
    const char* out;
    const char* err;
  };
  // A child that ends by itself sets either exit_code or term_signal; one cut off at its deadline
  // sets neither, only timed_out. What it wrote before the deadline is still returned. With
  // /dev/null as input, cat sees the end at once, so that row cannot hang.
  const Case cases[] = {
      {"exit status and both streams", "echo out; echo err >&2; exit 3", 10s, 3, {}, false, "out\n", "err\n"},
      {"killed by a signal", "echo x; kill -TERM $$", 10s, {}, SIGTERM, false, "x\n", ""},
      {"input is /dev/null", "cat; echo end", 10s, 0, {}, false, "end\n", ""},
      {"past its deadline", "echo early; sleep 30", 2s, {}, {}, true, "early\n", ""},
  };
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    ChildRun run = run_child(script(c.body), true, c.timeout);
    EXPECT_EQ(run.spawn_error, 0) << c.what;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(run.term_signal, c.term_signal) << c.what;
    EXPECT_EQ(run.timed_out, c.timed_out) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    // Proves that the deadline row did not sit out its 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.what;
    EXPECT_EQ(no_zombies(), "") << c.what;
  }
}

TEST_F(ChildTest, StartFailuresAreTheirErrno) {
  fs::path plain = dir_ / "plain";
  write_text(plain, "not a program");
  // PATH is narrowed to the scratch directory, so the bare name in the table cannot match a
  // program of the machine.
  testing::ScopedEnv path("PATH", dir_.path().string());
  struct Case {
    std::vector<std::string> argv;
    int error;
  };
  // The same errno has to come back from all three ways to start a child, so a failed exec must be
  // reported to the caller even for a detached one. The file "plain" exists but is not executable,
  // hence EACCES and not ENOENT.
  const Case cases[] = {
      {{"/nonexistent/program"}, ENOENT},
      {{"no-such-program-on-path"}, ENOENT},
      {{plain.string()}, EACCES},
      {{}, EINVAL},
  };
  for (const auto& c : cases) {
    // Indexing an empty argv would be undefined, and the last row has one.
    const std::string what = c.argv.empty() ? "<empty>" : c.argv[0];
    EXPECT_EQ(run_child(c.argv, true, 5s).spawn_error, c.error) << what;
    EXPECT_EQ(start_detached(ChildSpec{c.argv, std::nullopt}), c.error) << what;
    auto started = StreamingChild::start(streaming(c.argv));
    ASSERT_FALSE(started) << what;
    EXPECT_EQ(started.error(), c.error) << what;
  }
}

TEST_F(ChildTest, ABareNameIsFoundOnPathAndTheEnvironmentCanBeReplaced) {
  fs::create_directories(dir_ / "bin");
  write_text(dir_ / "bin" / "greet", "#!/bin/sh\necho \"hello $WHO ${HOME:-no home}\"\n");
  fs::permissions(dir_ / "bin" / "greet", fs::perms::owner_all);
  // The real directories stay on PATH behind the scratch one, which is searched first.
  testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  RunOptions options;
  options.output = ChildStdio::Capture;
  options.timeout = 10s;
  // The child's own PATH leaves out the directory of greet, so the program is found only if the
  // lookup uses this process's PATH. The given list replaces the environment instead of adding to
  // it: HOME is not in it, so the script prints its fallback.
  ChildRun run = run_child(ChildSpec{{"greet"}, std::vector<std::string>{"WHO=you", "PATH=/usr/bin:/bin"}}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "hello you no home\n");
}

TEST_F(ChildTest, ADeadlinePassedKillsTheWholeGroupUnlessLeftRunning) {
  // The script starts a grandchild in its group and waits.
  fs::path pid_file = dir_ / "grandchild";
  // $! is the pid of the background sleep. A script runs without job control, so that sleep stays
  // in the shell's process group.
  auto body = "sleep 30 & echo $! > '" + pid_file.string() + "'; wait";
  // The deadline also has to leave the shell time to write the pid file before the kill.
  ChildRun killed = run_child(script(body), false, 3s);
  EXPECT_TRUE(killed.timed_out);
  ASSERT_TRUE(fs::exists(pid_file));
  const int grandchild = std::stoi(read_text(pid_file));
  // The grandchild is not a child of this process, so waitpid cannot report on it and its state is
  // read instead.
  EXPECT_TRUE(eventually([&] {
    auto info = process_info(grandchild);
    return !info || info->state == 'Z';  // gone, or dead and waiting for init
  })) << "the grandchild died with its group";

  // Left running: it runs on, and is not our child.
  fs::remove(pid_file);
  // exec keeps the shell's pid, so the number from $$ is the sleep that is inspected and killed
  // below.
  auto left_body = "echo $$ > '" + pid_file.string() + "'; exec sleep 30";
  RunOptions options;
  options.timeout = 300ms;
  options.leave_running = true;
  ChildRun left = run_child(ChildSpec{script(left_body), std::nullopt}, options);
  EXPECT_TRUE(left.timed_out);
  // The shell creates the file before echo writes to it, so existence alone could give stoi an
  // empty string. The run may also return before the script has got this far.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !read_text(pid_file).empty(); }));
  const int runner = std::stoi(read_text(pid_file));
  auto info = process_info(runner);
  ASSERT_TRUE(info);
  EXPECT_NE(info->state, 'Z');
  // Another parent means this process will not have to reap it later.
  EXPECT_NE(info->ppid, ::getpid());
  ::kill(runner, SIGKILL);

  // Left running but quick: its status is still told.
  options.timeout = 10s;
  // leave_running matters only once the deadline passes; a child that ends before it is waited for
  // as usual.
  ChildRun quick = run_child(ChildSpec{script("exit 4"), std::nullopt}, options);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 4);
}

TEST_F(ChildTest, DetachedChildrenAreNeverOurs) {
  fs::path pid_file = dir_ / "detached";
  // The pid goes to a .tmp file that is then renamed. A rename within a directory is atomic, so
  // once the final name exists the file is complete and can be read without a check for emptiness.
  ASSERT_EQ(start_detached(ChildSpec{script("echo $$ > '" + pid_file.string() + ".tmp'; mv '" +
                                            pid_file.string() + ".tmp' '" + pid_file.string() +
                                            "'; exec sleep 30"),
                                     std::nullopt}),
            0);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  const int pid = std::stoi(read_text(pid_file));
  auto info = process_info(pid);
  ASSERT_TRUE(info);
  EXPECT_NE(info->ppid, ::getpid());
  EXPECT_NE(info->session, ::getsid(0)) << "a session of its own";
  ::kill(pid, SIGKILL);
}

// No descriptor of ours reaches a child, close-on-exec or not.
TEST_F(ChildTest, ChildrenGetOnlyTheThreeStandardStreams) {
  fs::path planted = dir_ / "planted-descriptor";
  write_text(planted, "x");
  int fd = ::open(planted.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  // Below 3 it would be a standard stream, which a child does get, and the test would prove
  // nothing.
  ASSERT_GE(fd, 3);
  // $$ is expanded by the shell, so ls lists the shell's descriptors and not its own. The long
  // form prints the link targets, which is where the planted file's name would show up.
  const std::string list = "ls -l /proc/$$/fd";
  ChildRun run = run_child(script(list), true, 10s);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("planted-descriptor"), std::string::npos) << run.out;

  fs::path detached_out = dir_ / "detached-fds";
  ASSERT_EQ(start_detached(ChildSpec{script(list + " > '" + detached_out.string() + ".tmp'; mv '" +
                                            detached_out.string() + ".tmp' '" + detached_out.string() + "'"),
                                     std::nullopt}),
            0);
  ASSERT_TRUE(eventually([&] { return fs::exists(detached_out); }));
  EXPECT_EQ(read_text(detached_out).find("planted-descriptor"), std::string::npos);

  std::mutex mutex;
  std::string seen;
  StreamingOptions options = streaming(script(list));
  // The listing is gathered under a mutex because the callback may run on another thread. The
  // mutex and the string are declared before the child, so they outlive it.
  options.on_line = [&](ChildLine line) {
    std::lock_guard lock(mutex);
    seen += line.text + "\n";
  };
  auto child = StreamingChild::start(std::move(options));
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->wait_for(20s));
  std::lock_guard lock(mutex);
  // Finding a pipe shows that the listing really arrived; without this the next check would pass
  // on empty output.
  EXPECT_NE(seen.find("pipe:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("planted-descriptor"), std::string::npos) << seen;
  ::close(fd);
}

// ---- streaming ----

// What a streaming child said, for tests to wait on.
class Heard {
 public:
  // Serves as the on_line callback and sorts lines by stream. Order is kept within a stream, while
  // the order between the two is not recorded.
  void operator()(ChildLine line) {
    std::lock_guard lock(mutex_);
    (line.stream == ChildStream::Stdout ? out_ : err_).push_back(line);
    cv_.notify_all();
  }
  void exited(const ChildExit& exit) {
    std::lock_guard lock(mutex_);
    exits_.push_back(exit);
    // Notes how many lines had come when the exit was told. A line delivered after the exit would
    // leave this number below the final total.
    lines_at_exit_ = out_.size() + err_.size();
    cv_.notify_all();
  }
  // Waits (at most 20 s) until standard output holds `n` lines.
  bool wait_out(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so lines that came earlier are not missed.
    // False means the time ran out.
    return cv_.wait_for(lock, 20s, [&] { return out_.size() >= n; });
  }
  // Returns a copy, so the caller can go through it without the lock while lines still arrive.
  std::vector<ChildLine> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<ChildLine> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::vector<ChildExit> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  size_t lines_at_exit() const {
    std::lock_guard lock(mutex_);
    return lines_at_exit_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ChildLine> out_, err_;
  std::vector<ChildExit> exits_;
  size_t lines_at_exit_ = 0;
};

// Adds a start helper that sends lines and the exit to heard_. Being a fixture member, heard_
// outlives the child each test holds in a local, so the callbacks, which capture this, stay valid.
class StreamingTest : public ChildTest {
 protected:
  // The default limit is 16 MiB, 16777216 bytes, which keeps it out of the way of tests about
  // other things. A failed start is recorded and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<StreamingChild> start(std::vector<std::string> argv, size_t max_line = size_t{16} << 20,
                                        std::chrono::milliseconds write_timeout = 10s) {
    StreamingOptions options = streaming(std::move(argv));
    options.on_line = [this](ChildLine line) { heard_(std::move(line)); };
    options.on_exit = [this](const ChildExit& exit) { heard_.exited(exit); };
    options.max_line_bytes = max_line;
    options.write_timeout = write_timeout;
    auto child = StreamingChild::start(std::move(options));
    EXPECT_TRUE(child) << (child ? 0 : child.error());
    return child ? std::move(*child) : nullptr;
  }
  static std::vector<std::string> texts(const std::vector<ChildLine>& lines) {
    std::vector<std::string> out;
    // A dropped line has no text to compare, so its byte count stands in, for example "<1001
    // bytes>".
    for (const auto& l : lines) out.push_back(l.overlong_bytes ? fmt::format("<{} bytes>", l.overlong_bytes) : l.text);
    return out;
  }
  Heard heard_;
};

TEST_F(StreamingTest, LinesArriveWholeAcrossPiecesLineEndsAndBadBytes) {
  // The pause makes "partial" arrive in two reads. The rows then cover CRLF, an empty line, a
  // carriage return inside a line, which is kept, an invalid byte, which becomes U+FFFD, and a
  // last line with no line end.
  auto child = start(script(
      "printf 'par'; sleep 0.2; printf 'tial\\r\\nsecond\\n\\n'; printf 'bad \\377 byte\\r\\n' >&2;"
      " printf 'cr\\rinside\\n'; printf 'no line end'"));
  ASSERT_TRUE(child);
  auto exit = child->wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(texts(heard_.out()),
            (std::vector<std::string>{"partial", "second", "", "cr\rinside", "no line end"}));
  EXPECT_EQ(texts(heard_.err()), std::vector<std::string>{"bad \xEF\xBF\xBD byte"});
  ASSERT_EQ(heard_.exits().size(), 1u);
  // Five lines of output and one of errors.
  EXPECT_EQ(heard_.lines_at_exit(), 6u) << "every line came before the exit";
}

TEST_F(StreamingTest, AnOverlongLineIsDroppedAndToldAndTheStreamGoesOn) {
  // The limit is 1000 here and counts the text without its line end: 1000 bytes pass and 1001 do
  // not. 300000 bytes exceed a default Linux pipe buffer, so such a line has to be skipped over
  // many reads. The last one ends with the stream instead of a newline and is still told.
  auto child = start(script("head -c 1000 /dev/zero | tr '\\0' a; echo;"
                            " head -c 1001 /dev/zero | tr '\\0' b; echo;"
                            " head -c 300000 /dev/zero | tr '\\0' c; echo; echo after;"
                            " head -c 5000 /dev/zero | tr '\\0' d"),
                     1000);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(20s));
  auto out = heard_.out();
  ASSERT_EQ(texts(out), (std::vector<std::string>{std::string(1000, 'a'), "<1001 bytes>", "<300000 bytes>",
                                                  "after", "<5000 bytes>"}));
  EXPECT_TRUE(out[1].text.empty());
}

TEST_F(StreamingTest, ADroppedLineKeepsItsHeadAndEachStreamTellsItsEnd) {
  // "exec 1>&-" closes the shell's standard output while it goes on running, so the end of that
  // stream must be told apart from the exit.
  StreamingOptions options = streaming(script(
      "printf '{\"id\":7,\"result\":\"'; head -c 200000 /dev/zero | tr '\\0' x; echo '\"}';"
      " echo ok; exec 1>&-; sleep 0.3; echo gone >&2"));
  std::mutex mutex;
  std::vector<std::string> out, err;
  std::string head;
  options.max_line_bytes = 1000;
  options.on_line = [&](ChildLine line) {
    std::lock_guard lock(mutex);
    if (line.overlong_bytes) head = line.overlong_head;
    (line.stream == ChildStream::Stdout ? out : err)
        .push_back(line.overlong_bytes ? fmt::format("<{}>", line.overlong_bytes) : line.text);
  };
  options.on_stream_end = [&](ChildStream stream) {
    std::lock_guard lock(mutex);
    (stream == ChildStream::Stdout ? out : err).push_back("end");
  };
  auto child = StreamingChild::start(std::move(options));
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->exited()) << "still running while it sleeps";
  ASSERT_TRUE((*child)->wait_for(20s));
  ASSERT_TRUE((*child)->exited());
  EXPECT_EQ((*child)->exited()->exit_code, 0);
  std::lock_guard lock(mutex);
  // The count covers the whole line, dropped part included: 18 bytes of opening JSON, 200000 of x
  // and 2 of closing make 200020.
  EXPECT_EQ(out, (std::vector<std::string>{"<200020>", "ok", "end"}));
  EXPECT_EQ(err, (std::vector<std::string>{"gone", "end"}));
  EXPECT_EQ(head.size(), kOverlongHeadBytes);
  // The head keeps the start of the line, so an id near the front can still be read from a message
  // too long to keep.
  EXPECT_TRUE(head.starts_with("{\"id\":7,\"result\":\"xxx"));
}

TEST_F(StreamingTest, BothStreamsAreDrainedWhateverFloods) {
  // 20 MB of error lines: a reader that stopped or a pipe left unread would stall the child
  // before it writes its last line.
  std::atomic<size_t> err_lines{0}, wrong{0};
  std::mutex mutex;
  std::vector<std::string> out;
  StreamingOptions options = streaming(script("yes eeeeeeeee | head -c 20000000 >&2; echo done"));
  options.on_line = [&](ChildLine line) {
    // Error lines touch only the atomic counters and return early, so two million of them do not
    // take the mutex.
    if (line.stream == ChildStream::Stderr) {
      ++err_lines;
      if (line.text != "eeeeeeeee") ++wrong;
      return;
    }
    std::lock_guard lock(mutex);
    out.push_back(line.text);
  };
  options.max_line_bytes = 64;
  auto child = StreamingChild::start(std::move(options));
  ASSERT_TRUE(child);
  auto exit = (*child)->wait_for(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  // Read without the lock, which relies on wait_for returning after the last line was delivered.
  EXPECT_EQ(out, std::vector<std::string>{"done"});
  // Nine letters and a newline are 10 bytes, so 20000000 bytes make 2000000 lines. Fewer would
  // mean lines lost or joined.
  EXPECT_EQ(err_lines, 2000000u);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(StreamingTest, WritesFromManyThreadsStayWholeLines) {
  auto child = start({"/bin/cat"});
  ASSERT_TRUE(child);
  // Lines longer than a pipe's atomic write: without the lock they would interleave.
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The thread and line numbers make all 200 lines distinct, and the letter shows whose
        // bytes they are. At over 20000 bytes each is well past PIPE_BUF, 4096 on Linux.
        std::string line = fmt::format("{}:{}:", t, i) + std::string(20000, static_cast<char>('a' + t));
        // cat sends everything back while the writers are busy, so its output must be read at the
        // same time or both pipes would fill and the writes would stall.
        if (child->write_line(line) != 0) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(heard_.wait_out(kThreads * kLines));
  std::set<std::string> expected, got;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert(fmt::format("{}:{}:", t, i) + std::string(20000, static_cast<char>('a' + t)));
  // The threads run in no fixed order, so the lines are compared as sets.
  for (const auto& line : heard_.out()) got.insert(line.text);
  EXPECT_TRUE(got == expected) << got.size() << " distinct lines";
  // One call is one line, so text with a newline inside is refused instead of being sent as two.
  EXPECT_EQ(child->write_line("two\nlines"), EINVAL);
  // cat ends at the end of its input, so the exit code 0 below comes from this close and not from
  // a signal.
  child->close_stdin();
  auto exit = child->wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(child->write_line("late"), EPIPE);
}

TEST_F(StreamingTest, AChildThatStopsReadingFailsTheWriteInTime) {
  auto child = start(script("exec sleep 30"), size_t{16} << 20, 300ms);
  ASSERT_TRUE(child);
  const std::string block(60000, 'x');
  int err = 0;
  const auto begun = std::chrono::steady_clock::now();
  // The child never reads, so writes succeed until the pipe is full. A default Linux pipe holds
  // 65536 bytes: one block of 60000 fits and the next does not. The bound of 100 only keeps the
  // loop finite.
  for (int i = 0; i < 100 && !err; ++i) err = child->write_line(block);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  // Part of the failed block may already be in the pipe, and a further line would run on from it.
  EXPECT_EQ(child->write_line("next"), EPIPE) << "the input ended with the failed write";
  auto exit = child->stop();
  EXPECT_EQ(exit.term_signal, SIGTERM);
}

TEST_F(StreamingTest, AnEarlyExitIsToldOnceAndLaterWritesFail) {
  auto child = start(script("echo hi; exit 7"));
  ASSERT_TRUE(child);
  auto exit = child->wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 7);
  EXPECT_EQ(texts(heard_.out()), std::vector<std::string>{"hi"});
  EXPECT_EQ(child->write_line("anyone?"), EPIPE);
  // Stopping a child that has already ended returns its stored exit and does not call on_exit
  // again.
  EXPECT_EQ(child->stop().exit_code, 7);
  EXPECT_EQ(child->stop().exit_code, 7) << "stop is idempotent";
  EXPECT_EQ(heard_.exits().size(), 1u);
}

TEST_F(StreamingTest, StopEndsTheGroupWithGraceAndReapsIt) {
  struct Case {
    const char* what;
    std::string body;
    int signal;
    bool waits_the_grace;
  };
  // An ignored signal stays ignored in the programs a shell starts, so in the second row neither
  // the shell nor its sleep reacts to SIGTERM. Only SIGKILL, sent after the grace, can end them.
  const Case cases[] = {
      {"honours SIGTERM", "echo ready; sleep 30 & wait", SIGTERM, false},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL, true},
  };
  for (const auto& c : cases) {
    // Each row has its own listener, declared before the child so that it lives longer.
    Heard heard;
    StreamingOptions options = streaming(script(c.body));
    options.on_line = [&](ChildLine line) { heard(std::move(line)); };
    options.grace = 500ms;
    auto started = StreamingChild::start(std::move(options));
    ASSERT_TRUE(started) << c.what;
    auto& child = *started;
    // "ready" is printed after the trap is set. Stopping earlier could kill the second shell with
    // SIGTERM before it ignores that signal.
    ASSERT_TRUE(heard.wait_out(1)) << c.what;
    // The child leads its own process group, so its pid is also the group id searched for below.
    const int group = child->pid();
    const auto begun = std::chrono::steady_clock::now();
    ChildExit exit = child->stop();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(exit.term_signal, c.signal) << c.what;
    if (c.waits_the_grace) {
      // SIGKILL before the grace is over would take away the child's chance to finish.
      EXPECT_GE(took, 500ms) << c.what;
    }
    EXPECT_LT(took, 5s) << c.what;
    EXPECT_EQ(no_zombies(), "") << c.what;
    // Nothing of its group is left.
    EXPECT_TRUE(eventually([&] {
      // Zombies are passed over: an orphan of the group is reaped by whichever process adopted it,
      // not by this one.
      for (const auto& p : all_processes())
        if (p.pgrp == group && p.state != 'Z') return false;
      return true;
    })) << c.what;
  }
}

TEST_F(StreamingTest, TheChildDiesWithThisProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A helper process does the starting, so that the starter can die while the test lives on to
  // watch.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    auto child = StreamingChild::start(streaming({"/bin/sleep", "30"}));
    // A failed start sends -1, so the parent gets an answer either way and fails on the pid check.
    int pid = child ? (*child)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // no stop(): the child outlives nothing
  }
  ::close(report[1]);
  int pid = -1;
  // The parent's write end is closed first, so a helper that dies without writing gives an end of
  // file here and not a wait without end.
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  int status = 0;
  // Reaps the helper, which would otherwise be a zombie at TearDown, and makes sure it is gone
  // before the sleep is checked.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] {
    auto info = process_info(pid);
    return !info || info->state == 'Z';
  })) << "sleep " << pid << " outlived the process that started it";
}

}  // namespace
}  // namespace quillory
