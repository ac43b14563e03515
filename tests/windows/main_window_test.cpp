/*
 * Exercises the rescue of the "main" window, the tray handlers that lead to it and the deadline
 * arithmetic behind the start-up lock. Tests build a headless shell, usually from the
 * application's window table, trigger one action and then read window state and recorded events.
 * The close-lock deadline and the anti-touch lock are reached through free functions and live
 * outside the shell, so a test stores the values it depends on.
 */
#include "windows/main_window.h"

#include <gtest/gtest.h>

#include <limits>

#include "shell/app_config.h"
#include "shell/headless/headless_shell.h"
#include "windows/window_state.h"

namespace quillory::windows {
namespace {

using shell::HeadlessShell;
using shell::TrayIconEvent;

// Keeps the order and the repeats of events_for, so comparing with a list also checks the
// sequence.
std::vector<std::string> event_names(const HeadlessShell& s, std::string_view label) {
  std::vector<std::string> out;
  for (const auto& e : s.events_for(label)) out.push_back(e.name);
  return out;
}

TEST(DeadlineAfter, Saturates) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(deadline_after(1000, 16000), 17000u);
  EXPECT_EQ(deadline_after(-5, 16000), 16000u) << "a clock before the epoch counts as 0";
  // A plain 64-bit sum would wrap round to a small, long-past deadline; the result has to stop at
  // the maximum.
  EXPECT_EQ(deadline_after(std::numeric_limits<int64_t>::max(), max), max);
}

TEST(NormalWindowFlags, AppliesAllThree) {
  HeadlessShell s(shell::window_table());
  (void)s.set_resizable("snip", false);
  apply_normal_window_flags(s, "snip");
  auto w = s.window("snip");
  EXPECT_TRUE(w->config.resizable);
  EXPECT_FALSE(w->config.skip_taskbar);
  EXPECT_FALSE(w->config.always_on_top);
  apply_normal_window_flags(s, "no_such_window");  // ignored, no crash
}

TEST(RescueMainWindow, ShowsClearsLocksAndEmits) {
  HeadlessShell s(shell::window_table());
  ASSERT_TRUE(s.hide_window("main"));
  // Both locks start out set, so the zero and false below can come from nothing but the rescue.
  startup_close_lock_deadline().store(123456);
  anti_touch_lock().store(true);
  rescue_main_window(s);
  auto main = s.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->config.width, 960) << "a size of at least 880 x 560 is kept";
  EXPECT_EQ(startup_close_lock_deadline().load(), 0u);
  EXPECT_FALSE(anti_touch_lock().load());
  EXPECT_EQ(event_names(s, "edge"), (std::vector<std::string>{"mobrel-opened", "force-rescue"}));
  EXPECT_FALSE(s.window("edge")->visible);
}

TEST(RescueMainWindow, SmallWindowAsksForTheFallbackSize) {
  HeadlessShell s(shell::window_table());
  // The minimum is dropped so that a width of 600 can be set. One short side is enough for the
  // fallback: height 900 passes the 560 limit, but width 600 fails 880, so both sides are
  // replaced.
  ASSERT_TRUE(s.set_min_size("main", std::nullopt));
  ASSERT_TRUE(s.set_size("main", {600, 900}));
  rescue_main_window(s);
  // 400 x 800 is asked for; the placed show raises the width to the minimum.
  EXPECT_EQ(s.window("main")->config.width, 880);
  EXPECT_EQ(s.window("main")->config.height, 800);
}

TEST(RescueMainWindow, AFailedShowStillSendsTheRescueEvent) {
  HeadlessShell s(shell::window_table());
  // With no monitor the placed show fails, so "mobrel-opened" is missing from the list, while
  // "force-rescue" does not depend on the show.
  s.set_monitors({});
  rescue_main_window(s);
  EXPECT_EQ(event_names(s, "main"), (std::vector<std::string>{"force-rescue"}));
}

TEST(RescueMainWindow, WithoutMainOnlyClearsLocks) {
  // This shell is built without the window table, so there is no "main" to find; the locks must be
  // cleared regardless.
  HeadlessShell s;
  anti_touch_lock().store(true);
  rescue_main_window(s);
  EXPECT_FALSE(anti_touch_lock().load());
  EXPECT_TRUE(s.events().empty());
}

TEST(TrayMenu, Items) {
  struct Case {
    const char* id;
    std::vector<std::string> events;
    // Empty means that the item must not ask the application to exit, which differs from exiting
    // with code 0.
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"toggle_theme", {"tray-toggle-theme"}, std::nullopt},
      {"toggle_trigger", {"tray-toggle-trigger-mode"}, std::nullopt},
      {"open_mobrel", {"mobrel-opened", "force-rescue"}, std::nullopt},
      {"quit", {}, 0},
      {"something_else", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh shell for each case keeps the events and exit code of one item out of the next
    // comparison.
    HeadlessShell s(shell::window_table());
    handle_tray_menu_event(s, c.id);
    EXPECT_EQ(event_names(s, "main"), c.events) << c.id;
    EXPECT_EQ(s.exit_code(), c.exit_code) << c.id;
    if (!c.events.empty()) {
      EXPECT_EQ(s.events_for("snip").size(), c.events.size()) << "to all windows";
    }
  }
}

TEST(TrayIcon, OnlyALeftReleaseRescues) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using St = TrayIconEvent::State;
  struct Case {
    TrayIconEvent event;
    bool rescues;
  };
  // Each later row differs from the first in exactly one field, which shows that kind, button and
  // state all matter.
  const Case cases[] = {
      {{K::Click, B::Left, St::Up}, true},        {{K::Click, B::Left, St::Down}, false},
      {{K::Click, B::Right, St::Up}, false},      {{K::Click, B::Middle, St::Up}, false},
      {{K::DoubleClick, B::Left, St::Up}, false}, {{K::Move, B::Left, St::Up}, false},
      {{K::Enter, B::Left, St::Up}, false},
  };
  for (const auto& c : cases) {
    HeadlessShell s(shell::window_table());
    // Starting hidden makes visibility afterwards proof that the rescue ran.
    ASSERT_TRUE(s.hide_window("main"));
    handle_tray_icon_event(s, c.event);
    EXPECT_EQ(s.window("main")->visible, c.rescues);
  }
}

}  // namespace
}  // namespace quillory::windows
