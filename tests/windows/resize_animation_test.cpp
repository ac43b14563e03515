/*
 * Runs the resize animation against a fake clock that records the requested sizes, and then
 * through its command on the real blocking pool. An animation carries a generation number and
 * continues while that number matches the shared counter. Raising the counter therefore cancels a
 * running animation, and starting a new one does the same to the one before it. Size requests from
 * the pool have to be pumped on the test thread.
 */
#include "windows/resize_animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "window_fixture.h"

namespace quillory::windows {
namespace {

using testing::WindowFixture;

// Equality compares the doubles exactly, so expected steps hold the rounded sizes, and the last
// one the unrounded target.
struct Step {
  double w, h;
  bool operator==(const Step&) const = default;
};

// A clock that moves only when the animation pauses; `on_pause` may cancel it.
struct FakeRun {
  uint64_t now = 0;
  std::vector<Step> steps;
  std::function<void(int pause)> on_pause;
  int pauses = 0;

  void run(ResizeAnimation a) {
    AnimationTiming timing{[this] { return now; },
                           [this](uint64_t ms) {
                             now += ms;
                             ++pauses;
                             // The callback runs after the clock has moved and before the next
                             // step, so a cancel made here stops that step.
                             if (on_pause) on_pause(pauses);
                           }};
    run_window_resize_animation(
        a,
        [this](double w, double h) {
          steps.push_back({w, h});
        },
        timing);
  }
};

ResizeAnimation animation(uint64_t duration, double sw, double sh, double tw, double th) {
  ResizeAnimation a;
  // fetch_add returns the old value, so adding 1 gives the counter's new value. This makes the new
  // animation current and any earlier one stale.
  a.generation = resize_animation_generation().fetch_add(1) + 1;
  a.duration_ms = duration;
  a.start_width = sw;
  a.start_height = sh;
  a.target_width = tw;
  a.target_height = th;
  return a;
}

// The easing is 1 - (1 - p)^3, where p is the elapsed share of the duration. At 16 of 48 ms it is
// 1 - 8/27 = 0.7037, so the width is 100 + 70.37, rounded to 170. The last timed step and the
// final exact request both reach the target, which is why 200 appears twice.
TEST(ResizeAnimationSteps, EaseOutEndingOnTheExactTarget) {
  struct Case {
    uint64_t duration;
    double target;
    std::vector<Step> want;
  };
  const Case cases[] = {
      // 0 ms behaves as 1: start size, then the rounded target, then the exact target
      {0, 200.4, {{100, 100}, {200, 100}, {200.4, 100}}},
      // 48 ms: p = 0, 1/3, 2/3, 1 -> e = 0, 0.7037, 0.963, 1
      {48, 200, {{100, 100}, {170, 100}, {196, 100}, {200, 100}, {200, 100}}},
  };
  for (const auto& c : cases) {
    FakeRun run;
    run.run(animation(c.duration, 100, 100, c.target, 100));
    EXPECT_EQ(run.steps, c.want) << c.duration;
  }
}

TEST(ResizeAnimationSteps, DefaultDurationTakesSevenPauses) {
  FakeRun run;
  // Steps are 16 ms apart and 7 * 16 = 112 is the first time past 110, so progress has to be
  // capped at 1. That makes eight timed steps plus the final one, with no pause after the last
  // timed step.
  run.run(animation(110, 300, 300, 48, 48));
  ASSERT_EQ(run.steps.size(), 9u);  // t = 0, 16, ..., 112 and the final request
  EXPECT_EQ(run.steps.back(), (Step{48, 48}));
  EXPECT_EQ(run.pauses, 7);
}

TEST(ResizeAnimationSteps, ACancelOrANewerStartStopsWithoutTheFinalRequest) {
  for (bool by_start : {false, true}) {
    FakeRun run;
    run.on_pause = [&](int pause) {
      // By the second pause the steps for t = 0 and t = 16 have been sent; the one for t = 32 must
      // not follow.
      if (pause == 2) {
        if (by_start)
          (void)animation(110, 0, 0, 1, 1);
        else
          resize_animation_generation().fetch_add(1);
      }
    };
    run.run(animation(110, 100, 100, 400, 400));
    ASSERT_EQ(run.steps.size(), 2u) << by_start;
    EXPECT_LT(run.steps.back().w, 400) << "left at an intermediate size";
  }
  FakeRun stale;
  auto a = animation(110, 100, 100, 400, 400);
  // The counter moves on before the run begins, so the check has to come ahead of the first
  // request: not even the start size is sent.
  resize_animation_generation().fetch_add(1);
  stale.run(a);
  EXPECT_TRUE(stale.steps.empty()) << "superseded before its first step";
}

// The command on the real blocking pool; size requests come back to this (main) thread.
TEST(AnimateCurrentWindowResize, ClampsAndRunsOnTheBlockingPool) {
  struct Case {
    const char* label;
    double width, height;
    double want_w, want_h;
  };
  // The limits depend on the label: a note may shrink to 48 x 48, while "main" is held to a width
  // of at most 920 and a height of at least 160.
  const Case cases[] = {{"note_1", 20, 20, 48, 48}, {"main", 2000, 100, 920, 160}};
  for (const auto& c : cases) {
    WindowFixture f;
    // Without this the window's own minimum could hold it above the size the command asks for.
    ASSERT_TRUE(f.shell.set_min_size(c.label, std::nullopt));
    ASSERT_TRUE(f.call("animate_current_window_resize",
                       {{"width", c.width}, {"height", c.height}, {"durationMs", 20}}, c.label));
    // The loop has to pump, because requests from the pool take effect on this thread. The five
    // seconds bound a run that never reaches its target and leave the report to the checks below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           !(f.window(c.label).config.width == c.want_w && f.window(c.label).config.height == c.want_h))
      f.shell.wait_and_run_pending(100);
    EXPECT_EQ(f.window(c.label).config.width, c.want_w) << c.label;
    EXPECT_EQ(f.window(c.label).config.height, c.want_h) << c.label;
    // The exact final request may still be on its way.
    while (f.shell.wait_and_run_pending(100)) {
    }
  }
}

TEST(AnimateCurrentWindowResize, AFailedReadRepliesWithoutTouchingTheCounter) {
  WindowFixture f;
  f.shell.refuse("window_state", "note_1");
  // The current size is read before the counter is raised, so a start that fails does not cancel
  // an animation already running.
  uint64_t before = resize_animation_generation().load();
  EXPECT_EQ(f.call("animate_current_window_resize", {{"width", 100}, {"height", 100}}, "note_1").error().text(),
            shell::HeadlessShell::refused_text("window_state", "note_1"));
  EXPECT_EQ(resize_animation_generation().load(), before);
  // Cancelling works even with an empty label, because it raises the shared counter and needs no
  // window.
  EXPECT_TRUE(f.call("cancel_current_window_resize_animation", Json::object(), ""));
  EXPECT_EQ(resize_animation_generation().load(), before + 1);
  EXPECT_FALSE(f.call("animate_current_window_resize", {{"width", 100}, {"height", 100}, {"durationMs", -5}},
                      "note_1"));
}

}  // namespace
}  // namespace quillory::windows
