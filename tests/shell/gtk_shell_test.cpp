// The desktop shell itself on a private X server: how events sent from other threads wait in
// its main loop, and that nothing of them is left there once the shell is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "testing/test_support.h"

namespace quillory {
namespace {

// Xvfb on a display it picks itself (-displayfd), for the whole test program.
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes takes its server with it
      ::dup2(fds[1], 3);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    // Xvfb writes the number and a newline once it accepts clients; EOF means it failed.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static const std::string& display() { return display_; }

 private:
  pid_t pid_ = -1;
  static inline std::string display_;
};

[[maybe_unused]] const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// Runs what the main loop has ready, up to a bound.
void run_ready(int bound = 1000) {
  for (int i = 0; i < bound && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(GtkShellTeardown, AFlushWaitingInTheLoopGoesWithTheShell) {
  if (PrivateDisplay::display().empty()) GTEST_SKIP() << "Xvfb is not available";
  testing::TempDir dir;
  shell::DesktopOptions options;
  options.data_dir = dir.path() / "data";
  options.cache_dir = dir.path() / "cache";
  auto made = shell::make_gtk_shell(options);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<shell::DesktopShell> desktop = std::move(*made);
  void* const address = desktop.get();

  // An event from another thread right after a flush waits out the gap in a source of the
  // shell's own. Under load the send may come after the gap, when it goes at once: try again.
  bool waiting = false;
  for (int attempt = 0; attempt < 200 && !waiting; ++attempt) {
    run_ready();
    std::thread([&] { desktop->emit("tick", attempt); }).join();
    waiting = g_main_context_find_source_by_user_data(nullptr, address) != nullptr;
  }
  ASSERT_TRUE(waiting) << "no flush waited in the loop";

  desktop.reset();
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, address), nullptr)
      << "a source still points at the destroyed shell";
  run_ready();  // and running the loop touches nothing of it
}

TEST(GtkShellTeardown, AnEarlierFlushTakesTheWaitingSourceWithIt) {
  if (PrivateDisplay::display().empty()) GTEST_SKIP() << "Xvfb is not available";
  testing::TempDir dir;
  shell::DesktopOptions options;
  options.data_dir = dir.path() / "data";
  options.cache_dir = dir.path() / "cache";
  auto made = shell::make_gtk_shell(options);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<shell::DesktopShell> desktop = std::move(*made);
  void* const address = desktop.get();

  std::thread([&] { desktop->emit("tick", 1); }).join();
  ASSERT_NE(g_main_context_find_source_by_user_data(nullptr, address), nullptr);
  // An event sent on the main thread flushes what waits first; the wait has nothing left to do.
  desktop->emit("tock", 2);
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, address), nullptr);
}

}  // namespace
}  // namespace quillory
