/*
 * Runs run_application against a headless shell whose event loop only records what start-up left
 * behind, then checks the exit code, stderr, files and ports. The factories in Startup are the way
 * in: make_shell supplies the observing shell, make_assets the pages, and both report through an
 * Observed that the test owns. The fixture points the home, XDG and runtime variables at private
 * folders before each run. The restart test spans three images of this program, told apart by an
 * environment variable, which pass their findings on through a report file.
 */
#include "main/run_application.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <spawn.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "main/shared_states.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/headless/headless_shell.h"
#include "shell/single_instance.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/paths.h"
#include "testing/processes.h"
#include "testing/test_support.h"
#include "windows/window_state.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

using shell::HeadlessShell;

// A restart in place runs this test program again with the same arguments; the image that
// starts then (role "restarted") lists its descriptors before anything of it opens one.
constexpr const char* kRestartRole = "QY_RESTART_ROLE";
// Names the report file: the image before the restart writes what it leaves behind, the image
// after it checks those lines, and the test that started them reads the verdict.
constexpr const char* kRestartReport = "QY_RESTART_REPORT";

// An unset variable and an empty one both give "", which marks the ordinary test run that starts
// the others.
std::string role() {
  const char* r = std::getenv(kRestartRole);
  return r ? r : "";
}

// Leaves out the descriptor that reading the folder itself takes, as it is closed again before the
// return. If /proc cannot be read the list is empty, which fails the comparison with {0, 1, 2}
// rather than passing it.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) out.push_back(fd);
  }
  ::closedir(dir);
  // readdir promises no order, and the restart test compares the list as a whole.
  std::sort(out.begin(), out.end());
  return out;
}

// Filled during static initialisation, before main, so nothing a test opens can be in it. The role
// names are constexpr and therefore already usable here. In the other roles it stays empty and is
// not looked at.
const std::vector<int> g_descriptors_at_start = role() == "restarted" ? open_descriptors() : std::vector<int>{};

// The IPv4 ports this process listens on ("address:port" as bind takes them), from /proc.
std::vector<std::pair<uint32_t, uint16_t>> listening_ports() {
  // /proc/net/tcp lists sockets of other processes too. The inodes behind this process's own
  // descriptors pick out the lines that belong to it.
  std::set<std::string> sockets;
  for (int fd : open_descriptors()) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    // The link reads like "socket:[12345]", 14 characters: skipping 8 and taking 14 - 9 = 5 leaves
    // "12345", the inode as the table prints it.
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::pair<uint32_t, uint16_t>> out;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    // The two queue sizes are joined by a colon and so are the timer's two parts, so each pair
    // reads as one word and the inode is the tenth.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // 0A is the listening state; connected or closing sockets of this process are skipped.
    if (state != "0A" || !sockets.contains(inode)) continue;
    const auto colon = local.find(':');
    out.emplace_back(static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16)),
                     static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return out;
}

// Binds and listens on the port as the servers do; false when it is taken.
bool port_free(uint32_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With SO_REUSEADDR, connections that are still winding down on the port do not make bind fail,
  // while a socket that still listens there does. Only a surviving listener is meant to count as
  // "taken".
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;  // as /proc/net/tcp prints it: the bytes in memory order
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The first bytes the loopback port answers to `request`; "" when nothing listens there.
std::string ask_port(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A server that accepts but stays silent holds the test up for ten seconds at most; recv then
  // fails and the answer is "", the same as for a refused connection.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    // One read is enough, since the callers look only at the status line or at whether there was
    // an answer.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

uint16_t origin_port(const std::string& origin) {  // "http://127.0.0.1:{port}/{token}"
  return static_cast<uint16_t>(std::stoi(origin.substr(17, origin.find('/', 17) - 17)));
}

// Serves one page at most. Without has_index every path is missing, which is how the failure test
// gets an application without an entry document.
class Index : public shell::AssetProvider {
 public:
  explicit Index(bool has_index) : has_index_(has_index) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (has_index_ && path == "/index.html") return std::string("<!doctype html>");
    return std::nullopt;
  }

 private:
  bool has_index_;
};

// Records what start-up left behind when the event loop starts, then ends it.
struct Observed {
  // Stays false when start-up fails or hands over to a running instance, so it tells whether the
  // loop was reached at all.
  bool ran = false;
  std::vector<std::string> labels;
  bool main_visible = false;
  bool states = false;
  // Two layers: an empty optional means the callback never came, a failed Result inside it means
  // the command was answered with an error.
  std::optional<Result<Json>> bridge_reply;
  std::string media_origin;
  // The windows that existed when the relay's origin was announced; empty when no origin came.
  std::optional<std::vector<std::string>> windows_at_origin;
  std::string relay_answer;  // while the loop runs
};

// Ownership of the shell passes to run_application, so what it sees goes into an Observed held by
// reference, which has to outlive the run. `code` is what the loop returns, and fail_menu makes
// the setup hook fail.
class ObservingShell : public HeadlessShell {
 public:
  ObservingShell(Observed& out, int code, bool fail_menu)
      : out_(out), code_(code), fail_menu_(fail_menu) {}
  void set_media_origin(std::string origin) override {
    // Taken at the moment of the call, since the full list seen later in run() could not show
    // which windows came before the relay.
    out_.windows_at_origin = window_labels();
    out_.media_origin = std::move(origin);
  }
  Status set_app_menu(const std::vector<Menu>& m, std::function<void(const std::string&)> f) override {
    // Refuses before the base class stores anything; the text has to turn up in the start-up error
    // on stderr.
    if (fail_menu_) return fail("menu refused");
    return HeadlessShell::set_app_menu(m, std::move(f));
  }
  // Stands in for the event loop: it looks once and returns, so whatever start-up promises before
  // the loop must already hold here.
  int run() override {
    out_.ran = true;
    out_.labels = window_labels();
    out_.main_visible = window("main") && window("main")->visible;
    out_.states = states().try_get<AgentRuntimeState>() && states().try_get<BrowserExtensionManagerState>() &&
                  states().try_get<windows::SnipState>();
    // The prefix check guards origin_port, which would throw on an empty origin. The path carries
    // a wrong token on purpose: a 403 proves that the relay is up and that it checks.
    if (out_.media_origin.starts_with("http://127.0.0.1:"))
      out_.relay_answer = ask_port(origin_port(out_.media_origin), "GET /not-the-token HTTP/1.1\r\n\r\n");
    if (bridge()) {
      bridge()->handle("main", true, shell::BridgeMessage{"no_such_command", Json::object()},
                       [this](Result<Json> r) { out_.bridge_reply = r; });
      // No real loop turns here, so pending work is run by hand to let the reply arrive before
      // run() returns.
      run_pending();
    }
    return code_;
  }

 private:
  Observed& out_;
  int code_;
  bool fail_menu_;
};

// The single-instance socket's folder, as short as the desktop's (/run/user/<uid>): a folder
// under this binary's private TMPDIR, numbered by how many tests ran before, can pass the 107
// bytes a socket address holds.
class RuntimeDir {
 public:
  // mkdtemp replaces the X's with a unique ending in place, hence the writable array. If it fails,
  // path_ stays empty and the destructor removes nothing.
  RuntimeDir() {
    char name[] = "/tmp/qy-run-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~RuntimeDir() {
    // The overload with an error code does not throw on a file system error, as a destructor must
    // not.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string string() const { return path_.string(); }

 private:
  fs::path path_;
};

// Each test gets its own home, data, cache, config and runtime folders, so neither settings nor
// the single-instance socket of one test reach another.
class RunApplicationTest : public ::testing::Test {
 protected:
  RunApplicationTest()
      : home_env_("HOME", home_.path().string()),
        data_env_("XDG_DATA_HOME", (home_ / "data").string()),
        cache_env_("XDG_CACHE_HOME", (home_ / "cache").string()),
        config_env_("XDG_CONFIG_HOME", (home_ / "config").string()),
        runtime_env_("XDG_RUNTIME_DIR", runtime_.string()) {}

  int run(Startup startup) {
    char arg0[] = "quillory";
    char* argv[] = {arg0, nullptr};
    return run_application(1, argv, startup);
  }
  // make_shell keeps a reference to `out`, so the Observed must live until run() has returned. The
  // defaults describe a start that succeeds and a loop that ends with 0.
  Startup startup(Observed& out, int code = 0, bool fail_menu = false, bool has_index = true) {
    Startup s;
    s.make_shell = [&out, code, fail_menu](const shell::DesktopOptions&)
        -> Result<std::unique_ptr<shell::DesktopShell>> {
      return std::unique_ptr<shell::DesktopShell>(new ObservingShell(out, code, fail_menu));
    };
    s.make_assets = [has_index] { return std::make_unique<Index>(has_index); };
    return s;
  }

  // The order matters: the variables below are initialised from these two folders and, as members
  // are destroyed in reverse, are gone before the folders are.
  testing::TempDir home_;
  RuntimeDir runtime_;
  testing::ScopedEnv home_env_, data_env_, cache_env_, config_env_, runtime_env_;
};

TEST_F(RunApplicationTest, StartsWindowsAndReturnsTheLoopsCode) {
  Observed out;
  // 7 is neither the 0 of a plain success nor the 101 of a failed start, so it can only have come
  // from the loop.
  EXPECT_EQ(run(startup(out, 7)), 7);
  ASSERT_TRUE(out.ran);
  // Main first: its page loads while the services start.
  EXPECT_EQ(out.labels, (std::vector<std::string>{"main", "edge", "snip", "note_1", "note_2"}));
  EXPECT_TRUE(out.main_visible);
  EXPECT_TRUE(out.states);
  ASSERT_TRUE(out.bridge_reply);
  // The optional is set but the Result in it is an error: the bridge was connected and refused the
  // unknown command.
  ASSERT_FALSE(*out.bridge_reply);
  EXPECT_EQ(out.bridge_reply->error().text(), "Command no_such_command not found");
  // The media relay ran as a service: started after main's window and before the others and
  // the loop (so before any page runs), stopped at exit.
  ASSERT_TRUE(out.media_origin.starts_with("http://127.0.0.1:")) << out.media_origin;
  EXPECT_EQ(out.windows_at_origin, std::vector<std::string>{"main"});
  EXPECT_TRUE(out.relay_answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out.relay_answer;
  // run_application has returned, so the same port must now refuse connections, which ask_port
  // reports as "".
  EXPECT_EQ(ask_port(origin_port(out.media_origin), "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(RunApplicationTest, FailuresEndWith101) {
  struct Case {
    const char* what;
    bool fail_menu, has_index, fail_shell;
  };
  // Each row breaks one stage of the start: the menu set by the setup hook, the entry document, or
  // the shell itself. The last is checked by its exit code and the missing loop alone.
  const Case cases[] = {
      {"setup hook", true, true, false},
      {"context without an entry document", false, false, false},
      {"no display", false, true, true},
  };
  for (const auto& c : cases) {
    Observed out;
    Startup s = startup(out, 0, c.fail_menu, c.has_index);
    if (c.fail_shell)
      s.make_shell = [](const shell::DesktopOptions&) -> Result<std::unique_ptr<shell::DesktopShell>> {
        return fail("cannot open the X11 display");
      };
    ::testing::internal::CaptureStderr();
    int code = run(s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101) << c.what;
    EXPECT_FALSE(out.ran) << c.what << ": no event loop after a failed start";
    if (c.fail_menu) {
      EXPECT_NE(err.find("error encountered during setup hook: menu refused"), std::string::npos) << err;
    }
    if (!c.has_index) {
      EXPECT_NE(err.find("the generated application context failed during creation"), std::string::npos) << err;
    }
  }
}

// Settings writers killed between their temporary and its rename, a few times over: the next
// start removes what they left, beside the legacy files' leftovers, and keeps the settings.
TEST_F(RunApplicationTest, StartUpRemovesTheTemporariesOfKilledWriters) {
  fs::path data = app_data_dir();
  fs::create_directories(data);
  write_text(data / "shortcuts.json", "{}");
  // shortcuts.json comes twice, so two leftovers for the same target must be able to lie side by
  // side. The four killed writers and the older-style file written below make the 5 expected.
  const char* files[] = {"shortcuts.json", "network_proxy.txt", "ai_analysis_config.json", "shortcuts.json"};
  for (const char* name : files) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AtomicWrite killed;
      // SIGKILL cannot be caught, so no clean-up of the writer runs and its temporary stays.
      // Should the hook never be called, the child leaves through _exit(3), without running the
      // test program's exit handlers, and WIFSIGNALED catches it.
      killed.before_rename = [](const fs::path&) { ::kill(::getpid(), SIGKILL); };
      (void)write_file_atomic(data / name, "new", killed);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to die before its rename";
  }
  write_text(data / "mobrel_folders.json.tmp.1700000000000", "partial");
  auto temporaries = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(data))
      n += e.path().filename().string().find(".tmp") != std::string::npos;
    return n;
  };
  // Without this check the test would also pass if the writers had left nothing to remove.
  ASSERT_EQ(temporaries(), 5u);

  Observed out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(startup(out)), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_NE(err.find("removed 5 leftover temporary files"), std::string::npos) << err;
  // None of the killed writes may have reached its target: "new" here would mean that a temporary
  // was renamed after all.
  EXPECT_EQ(read_text(data / "shortcuts.json"), "{}");
}

TEST_F(RunApplicationTest, SecondLaunchHandsOverAndEnds) {
  // This test plays the first instance itself by holding the socket that run_application will then
  // find taken.
  auto primary = shell::SingleInstance::claim(shell::single_instance_socket_path());
  ASSERT_TRUE(primary);
  ASSERT_EQ((*primary)->role(), shell::SingleInstance::Role::Primary);
  std::atomic<bool> stop{false}, activated{false};
  // run() occupies the test's own thread, so the first instance answers from another. 500 tries 10
  // ms apart give it about five seconds.
  std::thread answer([&] {
    for (int i = 0; i < 500 && !stop && !activated; ++i) {
      if ((*primary)->accept_activation()) activated = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Observed out;
  int code = run(startup(out));
  // Set before the join, so the thread ends promptly even when no activation ever came.
  stop = true;
  answer.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(out.ran) << "the second launch builds no windows";
  EXPECT_TRUE(activated);
}

// Before it asks for the restart, the old image starts a child of its own (as WebKit starts its
// web processes) and opens a listening socket without close-on-exec (as asio and curl open theirs),
// and writes down every port it listens on.
class RestartingShell : public ObservingShell {
 public:
  RestartingShell(Observed& out, fs::path report) : ObservingShell(out, 0, false), report_(std::move(report)) {}
  int run() override {
    ObservingShell::run();
    std::ofstream report(report_, std::ios::app);
    char sleep[] = "/bin/sleep";
    char sixty[] = "60";
    char* argv[] = {sleep, sixty, nullptr};
    pid_t web = 0;
    if (::posix_spawn(&web, sleep, nullptr, nullptr, argv, ::environ) == 0) report << "child " << web << "\n";
    // Without SOCK_CLOEXEC this socket would survive an exec, so the new image finds it closed
    // only if the restart took care of it.
    int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; listening_ports() finds out which.
    // It therefore has to be called after listen.
    if (::bind(leaked, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(leaked, 1);
    for (const auto& [address, port] : listening_ports()) report << "port " << address << " " << port << "\n";
    // A replaced image runs no destructors, so its private folders would stay behind. The test
    // that started it removes them by these lines.
    report << "home " << std::getenv("HOME") << "\n";
    report << "runtime " << std::getenv("XDG_RUNTIME_DIR") << "\n";
    // Text still in the stream's buffer would be lost with the old image. The role is changed
    // before the restart too, as the new image takes over the environment.
    report.close();
    ::setenv(kRestartRole, "restarted", 1);
    restart();
    return 0;
  }

 private:
  fs::path report_;
};

// The body runs three times: as the plain test, which starts a child; in that child as the "app"
// that restarts; and in the image that replaces it. The filter keeps the later two to this test.
TEST_F(RunApplicationTest, ARestartIsAFreshStart) {
  const std::string self_filter = "--gtest_filter=RunApplicationTest.ARestartIsAFreshStart";
  if (role() == "") {
    testing::TempDir dir;
    const fs::path report = dir / "report";
    testing::ScopedEnv as_app(kRestartRole, "app");
    testing::ScopedEnv report_env(kRestartReport, report.string());
    auto self = executable_path();
    ASSERT_TRUE(self);
    // An exec keeps the process id, so the exit code awaited here is that of the restarted image.
    ChildRun run = run_child({self->string(), self_filter}, true, std::chrono::seconds(120));
    const std::string said = run.out + run.err;
    EXPECT_FALSE(run.timed_out) << said;
    EXPECT_EQ(run.exit_code, 0) << said;
    const std::string text = read_text(report);
    EXPECT_NE(text.find("child "), std::string::npos) << text;
    EXPECT_NE(text.find("port "), std::string::npos) << text;
    // Written last and only if no check failed, so it also proves that the third stage was
    // reached, which exit code 0 alone would not.
    EXPECT_NE(text.find("restarted ok"), std::string::npos) << text << said;
    std::istringstream lines(text);
    // getline keeps the blank after the key: "home /x" gives the value " /x", and substr(1) drops
    // it.
    for (std::string key, value; lines >> key && std::getline(lines, value);)
      if (key == "home" || key == "runtime") fs::remove_all(value.substr(1));
    return;
  }
  // Set by the first stage and inherited by both others; a path cannot be built from a null
  // pointer.
  const fs::path report = std::getenv(kRestartReport);
  if (role() == "app") {
    Observed out;
    Startup s = startup(out);
    s.make_shell = [&out, report](const shell::DesktopOptions&) -> Result<std::unique_ptr<shell::DesktopShell>> {
      return std::unique_ptr<shell::DesktopShell>(new RestartingShell(out, report));
    };
    auto self = executable_path();
    ASSERT_TRUE(self);
    // The restart repeats these arguments, so the filter must be among them for the new image to
    // end up in this test again.
    std::string arg0 = self->string(), arg1 = self_filter;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    run_application(2, argv, s);
    ADD_FAILURE() << "the restart did not replace the process";
    return;
  }
  // The new image.
  ASSERT_EQ(role(), "restarted");
  EXPECT_EQ(g_descriptors_at_start, (std::vector<int>{0, 1, 2})) << "nothing of the old image is open";
  std::string children;
  // Children stay with a process across an exec, so one that was not ended, or ended but not
  // reaped, would show up here with its state.
  for (const auto& child : testing::child_processes()) children += fmt::format("{}({}) ", child.pid, child.state);
  EXPECT_EQ(children, "") << "the old image's children were ended and reaped";
  std::istringstream lines(read_text(report));
  int ports = 0;
  for (std::string key; lines >> key;) {
    if (key == "port") {
      uint32_t address = 0;
      int port = 0;
      lines >> address >> port;
      ++ports;
      EXPECT_TRUE(port_free(address, static_cast<uint16_t>(port))) << "port " << port << " is taken";
    } else if (key == "child") {
      int pid = 0;
      lines >> pid;
      EXPECT_FALSE(testing::process_info(pid)) << "the old child " << pid << " still exists";
    } else {
      std::string rest;
      std::getline(lines, rest);
    }
  }
  // Keeps the loop above from passing on a report without ports.
  EXPECT_GE(ports, 2) << "the media relay's and the planted socket's ports at least";
  if (!HasFailure()) std::ofstream(report, std::ios::app) << "restarted ok\n";
}

}  // namespace
}  // namespace quillory
