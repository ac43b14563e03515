/*
 * Checks where position_edge puts the edge window and when it stays hidden. By default the window
 * becomes a strip 20 wide on the right side of the work area, and with mode float a square of 56.
 * The tests send commands through EdgeFixture and read back the window's state and main's events.
 * The strip's last top and the locks that keep it hidden live outside the fixture, behind free
 * functions, so a test that sets a lock has to reset it.
 */
#include "windows/edge_window.h"

#include <gtest/gtest.h>

#include <limits>

#include "window_fixture.h"

namespace quillory::windows {
namespace {

using testing::monitor;
using testing::WindowFixture;

struct EdgeFixture : WindowFixture {
  // Main has to be hidden, because the edge is not shown while main is visible. The work area
  // starts at y 25, so a placement that uses the monitor's top instead gives other numbers.
  EdgeFixture() {
    shell.set_monitors({monitor(0, 0, 1440, 900, 0, 25, 1440, 875)});
    (void)shell.hide_window("main");
  }
  // extra is merged over the default height, so a test names only the arguments it varies.
  CommandReply position(Json extra = Json::object()) {
    Json args{{"height", 800}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("position_edge", args, "edge");
  }
  int shown_events() {
    int n = 0;
    for (const auto& e : events_for("main")) n += e == "edge-shown";
    return n;
  }
};

TEST(PositionEdge, StripHeightFollowsTheWorkArea) {
  struct Case {
    int64_t height;
    double want;
  };
  // The strip is 96 high unless the work area is lower, and at least 1: a height of 80 gives 80,
  // and 0 gives 1. Its x is 1440 - 20 = 1420 in each row.
  for (const auto& c : std::vector<Case>{{875, 96}, {80, 80}, {0, 1}}) {
    EdgeFixture f;
    f.shell.set_monitors({monitor(0, 0, 1440, 900, 0, 25, 1440, c.height)});
    ASSERT_TRUE(f.position()) << c.height;
    auto e = f.window("edge");
    EXPECT_EQ(e.config.height, c.want) << c.height;
    EXPECT_EQ(e.config.width, 20);
    EXPECT_EQ(e.x, 1420);
    EXPECT_TRUE(e.visible);
    EXPECT_TRUE(e.config.always_on_top);
    EXPECT_EQ(f.shown_events(), 1);
  }
}

TEST(PositionEdge, TopIsClampedAndRecorded) {
  struct Case {
    std::optional<double> y;
    double want;
  };
  // The lowest top that keeps the whole strip inside is 25 + 875 - 96 = 804.
  const Case cases[] = {
      {std::nullopt, 414.5},  // centred: 25 + (875 - 96) / 2
      {5000, 804},            // bottom on the work area's bottom
      {-50, 25},              // top on the work area's top
  };
  for (const auto& c : cases) {
    EdgeFixture f;
    Json extra = Json::object();
    if (c.y) extra["y"] = *c.y;
    ASSERT_TRUE(f.position(extra));
    EXPECT_EQ(f.window("edge").y, c.want);
    EXPECT_EQ(edge_strip_top(), c.want) << "the clamped value is recorded";
  }
}

TEST(PositionEdge, ReusesTheRecordedTopAndFloatLeavesIt) {
  EdgeFixture f;
  ASSERT_TRUE(f.position({{"y", 300}}));
  // A float placement leaves the recorded strip top alone, so 300 survives the y of 100 given
  // here.
  ASSERT_TRUE(f.position({{"mode", "float"}, {"x", 100}, {"y", 100}}));
  EXPECT_EQ(f.window("edge").config.width, 56);
  EXPECT_EQ(edge_strip_top(), 300);
  ASSERT_TRUE(f.position({{"mode", "FLOAT"}}));
  EXPECT_EQ(f.window("edge").config.width, 20) << "only exactly float is the square";
  EXPECT_EQ(f.window("edge").y, 300);
}

TEST(PositionEdge, HiddenWhileMainShowsOrALockHolds) {
  for (int gate = 0; gate < 3; ++gate) {
    EdgeFixture f;
    ASSERT_TRUE(f.shell.show_window("edge"));
    if (gate == 0) {
      ASSERT_TRUE(f.shell.show_window("main"));
    } else if (gate == 1) {
      // The largest value is a deadline that has not passed, whatever the clock says.
      startup_close_lock_deadline().store(std::numeric_limits<uint64_t>::max());
    } else {
      anti_touch_lock().store(true);
    }
    // A held placement is a success with a null reply. That nothing happened shows only in the
    // window, the events and the unrecorded top.
    auto r = f.position();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(f.window("edge").visible) << gate;
    EXPECT_EQ(f.shown_events(), 0) << gate;
    EXPECT_FALSE(edge_strip_top()) << gate;
    // Clears the lock set in this round, so it cannot hold the edge back in a later round or test.
    testing::reset_window_cells();
  }
}

TEST(ShowAndHideEdge, ShowOnlyHides) {
  EdgeFixture f;
  ASSERT_TRUE(f.position());
  ASSERT_TRUE(f.call("show_edge", {{"height", 1}}));
  EXPECT_FALSE(f.window("edge").visible);
  EXPECT_FALSE(f.call("show_edge", Json::object())) << "height is required";
  ASSERT_TRUE(f.position());
  ASSERT_TRUE(f.call("hide_edge"));
  EXPECT_FALSE(f.window("edge").visible);
  ASSERT_TRUE(f.call("refresh_edge_drop_targets", Json::object(), "edge"));
  ASSERT_TRUE(f.shell.close_window("edge"));
  // With the window gone show_edge still succeeds, while hide_edge and position_edge report it
  // missing.
  EXPECT_TRUE(f.call("show_edge", {{"height", 1}}));
  EXPECT_EQ(f.call("hide_edge").error().text(), "edge window not found");
  EXPECT_EQ(f.position().error().text(), "edge window not found");
}

TEST(PositionEdge, FloatPlacement) {
  struct Case {
    const char* name;
    Json args;
    bool readable;
    double want_x, want_y;
    bool placed = true;  // false: hidden since start-up, never shown nor moved
  };
  // The defaults are 1440 - 56 - 24 = 1360 and 25 + 875 - 56 - 24 = 820. The right limit is 1440 -
  // 56 = 1384 on the first monitor and 2880 - 56 = 2824 on the second. At x 1412 the square's
  // middle is 1412 + 28 = 1440, exactly on the border, and the first monitor takes it.
  const Case cases[] = {
      {"default: 24 from the right and bottom", Json::object(), false, 1360, 820},
      {"only x keeps the current y", {{"x", 500}}, true, 500, 333},
      {"only x without a readable position uses the default y", {{"x", 500}}, false, 500, 820},
      {"clamped inside the work area", {{"x", 1400}, {"y", 0}}, true, 1384, 25},
      {"beyond every monitor: the nearest", {{"x", 3100}, {"y", 400}}, true, 2824, 400},
      {"on the border: the first monitor that holds it", {{"x", 1412}, {"y", 400}}, true, 1384, 400},
      {"never placed: the default", Json::object(), true, 1360, 820, false},
      {"only x, never placed: the default y", {{"x", 500}}, true, 500, 820, false},
  };
  for (const auto& c : cases) {
    EdgeFixture f;
    f.shell.set_monitors(
        {monitor(0, 0, 1440, 900, 0, 25, 1440, 875), monitor(1440, 0, 1440, 900, 1440, 0, 1440, 900)});
    f.place("edge", 200, 333, 56, 56);
    // Both adjustments come after place, which sets a y of 333. That y may be reused only when it
    // can be read and the window was really placed.
    if (!c.readable) f.shell.refuse("window_state", "edge");
    if (!c.placed) f.shell.forget_place("edge");
    Json args = c.args;
    args["mode"] = "float";
    ASSERT_TRUE(f.position(args)) << c.name;
    EXPECT_EQ(f.window("edge").x, c.want_x) << c.name;
    EXPECT_EQ(f.window("edge").y, c.want_y) << c.name;
    EXPECT_EQ(f.window("edge").config.width, 56) << c.name;
  }
}

TEST(PositionEdge, NarrowWorkAreaPinsTheLeftSide) {
  EdgeFixture f;
  // The square is wider than the work area, so the right limit 40 - 56 = -16 lies left of the left
  // side. The left side wins and x is 0.
  f.shell.set_monitors({monitor(0, 0, 40, 900, 0, 0, 40, 900)});
  f.place("edge", 0, 0, 56, 56);
  ASSERT_TRUE(f.position({{"mode", "float"}, {"x", 30}, {"y", 10}}));
  EXPECT_EQ(f.window("edge").x, 0);
  f.shell.set_monitors({});
  EXPECT_EQ(f.position().error().text(), "no monitor");
}

TEST(PositionEdge, RefusedRequestsStopThePlacement) {
  EdgeFixture f;
  f.shell.refuse("set_always_on_top", "edge");
  ASSERT_TRUE(f.position()) << "always on top is ignored";
  ASSERT_TRUE(f.shell.hide_window("edge"));
  // Unlike always on top, a refused move ends the placement with its error. The edge stays hidden,
  // and the event count stays at the one from the first placement.
  f.shell.refuse("set_position", "edge");
  EXPECT_EQ(f.position({{"y", 100}}).error().text(), shell::HeadlessShell::refused_text("set_position", "edge"));
  EXPECT_EQ(edge_strip_top(), 100) << "recorded before the window requests";
  EXPECT_FALSE(f.window("edge").visible);
  EXPECT_EQ(f.shown_events(), 1);
}

}  // namespace
}  // namespace quillory::windows
