/*
 * Runs the note, snip, capture and shortcut commands against a test shell and a fake screen, then
 * checks window state, events and files. DesktopFixture ties these together: commands go in
 * through call or call_pumping, and window requests coming from other threads run while the test
 * pumps the shell. FakeCapture paints each pixel from its own coordinates, so a decoded PNG tells
 * which part of the desktop was taken. A fixture has its own data folder, which keeps captures and
 * shortcut files of different tests apart. The last test forks real processes to check updates
 * across process boundaries.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/screen_capture.h"
#include "support/files.h"
#include "support/text.h"
#include "support/url.h"
#include "testing/test_support.h"
#include "window_fixture.h"
#include "windows/note_windows.h"
#include "windows/screen_area_capture.h"
#include "windows/shortcut_settings.h"
#include "windows/snip_window.h"

namespace quillory::windows {
namespace {

using testing::monitor;
using testing::WindowFixture;

// Pixels tell where they came from: red = global x, green = global y (low bytes), blue = display.
class FakeCapture final : public platform::ScreenCapture {
 public:
  // Two displays side by side, 1000x800 at the origin and 600x400 to its right, the same layout as
  // the monitors DesktopFixture gives the shell. The two must agree, since windows are placed by
  // the one and pixels come from the other.
  std::vector<platform::CaptureDisplay> list = {{0, 0, 0, 1000, 800}, {1, 1000, 0, 600, 400}};
  // When set, capture fails with this text before making a pixel, while displays still answers.
  std::optional<std::string> refuse;
  uint8_t alpha = 255;  // what the screen shows changes: a capture after the change has another alpha
  int captures = 0;
  Result<std::vector<platform::CaptureDisplay>> displays() override { return list; }
  Result<platform::CapturedImage> capture(const platform::CaptureDisplay& d, int64_t x, int64_t y, uint32_t w,
                                          uint32_t h) override {
    if (refuse) return fail(*refuse);
    ++captures;
    // Widening to size_t first keeps w * h * 4 from wrapping in 32 bits.
    platform::CapturedImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) {
        uint8_t* p = &img.rgba[(size_t{r} * w + c) * 4];
        // x counts from the display's own corner, so d.x is added to get the global position. The
        // cast keeps the low byte: global x 1500 is stored as 1500 - 5 * 256 = 220, and expected
        // values have to take the same cast.
        p[0] = static_cast<uint8_t>(d.x + x + c);
        p[1] = static_cast<uint8_t>(d.y + y + r);
        p[2] = static_cast<uint8_t>(d.id);
        p[3] = alpha;
      }
    return img;
  }
};

// Adds a fake screen, snip state, a data folder and two monitors to the window fixture. The fake
// is reached by commands through the shell's managed states and by tests through the capture
// pointer.
struct DesktopFixture : WindowFixture {
  ::quillory::testing::TempDir data;
  // Does not own the fake: the slot handed to the shell's states does.
  FakeCapture* capture = nullptr;
  DesktopFixture() {
    app.data_dir = data.path();
    auto fake = std::make_unique<FakeCapture>();
    // Taken before the move below, which leaves fake empty.
    capture = fake.get();
    shell.states().manage(
        std::make_unique<platform::ScreenCaptureSlot>(platform::ScreenCaptureSlot{std::move(fake)}));
    shell.states().manage(std::make_unique<SnipState>());
    // The first work area is 40 shorter than its monitor, so a placement that confuses the two
    // gives a different y.
    shell.set_monitors(
        {monitor(0, 0, 1000, 800, 0, 0, 1000, 760), monitor(1000, 0, 600, 400, 1000, 0, 600, 400)});
  }
  // Runs a command whose work happens off this thread, pumping its window requests meanwhile.
  CommandReply call_pumping(const std::string& name, const Json& args, const std::string& label = "main") {
    // The callback may run on another thread, so the mutex guards the reply on both sides.
    std::optional<CommandReply> reply;
    std::mutex m;
    invoke_dispatcher(table, app, Invocation{name, args, label}, [&](CommandReply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
    });
    // At most 400 pumps, so a command that never answers becomes a failed reply instead of hanging
    // the test. The lock is released before each pump; holding it there could block the very
    // callback that brings the reply.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(m);
        if (reply) return std::move(*reply);
      }
      shell.wait_and_run_pending(20);
    }
    return fail("no reply");
  }
  // Stops as soon as ok holds or after 200 pumps. ok is evaluated once more at the end, so a
  // condition met by the last pump still counts.
  bool pump_until(const std::function<bool()>& ok) {
    for (int i = 0; i < 200 && !ok(); ++i) shell.wait_and_run_pending(20);
    return ok();
  }
};

// Decoded pixels in rows of 4 bytes each. A file that cannot be read leaves both sizes 0 and rgba
// empty, and at() does no range check, so look at the size first.
struct Png {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};
Png read_png(const std::string& path) {
  // Sequential access is enough because the pixels are read once, from top to bottom.
  VipsImage* img = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  Png out;
  if (!img) return out;
  out.width = vips_image_get_width(img);
  out.height = vips_image_get_height(img);
  size_t len = 0;
  // vips returns a buffer the caller must release with g_free, so the bytes are copied out first.
  // The image is a GObject with its own reference to drop.
  void* mem = vips_image_write_to_memory(img, &len);
  out.rgba.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + len);
  g_free(mem);
  g_object_unref(img);
  return out;
}

TEST(NoteLabels, ParseAndLimit) {
  struct Case {
    const char* label;
    std::optional<uint32_t> index;
    const char* error;
  };
  const std::string limit = "桌面便签最多同时保留 8 个，请先关闭一个便签。";
  // A null error marks an accepted label, and plain note is accepted without an index. 4294967295
  // still fits uint32_t and fails for being above 8, while one more no longer parses and fails as
  // invalid. A plus sign is allowed before the digits, a minus sign or a trailing blank is not.
  const Case cases[] = {
      {"note", std::nullopt, nullptr},
      {"note_1", 1, nullptr},
      {"note_+2", 2, nullptr},
      {"note_8", 8, nullptr},
      {"note_0", std::nullopt, "limit"},
      {"note_9", std::nullopt, "limit"},
      {"note_4294967295", std::nullopt, "limit"},
      {"note_4294967296", std::nullopt, "invalid"},
      {"note_", std::nullopt, "invalid"},
      {"note_+", std::nullopt, "invalid"},
      {"note_-1", std::nullopt, "invalid"},
      {"Note_1", std::nullopt, "invalid"},
      {"note_1 ", std::nullopt, "invalid"},
  };
  for (const auto& c : cases) {
    auto r = check_note_label(c.label);
    if (!c.error) {
      ASSERT_TRUE(r) << c.label;
      EXPECT_EQ(*r, c.index) << c.label;
    } else if (std::string_view(c.error) == "limit") {
      EXPECT_EQ(r.error().text(), limit) << c.label;
    } else {
      EXPECT_EQ(r.error().text(), std::string("invalid note window label: ") + c.label) << c.label;
    }
  }
}

TEST(NoteWindows, ShowPlacesSizesAndCascades) {
  struct Case {
    Json args;
    const char* label;
    double x, y, w, h;
  };
  // Centring uses the 1000x760 work area: (1000 - 360) / 2 = 320 and (760 - 320) / 2 = 220. note_2
  // sits 28 further right and note_4 84, which is 28 for each number after 1. In the third row the
  // width of 20 comes out as 48 and x stops at 1000 - 48 = 952. In the last row a height of 1000
  // would centre above the top, so y ends at 0.
  const Case cases[] = {
      {Json::object(), "note_1", 320, 220, 360, 320},         // centred on main's monitor
      {{{"label", "note_4"}}, "note_4", 404, 292, 360, 320},  // + 84, + 72
      {{{"label", "note_2"}, {"x", 5000}, {"y", -10}, {"width", 20}}, "note_2", 952, 0, 48, 320},
      {{{"label", "note_2"}, {"x", 30}, {"height", 1000}}, "note_2", 348, 0, 360, 1000},  // x alone: centred
  };
  for (const auto& c : cases) {
    // A new fixture for each row, since a note already on screen keeps its place and would spoil
    // the next expectation for the same label.
    DesktopFixture f;
    ASSERT_TRUE(f.call("show_note_window", c.args)) << c.label;
    // A successful call only says that the request was taken. The window is shown later from
    // another thread, so its state is read after pumping.
    ASSERT_TRUE(f.pump_until([&] {
      return f.shell.window(c.label) && f.window(c.label).visible && f.window(c.label).focused;
    })) << c.label;
    auto w = f.window(c.label);
    EXPECT_EQ(w.x, c.x) << c.label;
    EXPECT_EQ(w.y, c.y) << c.label;
    EXPECT_EQ(w.config.width, c.w) << c.label;
    EXPECT_EQ(w.config.height, c.h) << c.label;
    EXPECT_FALSE(w.config.always_on_top);
  }
}

TEST(NoteWindows, AVisibleNoteKeepsItsPlace) {
  DesktopFixture f;
  f.place("note_1", 10, 20, 100, 100);
  ASSERT_TRUE(f.shell.show_window("note_1"));
  // The note is already visible, so it takes the new width and topmost flag but is not centred
  // again: x stays 10 while the width goes from 100 to 200.
  ASSERT_TRUE(f.call("show_note_window", {{"label", "note_1"}, {"width", 200}, {"topmost", true}}));
  ASSERT_TRUE(
      f.pump_until([&] { return f.window("note_1").config.always_on_top && f.window("note_1").focused; }));
  EXPECT_EQ(f.window("note_1").x, 10);
  EXPECT_EQ(f.window("note_1").config.width, 200);
}

TEST(NoteWindows, PrewarmHideAndTheDelayedClose) {
  DesktopFixture f;
  ASSERT_TRUE(f.call("prewarm_note_window", {{"label", "note_5"}}));
  EXPECT_FALSE(f.shell.window("note_5")) << "transient notes are not built ahead";
  // Closed first, so that the window found after the prewarm is a newly built one.
  ASSERT_TRUE(f.shell.close_window("note_2"));
  ASSERT_TRUE(f.call("prewarm_note_window", {{"label", "note_2"}}));
  ASSERT_TRUE(f.shell.window("note_2"));
  EXPECT_EQ(f.window("note_2").config.title, "Desktop note");
  EXPECT_FALSE(f.window("note_2").visible);
  EXPECT_TRUE(f.call("hide_note_window", {{"label", "note_7"}})) << "no window: null";
  // A valid label without a window counts as hidden already, but a label above the limit is still
  // refused.
  EXPECT_FALSE(f.call("hide_note_window", {{"label", "note_9"}}));

  ASSERT_TRUE(f.call("hide_note_window", {{"label", "note_2"}}));
  ASSERT_TRUE(f.call("show_note_window", {{"label", "note_3"}}));
  ASSERT_TRUE(f.pump_until([&] { return f.shell.window("note_3") && f.window("note_3").visible; }));
  ASSERT_TRUE(f.call("hide_note_window", {{"label", "note_3"}}));
  EXPECT_TRUE(f.pump_until([&] { return !f.shell.window("note_3"); })) << "closed after its hide";
  // Nothing signals that a close is not coming, so the test pumps for a fixed 300 ms. note_2 was
  // hidden before note_3, whose delayed close has already happened, so a close of note_2 would
  // have shown by then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) f.shell.wait_and_run_pending(20);
  EXPECT_TRUE(f.shell.window("note_2")) << "reusable notes stay";
}

TEST(NoteWindows, AShowRightAfterAHideKeepsTheWindow) {
  DesktopFixture f;
  // The outcome depends on thread timing, so one run proves little. Each later round starts with
  // the window the previous one left visible.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(f.call("show_note_window", {{"label", "note_6"}}));
    ASSERT_TRUE(f.pump_until([&] { return f.shell.window("note_6") && f.window("note_6").visible; }));
    // Hiding a transient note starts its delayed close. The show that follows at once must win
    // over it, so after 300 ms, longer than that delay, the window has to exist and be visible.
    ASSERT_TRUE(f.call("hide_note_window", {{"label", "note_6"}}));
    ASSERT_TRUE(f.call("show_note_window", {{"label", "note_6"}}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < deadline) f.shell.wait_and_run_pending(20);
    ASSERT_TRUE(f.shell.window("note_6")) << "round " << round;
    EXPECT_TRUE(f.window("note_6").visible) << "round " << round;
  }
}

TEST(NoteWindows, RequestsToOneLabelApplyInTheOrderTheyCame) {
  // The last request of each sequence decides, however the showing threads run.
  struct Case {
    const char* label;
    std::vector<const char*> requests;
    bool visible;
  };
  const Case cases[] = {
      {"note_1", {"show", "hide"}, false},
      {"note_2", {"show", "hide", "show"}, true},
      {"note_1", {"show", "show", "hide"}, false},
      {"note_4", {"show", "hide"}, false},  // transient, not built yet when the hide comes
      {"note_5", {"show", "hide", "show", "hide"}, false},
  };
  for (const auto& c : cases) {
    DesktopFixture f;
    // Later rounds start from what the earlier one left behind. x moves by one per round, so a
    // place left over from an earlier round is told apart from this round's.
    for (int round = 0; round < 3; ++round) {
      for (const char* r : c.requests) {
        if (std::string_view(r) == "show") {
          ASSERT_TRUE(f.call("show_note_window", {{"label", c.label}, {"x", 40 + round}, {"y", 50}}));
        } else {
          ASSERT_TRUE(f.call("hide_note_window", {{"label", c.label}}));
        }
      }
      // Long enough for every showing and for the close 160 ms after a transient hide.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(260);
      while (std::chrono::steady_clock::now() < deadline) f.shell.wait_and_run_pending(20);
      // A transient note may be gone altogether after its hide. The window is looked up first, and
      // a missing one counts as not visible.
      bool visible = f.shell.window(c.label) && f.window(c.label).visible;
      EXPECT_EQ(visible, c.visible) << c.label << " round " << round;
      if (c.visible) {
        EXPECT_EQ(f.window(c.label).x, 40 + round) << c.label;
      }
    }
  }
}

TEST(SnipWindow, ShowCoversTheAnchorsDisplay) {
  DesktopFixture f;
  // x 1100 lies on the second monitor, which runs from 1000 to 1600, so the overlay has to take
  // that monitor's corner and width.
  f.place("main", 1100, 10, 300, 300);
  ASSERT_TRUE(f.call("show_snip_window"));
  auto snip = f.window("snip");
  EXPECT_TRUE(snip.visible);
  EXPECT_EQ(snip.x, 1000);
  EXPECT_EQ(snip.config.width, 600);
  EXPECT_TRUE(f.window("main").ignore_cursor_events);
  EXPECT_EQ(f.events_for("main"), std::vector<std::string>{"snip-reset"});

  f.place("main", 9000, 10, 300, 300);  // on no display: the last one
  ASSERT_TRUE(f.call("show_snip_window"));
  EXPECT_EQ(f.window("snip").x, 1000);
  f.shell.set_monitors({});
  EXPECT_EQ(f.call("show_snip_window").error().text(), "no current monitor");
  // With main and edge both closed there is no anchor left. Once snip is closed too, its error
  // replaces the anchor's, so the snip window is looked for first.
  ASSERT_TRUE(f.shell.close_window("main"));
  ASSERT_TRUE(f.shell.close_window("edge"));
  EXPECT_EQ(f.call("show_snip_window").error().text(), "anchor window not found");
  ASSERT_TRUE(f.shell.close_window("snip"));
  EXPECT_EQ(f.call("show_snip_window").error().text(), "snip window not found");
  // Hiding and recovering succeed even with main, edge and snip all closed, so callers can use
  // them as cleanup without checking first.
  EXPECT_TRUE(f.call("hide_snip_window"));
  EXPECT_TRUE(f.call("recover_after_snip", {{"restoreMobrel", true}, {"width", 0}, {"height", 0}}));
}

TEST(SnipWindow, HideAndRecover) {
  DesktopFixture f;
  ASSERT_TRUE(f.call("show_snip_window"));
  ASSERT_TRUE(f.call("hide_snip_window"));
  EXPECT_FALSE(f.window("snip").visible);
  // The overlay is moved far off the displays as well as hidden, and main takes the mouse again.
  EXPECT_EQ(f.window("snip").x, -32000);
  EXPECT_FALSE(f.window("main").ignore_cursor_events);

  for (bool restore : {true, false}) {
    // A fresh fixture for each value keeps the events of the first pass out of the second.
    DesktopFixture g;
    ASSERT_TRUE(g.shell.hide_window("main"));
    ASSERT_TRUE(g.shell.show_window("edge"));
    ASSERT_TRUE(g.call("recover_after_snip", {{"restoreMobrel", restore}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(g.window("main").visible, restore);
    EXPECT_EQ(g.window("edge").visible, restore) << "edge hidden without restore";
    std::vector<std::string> want = {"snip-recovered"};
    // mobrel-opened is sent only when restoring, and before snip-recovered, so a listener sees the
    // window open before the recovery is announced.
    if (restore) want.insert(want.begin(), "mobrel-opened");
    EXPECT_EQ(g.events_for("main"), want);
  }
  // width is required: 0 was accepted above, but leaving it out fails the command.
  EXPECT_FALSE(f.call("recover_after_snip", {{"restoreMobrel", true}, {"height", 0}}));
}

TEST(SnipMode, EnterAndExit) {
  DesktopFixture f;
  // Leaving snip mode without having entered it is a success, not an error.
  EXPECT_TRUE(f.call("exit_snip_mode", Json::object(), "note_1"));
  f.place("note_1", 1100, 50, 200, 100);
  ASSERT_TRUE(f.call("enter_snip_mode", Json::object(), "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1000);
  EXPECT_EQ(f.window("note_1").config.width, 600);
  // The window moves while in snip mode and enters again. The second enter replaces the saved
  // place, so the exit brings back 1200 and 210, not 1100 and 200.
  f.place("note_1", 1200, 60, 210, 110);
  ASSERT_TRUE(f.call("enter_snip_mode", Json::object(), "note_1"));
  ASSERT_TRUE(f.call("exit_snip_mode", Json::object(), "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1200) << "the second save";
  EXPECT_EQ(f.window("note_1").config.width, 210);
  // A repeated exit succeeds and leaves the window where the first one put it.
  ASSERT_TRUE(f.call("exit_snip_mode", Json::object(), "note_1"));
  EXPECT_EQ(f.window("note_1").x, 1200);
}

// Halves round away from zero, so -2.5 gives -3 and not -2. Sizes have a floor of 1, which NAN
// falls to as well, so an empty selection still yields a one-pixel image.
TEST(Capture, RoundingRules) {
  EXPECT_EQ(capture_position(-2.5), -3);
  EXPECT_EQ(capture_position(2.5), 3);
  EXPECT_EQ(capture_size(0), 1u);
  EXPECT_EQ(capture_size(NAN), 1u);
  EXPECT_EQ(capture_size(99.5), 100u);
}

TEST(Capture, AreaIsCutAtItsDisplaysEdge) {
  struct Case {
    CaptureRect rect;
    int want_w, want_h;
    // Red and blue of the top left pixel: the low byte of its global x, and the id of the display
    // it came from.
    uint8_t first_red, blue;
  };
  // The first area reaches x 1040 but display 0 ends at 1000, which leaves 10 columns. In the
  // second, 1600 - 1500 leaves 100 columns and 400 - 390 leaves 10 rows. The empty area becomes a
  // single pixel.
  const Case cases[] = {
      {{990, 100, 50, 20}, 10, 20, static_cast<uint8_t>(990), 0},  // spans two displays: the first part
      {{1500, 390, 300, 300}, 100, 10, static_cast<uint8_t>(1500), 1},
      {{10, 10, 0, 0}, 1, 1, 10, 0},
  };
  for (const auto& c : cases) {
    DesktopFixture f;
    auto path = capture_snip_area_png(*f.capture, f.data.path() / "cache", c.rect);
    ASSERT_TRUE(path) << path.error().text();
    Png png = read_png(*path);
    EXPECT_EQ(png.width, c.want_w);
    EXPECT_EQ(png.height, c.want_h);
    EXPECT_EQ(png.at(0, 0)[0], c.first_red);
    EXPECT_EQ(png.at(0, 0)[2], c.blue);
    struct stat st {};
    // The mask drops the file type bits, which st_mode carries along with the permissions.
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";
  }
}

TEST(Capture, AFolderWhoseNameIsNotUtf8GetsAnAddressOfTheFile) {
  DesktopFixture f;
  // The bytes E9 and F4 are not valid UTF-8 in these places, so the raw path cannot be returned as
  // text. The capture returns a file URL instead, and file_url_to_path gives back the exact bytes
  // of the folder.
  const std::filesystem::path folder = f.data.path() / "d\xE9p\xF4t";
  auto path = capture_snip_area_png(*f.capture, folder, {0, 0, 4, 4});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(sanitize_utf8(*path), *path) << "the page's text is UTF-8";
  auto bytes = file_url_to_path(*path);
  ASSERT_TRUE(bytes) << *path;
  EXPECT_EQ(std::filesystem::path(*bytes).parent_path(), folder);
  EXPECT_EQ(read_png(*bytes).width, 4);
}

TEST(Capture, CapturesInOneMillisecondKeepTheirOwnFiles) {
  DesktopFixture f;
  std::set<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    auto p = capture_snip_area_png(*f.capture, f.data.path(), {0, 0, 4, 4});
    ASSERT_TRUE(p);
    paths.insert(*p);
  }
  // The set drops duplicates, so five entries mean five different names even when several captures
  // fall in the same millisecond.
  EXPECT_EQ(paths.size(), 5u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.data.path()))
    files += e.path().extension() == ".png";
  EXPECT_EQ(files, 5u) << "no temporary file left";
}

TEST(Capture, CommandsConvertTheirCoordinates) {
  DesktopFixture f;
  f.shell.set_scale_factor("note_1", 2);
  f.place("note_1", 100, 50, 200, 100);  // physical 200, 100
  auto path = f.call_pumping("capture_screen_area_to_file",
                             {{"x", 10}, {"y", 5}, {"width", 100}, {"height", 20}}, "note_1");
  ASSERT_TRUE(path) << path.error().text();
  Png png = read_png(path->get<std::string>());
  EXPECT_EQ(png.width, 200) << "scale 2 doubles the size";
  // The offset is logical and counts from the calling window: (100 + 10) * 2 = 220 across and (50
  // + 5) * 2 = 110 down.
  EXPECT_EQ(png.at(0, 0)[0], 220);
  EXPECT_EQ(png.at(0, 0)[1], 110);
  // The calling window is hidden and moved off the displays, which keeps it out of its own
  // picture.
  EXPECT_FALSE(f.window("note_1").visible);
  EXPECT_EQ(f.window("note_1").x, -32000);

  f.place("snip", 1000, 0, 600, 400);
  ASSERT_TRUE(f.shell.show_window("snip"));
  Json sel{
      {"x", 30}, {"y", 20}, {"width", 10}, {"height", 10}, {"viewportWidth", 0}, {"viewportHeight", 200}};
  path = f.call_pumping("capture_snip_window_selection_to_file", sel, "main");
  ASSERT_TRUE(path) << path.error().text();
  png = read_png(path->get<std::string>());
  // x scale 600 / 1 (viewport 0 counts as 1): 30 * 600 is far past the display: cut to 1 pixel.
  EXPECT_EQ(png.width, 1);
  // The y scale is 400 / 200 = 2, so 10 rows starting at 20 become 20 rows starting at 40.
  EXPECT_EQ(png.height, 20);
  EXPECT_EQ(png.at(0, 0)[1], 40);

  auto data =
      f.call_pumping("capture_screen_area", {{"x", 0}, {"y", 0}, {"width", 3}, {"height", 3}}, "main");
  ASSERT_TRUE(data) << data.error().text();
  // The prefix covers the first encoded bytes as well as the media type, so data of another format
  // under the right label fails too.
  EXPECT_TRUE(data->get<std::string>().starts_with("data:image/png;base64,iVBOR"));
  auto jpeg = f.call_pumping("capture_screen", Json::object(), "note_2");
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_TRUE(jpeg->get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
}

TEST(Capture, WithoutACompositorTheOverlayShowsAndCapturesAStill) {
  Json args{{"x", 10},          {"y", 20},           {"width", 5},        {"height", 5},
            {"viewportWidth", 600}, {"viewportHeight", 400}, {"noteX", 1}, {"noteY", 2},
            {"restoreMobrel", true}, {"mobrelWidth", 900}, {"mobrelHeight", 600}};
  for (bool composited : {false, true}) {
    DesktopFixture f;
    f.shell.set_composited(composited);
    f.place("main", 1100, 10, 300, 300);
    // Several rounds on one fixture check that the overlay can be shown again after a capture has
    // taken its still away.
    for (int round = 0; round < 3; ++round) {
      // A still taken while showing carries alpha 255. The change to 7 below marks whatever is
      // captured after that, so the alpha of the final PNG tells the two sources apart.
      f.capture->alpha = 255;
      ASSERT_TRUE(f.call("show_snip_window"));
      auto backdrop = f.shell.backdrop("snip");
      ASSERT_EQ(backdrop.has_value(), !composited) << composited;
      if (backdrop) {
        // The whole display under the overlay, taken before it was shown.
        EXPECT_EQ(backdrop->width, 600);
        EXPECT_EQ(backdrop->height, 400);
        EXPECT_EQ(backdrop->pixels[0], static_cast<uint8_t>(1000));
        EXPECT_EQ(backdrop->pixels[2], 1) << "display 1";
      }
      // The screen changes once the overlay is up (without a compositor: its own fill shows
      // where an uncovered window has not repainted).
      f.capture->alpha = 7;
      // Showing the overlay sends snip-reset to main, which would otherwise count among the two
      // events expected below.
      f.shell.clear_events();
      auto r = f.call_pumping("complete_snip_selection", args, "snip");
      ASSERT_TRUE(r) << r.error().text();
      auto events = f.shell.events_for("main");
      ASSERT_EQ(events.size(), 2u);
      ASSERT_EQ(events[0].name, "snip-captured");
      Png png = read_png(events[0].payload["path"].get<std::string>());
      ASSERT_EQ(png.width, 5);
      EXPECT_EQ(png.at(0, 0)[0], static_cast<uint8_t>(1010));
      EXPECT_EQ(png.at(0, 0)[1], 20);
      EXPECT_EQ(png.at(0, 0)[3], composited ? 7 : 255) << (composited ? "from the screen" : "from the still");
      EXPECT_FALSE(f.shell.backdrop("snip")) << "taken away after the capture";
      f.shell.clear_events();
    }
    // A cancel takes the still away too.
    ASSERT_TRUE(f.call("show_snip_window"));
    ASSERT_TRUE(f.call("hide_snip_window"));
    EXPECT_FALSE(f.shell.backdrop("snip"));
  }
}

TEST(Capture, CompleteSnipSelection) {
  // The viewport is as large as the second display, so the scale is 1 and x 10 becomes global
  // 1010. The three blocks cover a finished selection, a refused capture and a missing snip
  // window.
  Json args{{"x", 10},
            {"y", 10},
            {"width", 5},
            {"height", 5},
            {"viewportWidth", 600},
            {"viewportHeight", 400},
            {"noteX", 1},
            {"noteY", 2},
            {"restoreMobrel", true},
            {"mobrelWidth", 900},
            {"mobrelHeight", 600}};
  {
    DesktopFixture f;
    f.place("snip", 1000, 0, 600, 400);
    ASSERT_TRUE(f.shell.show_window("snip"));
    // Puts main in the state show_snip_window leaves it in, so the check below proves that
    // completing gives the mouse back.
    ASSERT_TRUE(f.shell.set_ignore_cursor_events("main", true));
    auto r = f.call_pumping("complete_snip_selection", args, "snip");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(f.window("snip").visible);
    EXPECT_FALSE(f.window("main").ignore_cursor_events);
    auto events = f.shell.events_for("main");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "snip-captured");
    EXPECT_EQ(events[0].payload["noteY"], 2);
    EXPECT_EQ(read_png(events[0].payload["path"].get<std::string>()).at(0, 0)[0], static_cast<uint8_t>(1010));
    EXPECT_EQ(events[1].name, "snip-recovered");
  }
  {
    DesktopFixture f;
    // A failed capture must not leave the user without a window. The command still recovers, sends
    // no snip-captured, and replies with the capture's own error.
    f.capture->refuse = "the display went away";
    ASSERT_TRUE(f.shell.hide_window("main"));
    EXPECT_EQ(f.call_pumping("complete_snip_selection", args, "snip").error().text(), "the display went away");
    EXPECT_TRUE(f.window("main").visible) << "recovered";
    EXPECT_EQ(f.events_for("main"), (std::vector<std::string>{"mobrel-opened", "snip-recovered"}));
  }
  {
    DesktopFixture f;
    ASSERT_TRUE(f.shell.close_window("snip"));
    // Without a snip window the command stops before any recovery, so the flag set here has to
    // survive.
    ASSERT_TRUE(f.shell.set_ignore_cursor_events("main", true));
    EXPECT_EQ(f.call_pumping("complete_snip_selection", args, "main").error().text(), "snip window not found");
    EXPECT_TRUE(f.window("main").ignore_cursor_events) << "main untouched";
  }
}

TEST(Shortcuts, FileAndCommands) {
  DesktopFixture f;
  // Names are trimmed and their dashes read as underscores. No file exists yet, so F1 is the
  // built-in default, while a name without a default gives null.
  EXPECT_EQ(*f.call("get_shortcut", {{"name", "  update-snip-shortcut "}}), Json("F1"));
  EXPECT_EQ(*f.call("get_shortcut", {{"name", "other"}}), Json(nullptr));
  ::quillory::testing::write_text(f.data.path() / "shortcuts.json",
                                  R"({"update_shortcut": "   ", "zz": 5, "custom": " X "})");
  // A blank stored value counts as not set and falls back to the default. A stored value that is
  // not blank is trimmed on reading.
  EXPECT_EQ(*f.call("get_shortcut", {{"name", "update_shortcut"}}), Json("Alt+G"));
  EXPECT_EQ(*f.call("get_shortcut", {{"name", "custom"}}), Json("X"));
  ASSERT_TRUE(f.call("update_shortcut", {{"name", "update-note-shortcut"}, {"shortcut", "  Alt+N "}}));
  // An update rewrites the file with sorted keys and leaves the other entries as they were,
  // including the blank text and the number 5. Only the new value is trimmed.
  EXPECT_EQ(
      ::quillory::testing::read_text(f.data.path() / "shortcuts.json"),
      "{\n  \"custom\": \" X \",\n  \"update_note_shortcut\": \"Alt+N\",\n  \"update_shortcut\": \"   \",\n"
      "  \"zz\": 5\n}");
  // custom could be read above because the file holds it, but a name outside the known set is
  // refused for writing. The error quotes it with its dash already turned into an underscore.
  EXPECT_EQ(f.call("update_shortcut", {{"name", "foo-bar"}, {"shortcut", "A"}}).error().text(),
            "unknown shortcut name: foo_bar");
  EXPECT_EQ(f.call("update_shortcut", {{"name", "update_shortcut"}, {"shortcut", "  "}}).error().text(),
            "shortcut cannot be empty");
  ::quillory::testing::write_text(f.data.path() / "shortcuts.json", "not json");
  // A file that does not parse is no error for an update: it starts from an empty set, and the old
  // content is replaced.
  ASSERT_TRUE(f.call("update_shortcut", {{"name", "update_snip_shortcut"}, {"shortcut", "F2"}}));
  EXPECT_EQ(::quillory::testing::read_text(f.data.path() / "shortcuts.json"),
            "{\n  \"update_snip_shortcut\": \"F2\"\n}");

  // Concurrent updates all land.
  std::vector<std::thread> writers;
  const char* names[] = {"update_text_shortcut", "update_search_shortcut", "update_trigger_shortcut",
                         "update_canvas_shortcut"};
  // An update has to keep the entries of the others, so unguarded overlapping ones could each
  // write back a file that lacks the other's name. Afterwards every name must hold its value.
  for (const char* n : names)
    writers.emplace_back([&, n] { (void)update_shortcut(f.data.path(), n, "Ctrl+1"); });
  for (auto& t : writers) t.join();
  for (const char* n : names) EXPECT_EQ(get_shortcut(f.data.path(), n), "Ctrl+1") << n;

  EXPECT_EQ(*f.call_pumping("get_auto_start", Json::object()), Json(false));
  EXPECT_EQ(f.call_pumping("set_auto_start", {{"autoStart", true}}).error().text(),
            R"({"code":"UNSUPPORTED_PLATFORM","feature":"auto_start","platform":"linux"})");
}

// Processes that update the settings at the same time: every acknowledged update stays.
TEST(Shortcuts, UpdatesFromSeveralProcessesAllLand) {
  constexpr int kUpdates = 40;
  ::quillory::testing::TempDir data;
  // Each process writes one name of its own. At the end every name must hold its writer's last
  // value; a missing or older one means that another process wrote over it.
  const std::vector<std::string> names = {
      "update_shortcut",         "update_snip_shortcut", "update_text_shortcut",  "update_search_shortcut",
      "update_trigger_shortcut", "update_note_shortcut", "update_canvas_shortcut"};
  // Serves as a starting gate. Nothing is written to it: the children block in read until every
  // write end is closed, which is why each child closes its own copy first and the parent closes
  // the last one after all forks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const auto& name : names) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char start;
      (void)!::read(go[0], &start, 1);  // all start together once the pipe closes
      // A failed assertion in a child would not reach the parent's results, so failures are
      // counted and passed on as the exit status. _exit leaves without running destructors,
      // TempDir's among them, while other processes still use the folder.
      int failed = 0;
      for (int k = 1; k <= kUpdates; ++k)
        failed += update_shortcut(data.path(), name, "Ctrl+" + std::to_string(k)) ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // One deadline for all children together. With WNOHANG waitpid returns 0 while a child is
  // running, so a stuck writer is killed and reaped instead of blocking the test for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (size_t k = 0; k < children.size(); ++k) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(children[k], &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      ::kill(children[k], SIGKILL);
      ::waitpid(children[k], &status, 0);
      ADD_FAILURE() << names[k] << ": the writer did not finish";
      continue;
    }
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is checked first; a child
    // ended by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << names[k] << ": an update failed";
  }
  SortedJson stored = load_shortcuts(data.path());
  for (const auto& name : names)
    EXPECT_EQ(stored.value(name, std::string("<lost>")), "Ctrl+" + std::to_string(kUpdates)) << name;
}

}  // namespace
}  // namespace quillory::windows
