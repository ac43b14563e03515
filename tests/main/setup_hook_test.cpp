/*
 * Calls setup_hook directly on a headless shell and reads back the windows, tray, menus and
 * process-wide flags it leaves. The second argument is the executable's path, and an empty one
 * stands for an unknown path. The close lock and the post-install flag live outside the shell, so
 * they carry over from one test to the next and each hook call has to set them anew.
 */
#include <gtest/gtest.h>

#include "main/setup_hook.h"
#include "shell/app_config.h"
#include "shell/headless/headless_shell.h"
#include "support/time.h"
#include "testing/test_support.h"
#include "windows/window_state.h"

namespace quillory {
namespace {

using shell::HeadlessShell;

TEST(SetupHook, PreparesWindowsMenuAndTray) {
  // Main is first put into the opposite state, hidden and always on top, so the checks below show
  // that the hook changes it rather than that the window table was already right.
  HeadlessShell s(shell::window_table());
  (void)s.hide_window("main");
  (void)s.set_always_on_top("main", true);
  ASSERT_TRUE(setup_hook(s, {}));

  auto main = s.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(main->config.resizable);
  EXPECT_FALSE(main->config.skip_taskbar);
  EXPECT_FALSE(main->config.always_on_top);
  EXPECT_FALSE(main->config.shadow);
  ASSERT_TRUE(main->min_size);
  EXPECT_EQ(main->min_size->width, 880);
  EXPECT_EQ(main->min_size->height, 560);
  // The request succeeds but is held to the minimum: a width of 100 becomes 880.
  ASSERT_TRUE(s.set_size("main", {100, 100}));
  EXPECT_EQ(s.window("main")->config.width, 880) << "cannot be made smaller than 880 x 560";

  auto snip = s.window("snip");
  EXPECT_FALSE(snip->visible);
  EXPECT_TRUE(snip->config.always_on_top);
  // The snip window has no such minimum, so even a width of 1 is kept.
  ASSERT_TRUE(s.set_size("snip", {1, 1}));
  EXPECT_EQ(s.window("snip")->config.width, 1);
  for (const char* hidden : {"edge", "note_1", "note_2"}) EXPECT_FALSE(s.window(hidden)->visible) << hidden;

  auto tray = s.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quillory");
  EXPECT_FALSE(tray->menu_on_left_click);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : tray->menu) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"open_mobrel", "打开Mobrel"},
                       {"toggle_trigger", "切换入口"},
                       {"toggle_theme", "切换主题"},
                       {"quit", "退出"}}));
  EXPECT_EQ(tray->icon.width, 32);
  // 32 x 32 pixels of 4 bytes each make 4096.
  EXPECT_EQ(tray->icon.pixels.size(), 4096u);

  std::vector<std::string> menus;
  for (const auto& m : s.app_menu()) menus.push_back(m.title);
  EXPECT_EQ(menus, (std::vector<std::string>{"Quillory", "File", "Edit", "View", "Window", "Help"}));

  // The tray's callbacks are live: the theme item reaches every window.
  tray->on_menu_item("toggle_theme");
  // note_2 is hidden at this point and still gets the event.
  EXPECT_EQ(s.events_for("note_2").back().name, "tray-toggle-theme");
}

TEST(SetupHook, StartupCloseLockRunsSixteenSecondsFromNow) {
  HeadlessShell s(shell::window_table());
  int64_t before = now_ms();
  ASSERT_TRUE(setup_hook(s, {}));
  int64_t after = now_ms();
  uint64_t deadline = windows::startup_close_lock_deadline().load();
  // Readings before and after the call bracket the hook's own, so the check is exact without
  // stopping the clock.
  EXPECT_GE(deadline, static_cast<uint64_t>(before + 16000));
  EXPECT_LE(deadline, static_cast<uint64_t>(after + 16000));
}

TEST(SetupHook, PostInstallMarker) {
  struct Case {
    const char* what;
    bool make_file, make_dir;
    bool pending;
  };
  const Case cases[] = {
      {"marker file", true, false, true},
      {"no marker", false, false, false},
      {"a folder of that name", false, true, false},
  };
  // The marker lies beside the executable. The row without one follows the row that set the flag,
  // so it also shows that the hook puts it back to false.
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto exe = dir / "quillory";
    auto marker = dir / kPostInstallMarker;
    if (c.make_file) testing::write_text(marker, "");
    if (c.make_dir) std::filesystem::create_directory(marker);
    HeadlessShell s(shell::window_table());
    ASSERT_TRUE(setup_hook(s, exe));
    EXPECT_EQ(windows::post_install_launch_pending().load(), c.pending) << c.what;
    if (c.make_file) {
      EXPECT_FALSE(std::filesystem::exists(marker)) << "the marker is deleted";
    }
    if (c.make_dir) {
      EXPECT_TRUE(std::filesystem::exists(marker)) << "a folder is left alone";
    }
  }
  HeadlessShell s(shell::window_table());
  ASSERT_TRUE(setup_hook(s, {}));
  EXPECT_FALSE(windows::post_install_launch_pending().load()) << "unknown executable path";
}

TEST(SetupHook, WithoutWindowsStillSucceeds) {
  // No window table, so each window the hook looks for is missing; that must not count as a
  // failure.
  HeadlessShell s;
  EXPECT_TRUE(setup_hook(s, {}));
}

// Keeps the constructors and refuses only the menu, so the error can come from nowhere else.
class FailingMenuShell : public HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  Status set_app_menu(const std::vector<Menu>&, std::function<void(const std::string&)>) override {
    return fail("no menu bar");
  }
};

TEST(SetupHook, MenuFailureStopsIt) {
  FailingMenuShell s(shell::window_table());
  auto r = setup_hook(s, {});
  ASSERT_FALSE(r);
  // The shell's own text comes through unchanged; run_application adds its prefix later.
  EXPECT_EQ(r.error().text(), "no menu bar");
}

}  // namespace
}  // namespace quillory
