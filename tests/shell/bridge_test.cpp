/*
 * Drives the command bridge the way a page does, against a headless shell that records what would
 * happen on a desktop. A message goes through CommandBridge::handle; "plugin:" commands act on the
 * shell, and the others reach a small command table through the dispatcher. The call helper runs
 * the shell's pending work until the reply arrives, then the tests look at both the reply and the
 * state left in the shell. The last test covers the text forms at either end: parsing a message
 * and writing the reply envelope.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <optional>
#include <thread>

#include "shell/dispatcher.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/headless/headless_shell.h"
#include "support/task_runtime.h"

namespace quillory::shell {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  // The bridge and the handlers keep references to the other members. Members are destroyed in
  // reverse order of declaration, so the bridge goes before the runtime, the table and the shell.
  BridgeTest() : shell_(window_table()) {
    table_.add("echo_sync", CommandMode::Sync, "{} -> any", [this](CommandCall& call) -> CommandReply {
      ++handled_;
      return Json{{"args", call.args.raw()}, {"label", call.window_label}};
    });
    table_.add("echo_async", CommandMode::Async, "{} -> any", [](CommandCall& call) -> CommandReply {
      return Json{{"value", call.args.raw()}};
    });
    table_.add("fails", CommandMode::Sync, "{} -> any", [](CommandCall&) -> CommandReply { return fail("坏了"); });
    app_.runtime = &runtime_;
    app_.shell = &shell_;
    bridge_ = std::make_unique<CommandBridge>(shell_, [this](Invocation call, Responder respond) {
      // Copied before the invocation is moved away, since the error text below still needs the
      // name.
      std::string name = call.name;
      // The dispatcher returns false for an unknown name and sends no reply itself, so this lambda
      // has to answer or the page would wait without end.
      if (!invoke_dispatcher(table_, app_, std::move(call), respond))
        respond(fail(command_not_found_text(name)));
    });
  }

  // One call as a page makes it, waiting (bounded) for the reply on this thread.
  Result<Json> call(const std::string& cmd, Json args = Json::object(), std::string label = "main",
                    bool app_page = true) {
    std::optional<Result<Json>> reply;
    std::thread::id replied_on;
    // The thread is noted inside the callback, because the replies must arrive on the thread that
    // runs the shell, even for commands that ran on a worker.
    bridge_->handle(label, app_page, BridgeMessage{cmd, std::move(args)}, [&](Result<Json> r) {
      replied_on = std::this_thread::get_id();
      reply = std::move(r);
    });
    // A synchronous command has usually replied already and skips the loop. For the others, each
    // round lets the shell run what was posted to this thread, and after 50 rounds the test gives
    // up instead of hanging.
    for (int i = 0; i < 50 && !reply; ++i) shell_.wait_and_run_pending(100);
    EXPECT_TRUE(reply.has_value()) << cmd << " got no reply";
    // The expectation above does not stop the function, so the empty optional has to be caught
    // before it is dereferenced.
    if (!reply) return fail("no reply");
    EXPECT_EQ(replied_on, std::this_thread::get_id()) << cmd << " replied off the main thread";
    return *reply;
  }

  HeadlessShell shell_;
  CommandTable table_;
  TaskRuntime runtime_{2, 4};
  AppContext app_;
  std::unique_ptr<CommandBridge> bridge_;
  // Counts runs of echo_sync, so a test can show that a refused call never got as far as the
  // handler.
  std::atomic<int> handled_{0};
};

TEST_F(BridgeTest, ApplicationCommandsRoundTrip) {
  auto sync = call("echo_sync", Json{{"folderId", "f1"}}, "note_5");
  ASSERT_TRUE(sync) << sync.error().text();
  EXPECT_EQ((*sync)["args"]["folderId"], "f1");
  EXPECT_EQ((*sync)["label"], "note_5") << "application commands are open to every window";

  auto async = call("echo_async", Json{{"n", 3}});
  ASSERT_TRUE(async) << async.error().text();
  EXPECT_EQ((*async)["value"]["n"], 3);

  auto failed = call("fails");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "坏了");

  // This answer comes from the fixture's own lambda, after the dispatcher has declined the name.
  auto unknown = call("no_such_command");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Command no_such_command not found");
}

// The same label and commands that work elsewhere are refused once the caller is not an
// application page. The counter and the empty event list show that the refusal comes before any
// effect.
TEST_F(BridgeTest, OtherOriginsReachNothing) {
  auto r = call("echo_sync", Json::object(), "main", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not one of the application's pages"), std::string::npos);
  auto p = call("plugin:event|emit", Json{{"event", "x"}}, "main", false);
  ASSERT_FALSE(p);
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(BridgeTest, EventsToAllAndToOneWindow) {
  // Sent from note_5 to main: the target comes from the arguments, not from the calling window.
  // The total of 1 below shows that no other window received it.
  ASSERT_TRUE(call("plugin:event|emit_to", Json{{"target", "main"}, {"event", "ping"}, {"payload", {{"a", 1}}}}, "note_5"));
  auto to_main = shell_.events_for("main");
  ASSERT_EQ(to_main.size(), 1u);
  EXPECT_EQ(to_main[0].name, "ping");
  EXPECT_EQ(to_main[0].payload["a"], 1);
  EXPECT_EQ(shell_.events().size(), 1u);

  // Recorded events accumulate, so the earlier one must go before the broadcast is counted. A
  // broadcast records one event for each window in the table.
  shell_.clear_events();
  ASSERT_TRUE(call("plugin:event|emit", Json{{"event", "theme-changed"}}));
  EXPECT_EQ(shell_.events().size(), window_table().size());
  // A payload left out of the arguments arrives as null.
  EXPECT_TRUE(shell_.events()[0].payload.is_null());

  struct Bad {
    Json args;
    const char* part;
  };
  // Names starting like the shell's own events are refused, so a page cannot imitate one. An empty
  // name fails the same character rule as one with a space, while a missing key has its own text.
  const Bad bad[] = {
      {Json{{"event", "quillory://drag-drop"}, {"target", "main"}}, "reserved"},
      {Json{{"event", "has space"}, {"target", "main"}}, "alphanumeric"},
      {Json{{"event", ""}, {"target", "main"}}, "alphanumeric"},
      {Json{{"target", "main"}}, "missing required key event"},
      {Json{{"event", "ok"}}, "missing required key target"},
  };
  for (const auto& b : bad) {
    auto r = call("plugin:event|emit_to", b.args);
    ASSERT_FALSE(r) << b.args.dump();
    EXPECT_NE(r.error().text().find(b.part), std::string::npos) << r.error().text();
  }
}

// Without a label argument, a window command acts on the window that sent it, which is why the
// calls below come from "edge". An explicit label selects another window and fails if that window
// does not exist.
TEST_F(BridgeTest, WindowCommands) {
  auto size = call("plugin:window|inner_size");
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, (Json{{"width", 960}, {"height", 800}}));
  auto visible = call("plugin:window|is_visible", Json::object(), "edge");
  ASSERT_TRUE(visible);
  EXPECT_EQ(*visible, false);
  ASSERT_TRUE(call("plugin:window|show", Json::object(), "edge"));
  EXPECT_TRUE(shell_.window("edge")->visible);
  ASSERT_TRUE(call("plugin:window|set_position", Json{{"x", 12.5}, {"y", 40}}, "edge"));
  EXPECT_EQ(shell_.window("edge")->x, 12.5);
  auto missing = call("plugin:window|show", Json{{"label", "note_7"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "window not found: note_7");
  auto bad = call("plugin:window|set_resizable", Json{{"value", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid args `value` for command `set_resizable`"), std::string::npos);
  // A well-formed call can still be refused. The setting is read back to show that nothing
  // changed.
  auto refused = call("plugin:window|set_always_on_top", Json{{"value", true}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(shell_.window("main")->config.always_on_top);
  auto labels = call("plugin:window|get_all_windows");
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)[1], "main");
}

TEST_F(BridgeTest, OpenerClipboardAndFileSystem) {
  ASSERT_TRUE(call("plugin:opener|open_url", Json{{"url", "https://example.org/x"}}));
  auto file = call("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(file);
  // The refusal quotes the URL, and opened() below still holds just the first one, so the refused
  // URL never got to the shell.
  EXPECT_EQ(file.error().text(), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(shell_.opened(), std::vector<std::string>{"https://example.org/x"});

  ASSERT_TRUE(call("plugin:clipboard-manager|write_text", Json{{"text", "你好"}}));
  EXPECT_EQ(shell_.clipboard_text(), "你好");
  ASSERT_TRUE(call("plugin:clipboard-manager|write_image", Json{{"image", "AQL/"}}));
  // "AQL/" is Base64 for the bytes 01 02 ff. The explicit length of 3 keeps the comparison on
  // bytes, and "**" is refused because it lies outside the Base64 alphabet.
  EXPECT_EQ(shell_.clipboard_image(), std::string("\x01\x02\xff", 3));
  auto broken = call("plugin:clipboard-manager|write_image", Json{{"image", "**"}});
  ASSERT_FALSE(broken);
  // Pages may write the clipboard but not read it, even right after a successful write.
  EXPECT_FALSE(call("plugin:clipboard-manager|read_text"));

  auto fs = call("plugin:fs|read_file", Json{{"path", "/etc/passwd"}});
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().text(), "forbidden path: /etc/passwd");

  auto other = call("plugin:menu|new");
  ASSERT_FALSE(other);
  // An unsupported plugin command has a different text from an unknown application command, which
  // ends in "not found".
  EXPECT_EQ(other.error().text(), "plugin:menu|new is not available in this application");
  auto version = call("plugin:app|version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "7.0.0");
}

TEST_F(BridgeTest, DialogsAnswerLater) {
  // Answers are queued before the call, since the headless shell has no user to wait for. With
  // nothing queued, the message dialog below reports "Cancel" and the save dialog gives null.
  shell_.queue_dialog_answer("Yes");
  auto yes = call("plugin:dialog|message", Json{{"message", "删除？"}, {"buttons", "YesNo"}});
  ASSERT_TRUE(yes);
  EXPECT_EQ(*yes, "Yes");
  auto cancelled = call("plugin:dialog|message", Json{{"message", "m"}, {"buttons", "OkCancel"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "Cancel");
  shell_.queue_dialog_paths(std::vector<std::string>{"/a.png", "/b.png"});
  // The shape of the reply follows the "multiple" option: an array of paths when it is set, and a
  // plain string for the single choice further down.
  auto many = call("plugin:dialog|open", Json{{"options", {{"multiple", true}}}});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (Json{"/a.png", "/b.png"}));
  shell_.queue_dialog_paths(std::vector<std::string>{"/a.png"});
  auto one = call("plugin:dialog|open", Json{{"options", {{"title", "选择"}}}});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "/a.png");
  auto none = call("plugin:dialog|save", Json::object());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto bad = call("plugin:dialog|message", Json{{"message", "m"}, {"kind", "loud"}});
  ASSERT_FALSE(bad);
}

TEST_F(BridgeTest, GlobalShortcutsReachTheRegisteringWindow) {
  ASSERT_TRUE(call("plugin:global-shortcut|register", Json{{"shortcuts", {"Alt+Space"}}}, "main"));
  auto registered = call("plugin:global-shortcut|is_registered", Json{{"shortcut", "Alt+Space"}});
  ASSERT_TRUE(registered);
  EXPECT_EQ(*registered, true);
  // Ctrl+K is free but Alt+Space already belongs to main. The list fails as a whole, so the
  // registration of Ctrl+K must be undone.
  auto twice = call("plugin:global-shortcut|register", Json{{"shortcuts", {"Ctrl+K", "Alt+Space"}}}, "edge");
  ASSERT_FALSE(twice);
  EXPECT_FALSE(shell_.is_shortcut_registered("Ctrl+K")) << "a failed list keeps none of itself";
  auto invalid = call("plugin:global-shortcut|register", Json{{"shortcuts", {"Ctrl+Nope"}}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid shortcut: Ctrl+Nope");

  // The press is delivered as an event to main, the window that registered the shortcut. After
  // unregistering, the same press returns false.
  ASSERT_TRUE(shell_.press_shortcut("Alt+Space"));
  auto events = shell_.events_for("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "quillory://global-shortcut");
  EXPECT_EQ(events[0].payload, (Json{{"shortcut", "Alt+Space"}, {"state", "Pressed"}}));

  ASSERT_TRUE(call("plugin:global-shortcut|unregister", Json{{"shortcuts", {"Alt+Space"}}}));
  EXPECT_FALSE(shell_.press_shortcut("Alt+Space"));
}

// The headless shell records the exit code and the restart instead of ending the process, so the
// test can go on and read them.
TEST_F(BridgeTest, ProcessExit) {
  ASSERT_TRUE(call("plugin:process|exit", Json{{"code", 3}}));
  EXPECT_EQ(shell_.exit_code(), 3);
  ASSERT_TRUE(call("plugin:process|restart"));
  EXPECT_EQ(shell_.restart_count(), 1);
}

TEST(ParseBridgeMessage, Table) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Missing and null arguments both pass as no arguments, but an array is refused because handlers
  // look arguments up by name. The command must be a non-empty string.
  const Case cases[] = {
      {R"({"cmd":"list_folders","args":{"a":1}})", true},
      {R"({"cmd":"list_folders"})", true},
      {R"({"cmd":"list_folders","args":null})", true},
      {R"({"cmd":"x","args":[1]})", false},
      {R"({"cmd":""})", false},
      {R"({"cmd":5})", false},
      {R"([1,2])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bridge_message(c.text).has_value(), c.ok) << c.text;
  // Arguments nested past the parser's bound are refused with its text.
  std::string deep = R"({"cmd":"x","args":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_EQ(parse_bridge_message(deep).error().text(),
            "invalid command message: recursion limit exceeded at line 1 column 149");
  // Here the parser fails before depth matters: column 24 opens an object and column 25 holds
  // another brace where a key has to stand.
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"x","args":{"a":)" + std::string(200000, '{')).error().text(),
            "invalid command message: key must be a string at line 1 column 25");
  EXPECT_EQ(reply_envelope(Json(1)).dump(), R"({"ok":1})");
  EXPECT_EQ(reply_envelope(fail("x")).dump(), R"({"err":"x"})");
  // A kind rides beside the exact text.
  EXPECT_EQ(reply_envelope(fail(Error::busy("database is locked"))).dump(),
            R"({"err":"database is locked","code":"busy"})");
  CommandArgs args("get_asset_by_id", nullptr);
  EXPECT_EQ(reply_envelope(fail(args.invalid("id", "missing"))).dump(),
            R"({"err":"invalid args `id` for command `get_asset_by_id`: missing","code":"invalid_arguments"})");
  // A code another party sent is the reply's code itself.
  EXPECT_EQ(reply_envelope(fail(Error::wire("insufficient_credits", "insufficient_credits: 余额不足"))).dump(),
            R"({"err":"insufficient_credits: 余额不足","code":"insufficient_credits"})");
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(reply_envelope(fail(Error::io(ENOENT))).dump(),
            R"j({"err":"No such file or directory (os error 2)","code":"io"})j");
}

}  // namespace
}  // namespace quillory::shell
