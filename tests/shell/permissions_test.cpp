/*
 * Checks, mostly through tables, which plugin commands a page may call and which targets the
 * opener and file system scopes let through. A plugin call is judged by its full name, the label
 * of the calling window and whether the page belongs to the application; glob patterns and the
 * splitting of names are tested on their own. Refusals are checked by their error text as well as
 * by the failed result. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/permissions.h"

namespace quillory::shell {
namespace {

TEST(PluginAllowList, Has122DistinctEntries) {
  const auto& list = plugin_allow_list();
  // The count is pinned, so adding or removing a grant means changing this number too. The set
  // drops duplicates, so equal sizes mean that no entry is listed twice.
  EXPECT_EQ(list.size(), 122u);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text, with case respected. A star takes zero or more
  // characters, slashes included, so "note_*" matches "note_" but not "note"; a question mark
  // takes exactly one, so "?ain" rejects "ain".
  const Case cases[] = {
      {"note_*", "note_1", true},      {"note_*", "note_", true},
      {"note_*", "note_12345", true},  {"note_*", "note", false},
      {"note_*", "xnote_1", false},    {"main", "main", true},
      {"main", "main2", false},        {"main", "Main", false},
      {"a*b*c", "aXXbYYc", true},      {"a*b*c", "aXXbYY", false},
      {"?ain", "main", true},          {"?ain", "ain", false},
      {"*", "", true},                 {"", "", true},
      {"", "x", false},                {"https://*", "https://a/b?c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(CheckPluginCall, Table) {
  struct Case {
    const char* name;
    const char* label;
    bool app_page;
    bool allowed;
    // Text the refusal must contain, which tells the reasons apart: command not granted, window
    // label not covered, or foreign page. Rows that are allowed leave it empty and it is not read.
    const char* error_part;
  };
  const Case cases[] = {
      // windows outside the configured table still match the patterns
      {"plugin:event|emit_to", "note_5", true, true, ""},
      {"plugin:event|emit_to", "note_8", true, true, ""},
      {"plugin:window|start_dragging", "edge", true, true, ""},
      {"plugin:window|inner_size", "snip", true, true, ""},
      {"plugin:clipboard-manager|write_text", "main", true, true, ""},
      {"plugin:clipboard-manager|write_image", "note_2", true, true, ""},
      {"plugin:global-shortcut|register", "main", true, true, ""},
      {"plugin:app|version", "main", true, true, ""},
      {"plugin:fs|read_file", "main", true, true, ""},  // admitted; its scope refuses
      // not in the allow-list
      {"plugin:window|set_always_on_top", "main", true, false, "no permission grants"},
      {"plugin:window|set_size", "main", true, false, "no permission grants"},
      {"plugin:window|set_focus", "main", true, false, "no permission grants"},
      {"plugin:clipboard-manager|read_text", "main", true, false, "no permission grants"},
      {"plugin:clipboard-manager|read_image", "main", true, false, "no permission grants"},
      {"plugin:webview|set_webview_size", "main", true, false, "no permission grants"},
      {"plugin:global-shortcut|unregister_all", "main", true, false, "no permission grants"},
      {"plugin:opener|open_path", "main", true, false, "no permission grants"},
      {"plugin:window|", "main", true, false, "no permission grants"},
      {"plugin:|show", "main", true, false, "no permission grants"},
      {"plugin:window|show|x", "main", true, false, "no permission grants"},
      // labels the grant does not cover
      {"plugin:event|emit", "note", true, false, "on window \"note\""},
      {"plugin:event|emit", "Main", true, false, "on window \"Main\""},
      {"plugin:event|emit", "settings", true, false, "on window \"settings\""},
      {"plugin:event|emit", "", true, false, "on window \"\""},
      // another origin
      {"plugin:app|version", "main", false, false, "not one of the application's pages"},
  };
  for (const auto& c : cases) {
    auto r = check_plugin_call(c.name, c.label, c.app_page);
    EXPECT_EQ(r.has_value(), c.allowed) << c.name << " from " << c.label;
    // Both conditions are needed: a call that was wrongly allowed has no error to read, and the
    // check above has already reported it.
    if (!c.allowed && !r) {
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find(c.name), std::string::npos) << "the refusal names the command";
    }
  }
}

TEST(OpenerScope, Table) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/a?b#c", true}, {"http://example.org", true},
      {"HTTPS://Example.org", true},       {"mailto:someone@example.org", true},
      {"tel:+123", true},                  {"file:///etc/passwd", false},
      {"ftp://example.org/x", false},      {"javascript:alert(1)", false},
      {"https://", false},                 {"mailto:", false},
      {"", false},                         {"example.org", false},
      {"https://a\nb", false},             {"-https://x", false},
  };
  for (const auto& c : cases) {
    auto r = check_opener_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      // The refusal repeats the address exactly as given, even when it is empty or holds a
      // newline.
      EXPECT_EQ(r.error().text(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(FsScope, RefusesEveryPath) {
  for (const char* p : {"/", "/tmp/x", "relative", ""}) {
    auto r = check_fs_path(p);
    // Stops the test here if a path is let through, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("forbidden path: ") + p);
  }
}

TEST(ParsePluginCommand, SplitsNameAndCommand) {
  auto r = parse_plugin_command("plugin:clipboard-manager|write_text");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->plugin, "clipboard-manager");
  EXPECT_EQ(r->command, "write_text");
  // The first name lacks the "plugin:" prefix, the second the bar before the command; both parts
  // are required.
  EXPECT_FALSE(parse_plugin_command("list_folders"));
  EXPECT_FALSE(parse_plugin_command("plugin:window"));
}

}  // namespace
}  // namespace quillory::shell
