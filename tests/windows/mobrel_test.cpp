/*
 * Drives the open_mobrel and close_mobrel commands, and the locks and launch state that can turn
 * an open into something else, then checks where "main" ends up and which events were sent. Most
 * placement cases start with "main" hidden, because a visible window normally keeps its position.
 * The vertical anchor comes from a recorded strip top, else from the "edge" window, else from the
 * centre of the work area. Locks, strip top and workbench state live outside the shell, and the
 * tests set them directly or through commands.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/time.h"
#include "window_fixture.h"
#include "windows/main_window.h"

namespace quillory::windows {
namespace {

using testing::monitor;
using testing::WindowFixture;

struct MobrelFixture : WindowFixture {
  // One monitor whose work area is (x, y, w, h); main hidden so that it is placed.
  void work_area(int64_t x, int64_t y, int64_t w, int64_t h) {
    // The monitor frame starts at y 0 and the work area at y, so a y above 0 leaves a bar at the
    // top that placement has to respect.
    shell.set_monitors({monitor(x, 0, w, y + h, x, y, w, h)});
    (void)shell.hide_window("main");
    place("main", x, y, 900, 600);
    (void)shell.hide_window("main");
  }
  CommandReply open(double w, double h, std::optional<std::string> mode = std::nullopt) {
    Json args{{"width", w}, {"height", h}};
    // Without a mode the key is left out rather than sent as null, so such calls cover the
    // command's own default.
    if (mode) args["mode"] = *mode;
    return call("open_mobrel", args);
  }
};

TEST(OpenMobrel, ClampsTheSizeAndSitsFlushRight) {
  struct Case {
    int64_t area_width;
    double width, height;
    double want_w, want_h;
  };
  const Case cases[] = {
      {1440, 600, 300, 880, 560},
      {1440, 2000, 700, 1400, 700},  // work area width - 40
      {800, 2000, 700, 880, 700},    // never below 880
  };
  for (const auto& c : cases) {
    MobrelFixture f;
    f.work_area(0, 25, c.area_width, 875);
    ASSERT_TRUE(f.open(c.width, c.height)) << c.width;
    auto m = f.window("main");
    EXPECT_EQ(m.config.width, c.want_w) << c.width;
    EXPECT_EQ(m.config.height, c.want_h) << c.width;
    // In the 800 wide work area the minimum width of 880 wins, so x is 800 - 880 = -80: the window
    // stays flush right and runs out on the left.
    EXPECT_EQ(m.x, c.area_width - c.want_w) << c.width;
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.min_size->width, 880);
    EXPECT_EQ(f.events_for("main"), std::vector<std::string>{"mobrel-opened"});
  }
}

TEST(OpenMobrel, EdgeModeCentresOnTheStripAnchor) {
  // Room is twice the distance from the anchor to the nearer margin, 12 inside the work area. In
  // the first row the anchor is 25 + 48 = 73, so the room is 2 * (73 - 25 - 12) = 72. With less
  // than 560 the height is kept and the window slides to the margin; otherwise the height shrinks
  // to the room and the window stays centred. In the last row the room is 2 * (888 - 700) = 376,
  // so the top slides to 888 - 700 = 188.
  struct Case {
    int64_t y, height;
    double strip_top;  // anchor = strip top + min(height, 96) / 2
    double asked;
    double want_top, want_height;
  };
  const Case cases[] = {
      {25, 850, 25, 700, 37, 700},    // room 72 < 560: keeps 700, 12 below the top
      {0, 900, 402, 700, 100, 700},   // anchor 450: centred
      {0, 1200, 352, 1000, 12, 776},  // anchor 400: room 776 >= 560, shrinks
      {0, 900, 652, 700, 188, 700},   // anchor 700: bottom 12 above the work area's bottom
  };
  for (const auto& c : cases) {
    MobrelFixture f;
    f.work_area(0, c.y, 1440, c.height);
    set_edge_strip_top(c.strip_top);
    ASSERT_TRUE(f.open(960, c.asked, "edge"));
    EXPECT_EQ(f.window("main").y, c.want_top) << c.strip_top;
    EXPECT_EQ(f.window("main").config.height, c.want_height) << c.strip_top;
  }
}

TEST(OpenMobrel, EdgeAnchorWithoutARecordedStrip) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  // The room around 148 is 2 * (148 - 12) = 272, below 560, so the full 700 is kept and the top
  // stops at 12.
  f.place("edge", 1420, 100, 20, 96);  // centre 148
  ASSERT_TRUE(f.open(960, 700));
  EXPECT_EQ(f.window("main").y, 12) << "slides to keep the top margin";
  EXPECT_FALSE(f.window("edge").visible);
  ASSERT_TRUE(f.shell.close_window("edge"));
  // "main" has to be hidden again, or the next open would keep its position instead of looking for
  // an anchor. With "edge" closed the anchor is 450, and 450 - 350 gives 100.
  ASSERT_TRUE(f.shell.hide_window("main"));
  ASSERT_TRUE(f.open(960, 700));
  EXPECT_EQ(f.window("main").y, 100) << "work area centre";
}

TEST(OpenMobrel, ASquareOrStripNeverPlacedTellsNoPlace) {
  // A trigger window hidden since start-up has no place; its made-up position is no anchor.
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  ASSERT_TRUE(f.shell.hide_window("edge"));
  // The window still exists here, unlike in the test above; losing its place alone must send the
  // anchor back to the centre.
  f.shell.forget_place("edge");
  ASSERT_TRUE(f.open(960, 700));
  EXPECT_EQ(f.window("main").y, 100) << "centred on the work area, not on a place the strip never had";
  EXPECT_EQ(f.window("main").config.height, 700);
  ASSERT_TRUE(f.shell.hide_window("main"));
  ASSERT_TRUE(f.open(960, 700, "float"));
  EXPECT_EQ(f.window("main").x, 480) << "at the right, as without a square";
  EXPECT_EQ(f.window("main").y, 100);
}

TEST(OpenMobrel, FloatModeSitsBesideTheSquare) {
  // The square's centre is 562 + 28 = 590, so a height of 660 gives the top 590 - 330 = 260 in
  // each row. The second square is centred exactly, 1252 + 28 = 1280 of 2560, which pins the tie
  // to the left side.
  struct Case {
    double square_x;
    std::string mode;
    double want_x, want_y;
  };
  const Case cases[] = {
      {0, "float", 68, 260},       // left edge: to its right, 12 away (0 + 56 + 12)
      {1252, "float", 360, 260},   // middle of 2560: to its left (1252 - 880 - 12)
      {1252, "Float", 1680, 260},  // any other spelling is edge mode: flush right
  };
  for (const auto& c : cases) {
    MobrelFixture f;
    f.work_area(0, 0, 2560, 1400);
    f.place("edge", c.square_x, 562, 56, 56);  // centre y 590
    ASSERT_TRUE(f.open(880, 660, c.mode));
    EXPECT_EQ(f.window("main").x, c.want_x) << c.mode << c.square_x;
    EXPECT_EQ(f.window("main").y, c.want_y) << c.mode << c.square_x;
  }
}

TEST(OpenMobrel, FloatModeWithoutASquareCentresAtTheRight) {
  MobrelFixture f;
  f.work_area(0, 0, 2560, 1400);
  // The square exists but its state cannot be read. The open must still succeed, with x 2560 - 880
  // = 1680 and y (1400 - 600) / 2 = 400.
  f.shell.refuse("window_state", "edge");
  ASSERT_TRUE(f.open(880, 600, "float"));
  EXPECT_EQ(f.window("main").x, 1680);
  EXPECT_EQ(f.window("main").y, 400);
}

TEST(OpenMobrel, AVisibleMobrelKeepsItsPlaceUnlessTheStartupLockHolds) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  ASSERT_TRUE(f.open(900, 600));
  // At y 500 a height of 600 would end at 1100, so the window moves up to 900 - 600 = 300. This
  // clamp goes right to the work area's edge, without the margin of 12 used when placing by an
  // anchor.
  ASSERT_TRUE(f.shell.set_position("main", {100, 500}));
  ASSERT_TRUE(f.open(1000, 600));
  EXPECT_EQ(f.window("main").x, 100);
  EXPECT_EQ(f.window("main").y, 300) << "clamped into the work area";
  EXPECT_EQ(f.window("main").config.width, 1000);
  // The largest deadline keeps the start-up lock active whatever the clock says. The visible
  // window then loses its position and goes flush right, to 1440 - 1000 = 440.
  startup_close_lock_deadline().store(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(f.open(1000, 600));
  EXPECT_EQ(f.window("main").x, 440) << "re-placed during the start-up lock";
}

TEST(OpenMobrel, AFullSizeMobrelIsPlacedAgain) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  // Three pixels short of the work area on both axes still has to count as full size, so the
  // visible window is placed at 1440 - 900 = 540 instead of staying at 0.
  f.place("main", 0, 0, 1437, 897);
  ASSERT_TRUE(f.shell.show_window("main"));
  ASSERT_TRUE(f.open(900, 600));
  EXPECT_EQ(f.window("main").x, 540);
}

TEST(OpenMobrel, AMaximizedMobrelIsUnmaximizedBeforeItIsPlaced) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  ASSERT_TRUE(f.open(900, 600));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(f.shell.toggle_maximize("main"));
    ASSERT_TRUE(f.window("main").maximized);
    // The width changes with each round, so a size restored from the round before cannot pass. The
    // window must also end each round unmaximized, or the next toggle would restore it instead of
    // maximizing it.
    ASSERT_TRUE(f.open(950 + round, 620));
    EXPECT_FALSE(f.window("main").maximized) << round;
    EXPECT_EQ(f.window("main").config.width, 950 + round);
    EXPECT_EQ(f.window("main").config.height, 620);
  }
  ASSERT_TRUE(f.open(960, 620));
  EXPECT_FALSE(f.window("main").maximized) << "a window that is not maximized stays so";
}

TEST(OpenMobrel, AntiTouchLockRetractsOutsideTheStartupLock) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  ASSERT_TRUE(f.shell.show_window("main"));
  ASSERT_TRUE(f.shell.show_window("edge"));
  // No start-up lock is active, so this lock turns the open into a retract: the command succeeds
  // with null, hides both windows and sends "mobrel-closed" instead of "mobrel-opened".
  anti_touch_lock().store(true);
  auto r = f.open(900, 600);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(f.window("main").visible);
  EXPECT_FALSE(f.window("edge").visible);
  EXPECT_EQ(f.events_for("main"), std::vector<std::string>{"mobrel-closed"});
  startup_close_lock_deadline().store(deadline_after(now_ms(), 16000));
  ASSERT_TRUE(f.open(900, 600));
  EXPECT_TRUE(f.window("main").visible) << "opens normally during the start-up lock";
}

TEST(OpenMobrel, PostInstallHidesUntilTheFirstConsume) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  ASSERT_TRUE(f.shell.show_window("main"));
  ASSERT_TRUE(f.shell.show_window("edge"));
  post_install_launch_pending().store(true);
  // The start-up lock would let an open through, so setting it as well shows that the pending
  // launch takes precedence. The retract is silent here, without even "mobrel-closed".
  startup_close_lock_deadline().store(deadline_after(now_ms(), 16000));
  ASSERT_TRUE(f.open(900, 600));
  EXPECT_FALSE(f.window("main").visible);
  EXPECT_FALSE(f.window("edge").visible);
  EXPECT_TRUE(f.events_for("main").empty());
  Json args{{"width", 900}, {"height", 600}};
  // The first consume takes the pending flag, opens "main" and ends the start-up lock; the second
  // finds the flag spent and returns false.
  EXPECT_EQ(*f.call("consume_post_install_launch", args), Json(true));
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_EQ(startup_close_lock_deadline().load(), 0u);
  EXPECT_EQ(*f.call("consume_post_install_launch", args), Json(false));
  // The arguments are checked even though nothing is pending any more.
  EXPECT_EQ(f.call("consume_post_install_launch", Json{{"width", 900}}).error().text(),
            "invalid args `height` for command `consume_post_install_launch`: "
            "command consume_post_install_launch missing required key height");
}

TEST(OpenMobrel, FailuresAndMissingMain) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  f.shell.refuse("set_position", "main");
  f.shell.refuse("set_always_on_top", "main");
  // Both requests are refused, yet the error is the one for the position, since a refused flag
  // does not stop the open.
  EXPECT_EQ(f.open(900, 600).error().text(), shell::HeadlessShell::refused_text("set_position", "main"));
  EXPECT_FALSE(f.window("main").visible) << "no show after a refused position";
  EXPECT_TRUE(f.events_for("main").empty());
  f.shell.clear_refusals();
  f.shell.refuse("set_always_on_top", "main");
  EXPECT_TRUE(f.open(900, 600)) << "flag refusals are ignored";
  f.shell.set_monitors({});
  (void)f.shell.hide_window("main");
  EXPECT_EQ(f.open(900, 600).error().text(), "no monitor");
  ASSERT_TRUE(f.shell.close_window("main"));
  EXPECT_EQ(f.open(900, 600).error().text(), "main window not found");
  EXPECT_EQ(f.call("close_mobrel").error().text(), "main window not found");
  // The lock is looked at before the window is looked up, so the call that has just failed without
  // "main" now succeeds.
  anti_touch_lock().store(true);
  EXPECT_TRUE(f.open(900, 600)) << "the gate succeeds without main";
}

TEST(OpenMobrel, WorkbenchOnlyShows) {
  MobrelFixture f;
  f.work_area(0, 0, 1440, 900);
  // Position and size differ from what a normal open would give here, x 540 and width 900, so
  // keeping them shows that nothing was placed.
  f.place("main", 10, 20, 1000, 700);
  ASSERT_TRUE(f.shell.set_always_on_top("main", true));
  ASSERT_TRUE(f.call("set_main_workbench_active", {{"active", true}}));
  EXPECT_FALSE(f.window("main").config.always_on_top);
  ASSERT_TRUE(f.open(900, 600));
  auto m = f.window("main");
  EXPECT_TRUE(m.visible);
  EXPECT_EQ(m.x, 10);
  EXPECT_EQ(m.config.width, 1000);
}

TEST(CloseMobrel, ShowsWithNormalFlags) {
  MobrelFixture f;
  ASSERT_TRUE(f.shell.set_always_on_top("main", true));
  // The command leaves "main" on screen: it drops always-on-top, shows the window and announces
  // "mobrel-opened", even to other windows.
  auto r = f.call("close_mobrel", {{"mode", "edge"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(f.window("main").visible);
  EXPECT_FALSE(f.window("main").config.always_on_top);
  EXPECT_EQ(f.events_for("edge"), std::vector<std::string>{"mobrel-opened"});
}

TEST(CloseLocks, StartupLockAndAntiTouchCommands) {
  WindowFixture f;
  ASSERT_TRUE(f.call("set_startup_close_lock", {{"ms", 5000}}));
  EXPECT_TRUE(startup_close_lock_active());
  // Zero stores a deadline of 0, not the current time, and so ends the lock at once.
  ASSERT_TRUE(f.call("set_startup_close_lock", {{"ms", 0}}));
  EXPECT_EQ(startup_close_lock_deadline().load(), 0u);
  EXPECT_FALSE(startup_close_lock_active());
  // Adding the current time to this value would overflow, so the stored deadline has to saturate.
  ASSERT_TRUE(f.call("set_startup_close_lock", {{"ms", std::numeric_limits<uint64_t>::max()}}));
  EXPECT_EQ(startup_close_lock_deadline().load(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(f.call("set_startup_close_lock", {{"ms", -1}}));
  ASSERT_TRUE(f.call("set_anti_touch_lock", {{"locked", true}}));
  EXPECT_TRUE(anti_touch_lock().load());
  EXPECT_FALSE(f.call("set_anti_touch_lock", Json::object()));
}

}  // namespace
}  // namespace quillory::windows
