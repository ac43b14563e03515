#include <gtest/gtest.h>

#include "shell/shortcuts.h"

namespace quillory::shell {
namespace {

TEST(AcceleratorToKeybinder, Table) {
  struct Case {
    const char* accelerator;
    const char* keys;  // nullptr: refused
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+S", "<Control><Shift>s"},
      {"CmdOrCtrl+Alt+N", "<Control><Alt>n"},
      {"Ctrl+K", "<Control>k"},
      {"control+k", "<Control>k"},
      {"Alt+Space", "<Alt>space"},
      {"Option+Enter", "<Alt>Return"},
      {"Super+F12", "<Super>F12"},
      {"F1", "F1"},
      {"Shift+ArrowUp", "<Shift>Up"},
      {"Ctrl+KeyA", "<Control>a"},
      {"Ctrl+Digit1", "<Control>1"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+Shift+Ctrl+X", "<Control><Shift>x"},
      {" Ctrl + X ", "<Control>x"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"Ctrl+Shift", nullptr},
      {"Hyper+X", nullptr},
      {"Ctrl+NoSuchKey", nullptr},
      {"Ctrl++X", nullptr},
      {"F25", nullptr},
      {"Ctrl+X+Y", nullptr},
  };
  for (const auto& c : cases) {
    auto r = accelerator_to_keybinder(c.accelerator);
    if (c.keys) {
      ASSERT_TRUE(r) << c.accelerator << ": " << r.error();
      EXPECT_EQ(*r, c.keys) << c.accelerator;
    } else {
      ASSERT_FALSE(r) << c.accelerator << " gave " << *r;
      EXPECT_EQ(r.error(), std::string("invalid shortcut: ") + c.accelerator);
    }
  }
}

}  // namespace
}  // namespace quillory::shell
