/*
 * Covers the commands that resize, move, snap, pin and pass clicks through windows, along with the
 * snapping and rounding arithmetic beneath them. A test places windows in logical coordinates,
 * calls a command by name on behalf of a window label and reads the window back. Snapping works in
 * physical pixels, so its tests use scale 2 and compare doubled coordinates. Commands differ in
 * how they treat a shell refusal: some return it, others swallow it and report success, and the
 * tests pin which does which.
 */
#include "windows/sizing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "window_fixture.h"

namespace quillory::windows {
namespace {

using testing::monitor;
using testing::WindowFixture;

struct SizingFixture : WindowFixture {
  // The work area fills the monitor, so the right edge used in the expected positions is 1440.
  SizingFixture() { shell.set_monitors({monitor(0, 0, 1440, 900, 0, 0, 1440, 900)}); }
};

TEST(ResizeMobrel, KeepsTheRightEdge) {
  struct Case {
    const char* command;
    double width;
    double right_edge;
    double want_x, want_w;
  };
  // "main" starts out spanning 440 to 1440, so keeping the right edge at width 900 gives x 540. A
  // width of 2000 is cut to 1440 - 40 = 1400, giving x 40. A right edge of 3000 is pulled back to
  // 1440, while 1200 is used as given: 1200 - 900 = 300.
  const Case cases[] = {
      {"resize_mobrel", 900, 0, 540, 900},
      {"sync_mobrel_bounds", 900, 0, 540, 900},
      {"resize_mobrel", 2000, 0, 40, 1400},
      {"resize_mobrel_at_right", 900, 3000, 540, 900},  // beyond the work area
      {"resize_mobrel_at_right", 900, 1200, 300, 900},
      {"resize_mobrel_from_right", 900, 0, 440, 900},  // keeps the left edge
  };
  for (const auto& c : cases) {
    SizingFixture f;
    f.place("main", 440, 50, 1000, 700);
    Json args{{"width", c.width}, {"height", 600}};
    // The 0 in the rows of the other commands is therefore never sent.
    if (std::string_view(c.command) == "resize_mobrel_at_right") args["rightEdge"] = c.right_edge;
    ASSERT_TRUE(f.call(c.command, args)) << c.command;
    EXPECT_EQ(f.window("main").x, c.want_x) << c.command << c.width;
    EXPECT_EQ(f.window("main").config.width, c.want_w) << c.command << c.width;
    EXPECT_EQ(f.window("main").y, 50) << c.command;
  }
}

TEST(ResizeMobrel, FromTheRightMayPassTheWorkArea) {
  SizingFixture f;
  f.place("main", 1000, 50, 880, 600);
  // The left edge stays at 1000, so the right edge lands at 1900, 460 past the work area, with no
  // clamp on the position.
  ASSERT_TRUE(f.call("resize_mobrel_from_right", {{"width", 900}, {"height", 600}}));
  EXPECT_EQ(f.window("main").x, 1000);
  EXPECT_EQ(f.window("main").min_size->width, 880);
  EXPECT_EQ(*f.call("get_mobrel_right_edge"), Json(1900.0));
  f.shell.refuse("set_size", "main");
  EXPECT_FALSE(f.call("resize_mobrel", {{"width", 900}, {"height", 600}}));
  ASSERT_TRUE(f.shell.close_window("main"));
  EXPECT_EQ(f.call("resize_mobrel", {{"width", 900}, {"height", 600}}).error().text(), "main window not found");
  EXPECT_EQ(f.call("get_mobrel_right_edge").error().text(), "main window not found");
}

TEST(CallingWindowBounds, UpdateSnapAndDrag) {
  SizingFixture f;
  f.place("note_1", 100, 100, 300, 200);
  // The old right edge is 100 + 300 = 400, so a width of 200 moves x to 200.
  ASSERT_TRUE(f.call("update_bounds", {{"width", 200}, {"height", 100}, {"keepRight", true}}, "note_1"));
  EXPECT_EQ(f.window("note_1").x, 200) << "the right edge before the resize";
  ASSERT_TRUE(f.call("update_bounds", {{"width", 500}, {"height", 100}, {"keepRight", false}}, "note_1"));
  EXPECT_EQ(f.window("note_1").x, 200);
  EXPECT_EQ(f.window("note_1").config.width, 500);

  // This command aligns with the work area, not with the window's own right edge: x is 1440 - 240
  // = 1200, where update_bounds would have kept the edge at 700 and given 460.
  ASSERT_TRUE(f.call("sys_update_bounds", {{"width", 240}, {"height", 100}, {"keepRight", true}}, "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1200);
  ASSERT_TRUE(f.call("snap_to_right", {{"width", 300}, {"height", 100}}, "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1140);
  EXPECT_EQ(f.window("note_1").y, 100);
  // The two drags add up: x goes from 1140 to 1100 to 1000, and y becomes 125.5.
  ASSERT_TRUE(f.call("drag_window", {{"dx", -40}, {"dy", 25.5}}, "note_1"));
  ASSERT_TRUE(f.call("sys_drag_window", {{"dx", -100}, {"dy", 0}}, "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1000);
  EXPECT_EQ(f.window("note_1").y, 126) << "read back in whole physical pixels";

  // The monitor is read before anything changes, so the refusal leaves the width at 300.
  // snap_to_right meets the same refusal but reports success.
  f.shell.refuse("current_monitor", "note_1");
  EXPECT_EQ(
      f.call("sys_update_bounds", {{"width", 10}, {"height", 10}, {"keepRight", true}}, "note_1").error().text(),
      shell::HeadlessShell::refused_text("current_monitor", "note_1"));
  EXPECT_EQ(f.window("note_1").config.width, 300) << "not resized";
  EXPECT_TRUE(f.call("snap_to_right", {{"width", 10}, {"height", 10}}, "note_1")) << "swallowed";
  // Without the window's state there is no right edge to keep, so update_bounds leaves the size
  // alone and still succeeds.
  f.shell.refuse("window_state", "note_1");
  EXPECT_TRUE(f.call("update_bounds", {{"width", 10}, {"height", 10}, {"keepRight", true}}, "note_1"));
  EXPECT_EQ(f.window("note_1").config.width, 300);
  EXPECT_EQ(f.call("drag_window", {{"dx", 1}, {"dy", 1}}, "").error().text(),
            "the command was not called from a window");
}

// Puts two visible notes on a scale of 2, where the snap distance is 14 physical pixels; note_1 is
// the fixed neighbour and note_2 the one that moves.
struct SnapFixture : SizingFixture {
  SnapFixture() {
    shell.set_scale_factor("note_1", 2);
    shell.set_scale_factor("note_2", 2);
    place("note_1", 100, 100, 150, 150);  // physical 200..500 x 200..500
    (void)shell.show_window("note_1");
    (void)shell.show_window("note_2");
  }
  // Doubling undoes the fixture's scale of 2, and rounding removes any error from the logical
  // fraction.
  int64_t physical_x(const std::string& label) { return std::llround(window(label).x * 2); }
};

TEST(MoveCurrentWindowBy, SnapsNotesWithinTheThreshold) {
  struct Case {
    const char* name;
    double start_x, start_y;  // logical, scale 2
    double dx, dy;
    int64_t want_x;  // physical
  };
  // The first row lands at (400 - 145) * 2 = 510, within 14 of the edge at 500; the second lands
  // at 515, which is 15 away. The third ends only 3 away but started on the edge, so it may leave.
  // In the fifth, the dragged note starts at physical y 520, 20 below the neighbour's bottom at
  // 500, so the horizontal match does not count. The last lands at 212 and snaps to the
  // neighbour's left edge at 200.
  const Case cases[] = {
      {"10 px from the right edge snaps onto it", 400, 120, -145, 0, 500},
      {"15 px away stays", 400, 120, -142.5, 0, 515},
      {"dragged 3 px off an edge it sits on is not pulled back", 250, 120, 1.5, 0, 503},
      {"a vertical-only drag still snaps", 255, 120, 0, 5, 500},
      {"vertical spans too far apart", 400, 260, -145, 0, 510},
      {"left edges align", 110, 150, -4, 0, 200},
  };
  for (const auto& c : cases) {
    SnapFixture f;
    f.place("note_2", c.start_x, c.start_y, 150, 150);
    ASSERT_TRUE(f.call("move_current_window_by", {{"dx", c.dx}, {"dy", c.dy}}, "note_2")) << c.name;
    EXPECT_EQ(f.physical_x("note_2"), c.want_x) << c.name;
  }
}

TEST(MoveCurrentWindowBy, HiddenNotesAndOtherLabelsDoNotSnap) {
  SnapFixture f;
  f.place("note_2", 400, 120, 150, 150);
  // The neighbour keeps its place and is merely hidden, so the same drag that snapped before now
  // stays at 510.
  ASSERT_TRUE(f.shell.hide_window("note_1"));
  ASSERT_TRUE(f.call("move_current_window_by", {{"dx", -145}, {"dy", 0}}, "note_2"));
  EXPECT_EQ(f.physical_x("note_2"), 510);

  ASSERT_TRUE(f.shell.show_window("note_1"));
  // Both windows are created with the note configuration, but their labels lack the underscore of
  // "note_1". The label decides: they neither snap nor shrink below 220 x 160.
  for (const char* label : {"notes", "note1"}) {
    ASSERT_TRUE(f.shell.create_window(shell::note_window_config(label)));
    f.shell.set_scale_factor(label, 2);
    f.place(label, 400, 120, 150, 150);
    ASSERT_TRUE(f.call("move_current_window_by", {{"dx", -145}, {"dy", 0}}, label));
    EXPECT_EQ(f.physical_x(label), 510) << label;
    ASSERT_TRUE(f.call("resize_current_window", {{"width", 10}, {"height", 10}}, label));
    EXPECT_EQ(f.window(label).config.width, 220) << label;
    EXPECT_EQ(f.window(label).config.height, 160) << label;
  }
  EXPECT_EQ(f.call("move_current_window_by", {{"dx", INFINITY}, {"dy", 0}}, "note_2").error().text(),
            "invalid move delta");
  EXPECT_EQ(f.call("move_current_window_by", {{"dx", 1}, {"dy", NAN}}, "note_2").error().text(),
            "invalid move delta");
}

TEST(SnapNotePosition, TiesKeepTheEarlierCandidate) {
  // Two neighbours 5 px from each side: the first one in label order wins.
  std::vector<NoteRect> others = {{0, 0, 95, 100}, {205, 0, 100, 100}};
  // The moved rectangle covers 100 to 200. Meeting the first neighbour at 95 or the second at 205
  // shifts it by 5 either way, to x 95 or 105, so a later candidate has to be strictly closer to
  // win.
  auto p = snap_note_position({300, 0}, {-200, 0}, {100, 0}, {100, 100}, others, 7);
  EXPECT_EQ(p.x, 95);
  EXPECT_EQ(snap_threshold(2), 14);
  // The threshold is 7 times the scale, rounded, and at least 4: 7 * 0.25 = 1.75 is raised to 4. A
  // missing scale counts as 1.
  EXPECT_EQ(snap_threshold(0.25), 4);
  EXPECT_EQ(snap_threshold(1.5), 11) << "10.5 rounds away from zero";
  EXPECT_EQ(snap_threshold(std::nullopt), 7);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  // Converting an out-of-range double straight to an integer is undefined in C++, so the value has
  // to be clamped first.
  EXPECT_EQ(round_to_i32(1e20), std::numeric_limits<int32_t>::max());
  // The right edge would be the 32-bit maximum plus 100, so a wrapping sum would turn it negative.
  auto far = snap_note_position({0, 0}, {0, 0}, {std::numeric_limits<int32_t>::max(), 0}, {100, 100}, {}, 7);
  EXPECT_EQ(far.x, std::numeric_limits<int32_t>::max()) << "saturating arithmetic";
}

TEST(ResizeCurrentWindow, Clamps) {
  SizingFixture f;
  ASSERT_TRUE(f.shell.set_min_size("note_1", std::nullopt));
  ASSERT_TRUE(f.call("resize_current_window", {{"width", 10}, {"height", 10}}, "note_1"));
  EXPECT_EQ(f.window("note_1").config.width, 48);
  // The command lowers the window's minimum as well as its size.
  EXPECT_EQ(f.window("note_1").min_size->width, 48);
  ASSERT_TRUE(f.call("resize_current_window", {{"width", 5000}, {"height", 5000}}, "main"));
  EXPECT_EQ(f.window("main").config.width, 920);
  EXPECT_EQ(f.window("main").config.height, 820);
  ASSERT_TRUE(f.call("resize_current_window", {{"width", 5000}, {"height", 5000}}, "note_1"));
  EXPECT_EQ(f.window("note_1").config.width, 5000) << "notes have no upper bound";
}

TEST(LevelCommands, TopmostPinAndPassThrough) {
  SizingFixture f;
  // The label decides the level, not the argument: a note goes on top even with pinned false, and
  // "main" drops to normal even with pinned true. The key must still be present.
  ASSERT_TRUE(f.call("toggle_pin", {{"pinned", false}}, "note_1"));
  EXPECT_TRUE(f.window("note_1").config.always_on_top);
  ASSERT_TRUE(f.shell.set_always_on_top("main", true));
  ASSERT_TRUE(f.call("toggle_pin", {{"pinned", true}}, "main"));
  EXPECT_FALSE(f.window("main").config.always_on_top);
  EXPECT_FALSE(f.call("toggle_pin", Json::object(), "main")) << "pinned is required";

  ASSERT_TRUE(f.call("set_topmost", {{"topmost", true}}, "main"));
  EXPECT_TRUE(f.window("main").config.always_on_top);
  // With the workbench active, the same request that has just raised "main" now lowers it, while a
  // note can still be raised.
  main_workbench_active().store(true);
  ASSERT_TRUE(f.call("set_topmost", {{"topmost", true}}, "main"));
  EXPECT_FALSE(f.window("main").config.always_on_top) << "the workbench keeps main normal";
  ASSERT_TRUE(f.call("set_topmost", {{"topmost", true}}, "note_1"));
  EXPECT_TRUE(f.window("note_1").config.always_on_top);
  f.shell.refuse("set_always_on_top", "note_1");
  EXPECT_FALSE(f.call("set_topmost", {{"topmost", false}}, "note_1"));

  ASSERT_TRUE(f.call("set_mobrel_pass_through", {{"ignore", true}}, "main"));
  EXPECT_TRUE(f.window("main").ignore_cursor_events);
  EXPECT_FALSE(f.window("note_1").ignore_cursor_events);
  // Both commands drive the same window flag, so this one undoes what set_mobrel_pass_through did.
  ASSERT_TRUE(f.call("set_ignore_mouse", {{"ignore", false}}, "main"));
  EXPECT_FALSE(f.window("main").ignore_cursor_events);
}

TEST(ShowSystemNotification, IsNotWiredHere) {
  WindowFixture f;
  EXPECT_EQ(f.call("show_system_notification", {{"title", "a"}, {"body", "b"}}).error().text(),
            "system notifications are only wired for Windows right now");
  // The arguments are checked first, so a missing title is reported instead of the platform
  // message.
  EXPECT_EQ(f.call("show_system_notification", {{"body", "b"}}).error().text(),
            "invalid args `title` for command `show_system_notification`: "
            "command show_system_notification missing required key title");
}

}  // namespace
}  // namespace quillory::windows
