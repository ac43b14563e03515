/*
 * Checks how a window label leads to a monitor's work area, how physical pixels become logical
 * ones, and how much of a bounds or flag change survives when the shell refuses one step. The
 * tests place windows and monitors in a headless shell, call the helper, then read the window back
 * or compare the error text. The last test sends its request from a second thread, so the test
 * thread has to pump the shell.
 */
#include "windows/geometry.h"

#include <gtest/gtest.h>

#include "window_fixture.h"
#include "windows/main_window.h"

namespace quillory::windows {
namespace {

using testing::monitor;
using testing::WindowFixture;

TEST(WorkAreaOfMonitor, FallsBackToTheSecondWindowThenTheFirstMonitor) {
  WindowFixture f;
  f.shell.set_monitors(
      {monitor(0, 0, 1000, 800, 0, 20, 1000, 780), monitor(1000, 0, 1000, 800, 1000, 0, 1000, 760)});
  f.place("edge", 5000, 5000, 20, 96);  // on no monitor
  // x 1100 lies on the second monitor, which spans 1000 to 2000, so the expected height is 760;
  // the first monitor would give 780.
  f.place("main", 1100, 10, 880, 560);
  auto a = work_area_of_monitor(f.shell, "edge", "main");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->x, 1000);
  EXPECT_EQ(a->height, 760) << "the fallback window's monitor, not the first";

  f.place("main", -5000, 0, 880, 560);
  a = work_area_of_monitor(f.shell, "edge", "main");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->x, 0);
  EXPECT_EQ(a->y, 20) << "the work area, not the monitor frame";

  f.shell.set_monitors({});
  EXPECT_EQ(work_area_of_monitor(f.shell, "edge", "main").error().text(), "no monitor");
  EXPECT_EQ(window_monitor_bounds(f.shell, "main").error().text(), "no monitor");
  f.shell.refuse("available_monitors");
  EXPECT_EQ(work_area_of_monitor(f.shell, "edge", std::nullopt).error().text(),
            shell::HeadlessShell::refused_text("available_monitors", ""));
}

TEST(WorkAreaOfMonitor, DividesByTheMonitorsOwnScale) {
  // Scale 2 halves the physical values: y 50 becomes 25 and height 1700 becomes 850, so the bottom
  // is 25 + 850 = 875.
  auto a = monitor_work_area(monitor(0, 0, 2880, 1800, 0, 50, 2880, 1700, 2));
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.y, 25);
  EXPECT_EQ(a.width, 1440);
  EXPECT_EQ(a.height, 850);
  EXPECT_EQ(a.scale_factor, 2);
  EXPECT_EQ(a.right(), 1440);
  EXPECT_EQ(a.bottom(), 875);
}

TEST(SetWindowBounds, ARefusedSizeLeavesThePositionAlone) {
  WindowFixture f;
  f.place("note_1", 10, 20, 300, 300);
  f.shell.refuse("set_size", "note_1");
  EXPECT_EQ(set_window_bounds(f.shell, "note_1", 500, 600, 100, 100).error().text(),
            shell::HeadlessShell::refused_text("set_size", "note_1"));
  EXPECT_EQ(f.window("note_1").x, 10);
  f.shell.clear_refusals();
  // The size goes first and is not rolled back, so refusing the position leaves the width at 100.
  f.shell.refuse("set_position", "note_1");
  EXPECT_FALSE(set_window_bounds(f.shell, "note_1", 500, 600, 100, 100));
  EXPECT_EQ(f.window("note_1").config.width, 100) << "the new size stays";
}

TEST(NormalWindowFlags, ARefusedRequestDoesNotStopTheOthers) {
  WindowFixture f;
  ASSERT_TRUE(f.shell.set_always_on_top("snip", true));
  ASSERT_TRUE(f.shell.set_skip_taskbar("snip", true));
  f.shell.refuse("set_resizable", "snip");
  apply_normal_window_flags(f.shell, "snip");
  EXPECT_FALSE(f.window("snip").config.always_on_top);
  EXPECT_FALSE(f.window("snip").config.skip_taskbar);
  EXPECT_FALSE(f.window("snip").config.resizable) << "refused";
}

TEST(OnMain, CarriesARequestFromAnotherThread) {
  WindowFixture f;
  Status result;
  std::thread worker([&] {
    result = on_main(f.shell, [&] { return f.shell.set_size("note_1", {123, 77}); });
  });
  // This must come before the join: the worker waits in on_main for this thread to run its
  // request, so joining first would hang.
  ASSERT_TRUE(f.shell.wait_and_run_pending(5000));
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(f.window("note_1").config.width, 123);
}

}  // namespace
}  // namespace quillory::windows
