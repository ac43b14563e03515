/*
 * Runs commands through the dispatcher with handlers written to show its rules: names match
 * exactly, arguments are checked by type, and failures or exceptions become error texts. The first
 * tests use one shared sample table and the blocking helpers of TestApp. The ordering tests call
 * invoke_dispatcher directly and record replies as they arrive, using condition variables to hold
 * a slow handler until another reply has had its chance. Waits are bounded, so a broken dispatcher
 * gives a failure and not a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/dispatcher.h"
#include "support/task_runtime.h"
#include "testing/test_app.h"

namespace quillory {
namespace {

using testing::TestApp;

CommandTable sample_table() {
  CommandTable table;
  table.add("echo_text", CommandMode::Sync, "{} -> any", [](CommandCall& call) -> CommandReply {
    // A missing or mistyped argument leaves the handler here with the error as its reply, so the
    // lines below work on checked values.
    QY_TRY(text, call.args.string("text"));
    QY_TRY(count, call.args.optional_i64("count"));
    // An absent count is sent back as an explicit null, which lets the tests see that it was read
    // as missing.
    return Json{{"text", text}, {"count", count ? Json(*count) : Json()}};
  });
  table.add("no_result", CommandMode::Sync, "{} -> any", [](CommandCall&) -> CommandReply { return Json(); });
  table.add("fails_always", CommandMode::Sync, "{} -> any", [](CommandCall&) -> CommandReply { return fail("出错了"); });
  // Asynchronous on purpose: an exception that escaped on a worker thread would end the process,
  // so the dispatcher has to catch it there.
  table.add("throws_inside", CommandMode::Async, "{} -> any", [](CommandCall&) -> CommandReply {
    throw std::runtime_error("boom");
  });
  table.add("caller_label", CommandMode::Sync, "{} -> any", [](CommandCall& call) -> CommandReply { return call.window_label; });
  return table;
}

TEST(Dispatcher, ExactNamesOnly) {
  CommandTable table = sample_table();
  TestApp app(table);
  EXPECT_TRUE(app.call("no_result").has_value());
  // Near misses: one letter short, another case, a trailing space and the empty name. None may be
  // trimmed, folded or completed to "no_result".
  for (const char* name : {"no_resul", "No_result", "no_result ", ""}) {
    auto reply = app.call(name);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error().text(), std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, ArgumentRejections) {
  CommandTable table = sample_table();
  TestApp app(table);
  struct Case {
    Json args;
    std::string error;
  };
  // No value is converted to fit: 5.0 is refused for an integer although it is whole, and so is
  // the string "5". For a required argument, null is a type error, while a missing key has its own
  // text.
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `text` for command `echo_text`: command echo_text missing required key text"},
      {{{"text", 5}}, "invalid args `text` for command `echo_text`: invalid type: integer `5`, expected a string"},
      {{{"text", "a"}, {"count", 5.0}},
       "invalid args `count` for command `echo_text`: invalid type: floating point `5.0`, expected i64"},
      {{{"text", "a"}, {"count", "5"}},
       "invalid args `count` for command `echo_text`: invalid type: string \"5\", expected i64"},
      {{{"text", nullptr}}, "invalid args `text` for command `echo_text`: invalid type: null, expected a string"},
      {{{"text", Json::array()}}, "invalid args `text` for command `echo_text`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = app.call("echo_text", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error().text(), c.error);
  }
}

TEST(Dispatcher, OptionalArgumentsAcceptMissingAndNull) {
  CommandTable table = sample_table();
  TestApp app(table);
  auto a = app.call("echo_text", {{"text", "x"}});
  auto b = app.call("echo_text", {{"text", "x"}, {"count", nullptr}});
  // A key that the handler never asks for is ignored.
  auto c = app.call("echo_text", {{"text", "x"}, {"count", 7}, {"extra_key", true}});
  // Checked together before the dereferences below, which need all three replies.
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)["count"].is_null());
  EXPECT_TRUE((*b)["count"].is_null());
  EXPECT_EQ((*c)["count"], 7);
}

// A call may carry raw bytes instead of JSON. It has no keys to look up, so the first argument
// read fails with a text that names the cause.
TEST(Dispatcher, BytesPayloadIsRejected) {
  CommandTable table = sample_table();
  TestApp app(table);
  auto reply = app.call_bytes("echo_text");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "invalid args `text` for command `echo_text`: command echo_text expected a value for key text but "
            "the IPC call used a bytes payload");
}

TEST(Dispatcher, HandlerFailuresAndExceptionsBecomeErrorTexts) {
  CommandTable table = sample_table();
  TestApp app(table);
  EXPECT_EQ(app.call("fails_always").error().text(), "出错了");
  EXPECT_EQ(app.call("throws_inside").error().text(), "boom");
  EXPECT_EQ(app.call("caller_label", Json::object(), "note_3").value(), "note_3");
}

// The asynchronous command is called first but cannot finish until release is set, which happens
// after the synchronous call has returned. The only correct order of replies is therefore "quick",
// "slow".
TEST(Dispatcher, SyncRepliesBeforeReturningAndAsyncDoesNotBlockIt) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  CommandTable table;
  table.add("slow_async_one", CommandMode::Async, "{} -> any", [&](CommandCall&) -> CommandReply {
    std::unique_lock lock(m);
    // Were this handler run inline, the call would block here for 10 seconds and "slow" would come
    // first, so the test fails instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return Json("slow");
  });
  table.add("quick_sync_one", CommandMode::Sync, "{} -> any", [](CommandCall&) -> CommandReply { return Json("quick"); });
  TestApp app(table);

  std::vector<std::string> order;
  std::mutex order_mutex;
  std::atomic<int> replies{0};
  auto record = [&](CommandReply r) {
    std::lock_guard lock(order_mutex);
    order.push_back(r.value().get<std::string>());
    // Raised after the push, so once the main thread reads 2, both entries are in place and order
    // can be read without the lock.
    ++replies;
  };
  ASSERT_TRUE(invoke_dispatcher(table, app.context(), {"slow_async_one", Json::object(), "main"}, record));
  bool sync_replied_inline = false;
  ASSERT_TRUE(invoke_dispatcher(table, app.context(), {"quick_sync_one", Json::object(), "main"},
                                [&](CommandReply r) {
                                  sync_replied_inline = true;
                                  record(std::move(r));
                                }));
  // Read straight after the call: the reply has to come before invoke_dispatcher returns.
  EXPECT_TRUE(sync_replied_inline);
  {
    // Set under the handler's mutex, so the change cannot fall between its check of release and
    // its going to sleep, where the notification would be lost.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && replies < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "quick");
  EXPECT_EQ(order[1], "slow");
}

TEST(Dispatcher, OffMainCommandsOfOneLaneKeepCallOrder) {
  // The slow save holds its lane until the other lane has replied, so the test shows that the other
  // lane is not held up without counting on how quickly a busy machine runs it.
  std::mutex mutex;
  std::condition_variable other_done;
  std::vector<std::string> order;
  std::atomic<int> replies{0};
  CommandTable table;
  table.add("slow_save_one", CommandMode::SyncOffMain, "{} -> any", [&](CommandCall&) -> CommandReply {
    // Waiting gives up the mutex, which lets the recorder store the other lane's reply. The lock
    // ends with the handler, before its own reply is recorded under the same mutex.
    std::unique_lock lock(mutex);
    other_done.wait_for(lock, std::chrono::seconds(10), [&] { return !order.empty(); });
    return Json("save");
  }, "files");
  // Shares the lane "files" with the slow save and is ready at once, so it would overtake the save
  // if the lane did not keep call order.
  table.add("quick_load_one", CommandMode::SyncOffMain, "{} -> any", [](CommandCall&) -> CommandReply { return Json("load"); },
            "files");
  table.add("other_lane_one", CommandMode::SyncOffMain, "{} -> any", [](CommandCall&) -> CommandReply { return Json("other"); });
  TestApp app(table);
  auto record = [&](CommandReply r) {
    {
      std::lock_guard lock(mutex);
      order.push_back(r.value().get<std::string>());
      ++replies;
    }
    other_done.notify_all();
  };
  // Called as save, load, other and answered as other, save, load.
  for (const char* name : {"slow_save_one", "quick_load_one", "other_lane_one"})
    ASSERT_TRUE(invoke_dispatcher(table, app.context(), {name, Json::object(), "main"}, record));
  for (int i = 0; i < 1000 && replies < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 3u);
  // The other lane is not held up; within a lane the call order stands.
  EXPECT_EQ(order[0], "other");
  EXPECT_EQ(order[1], "save");
  EXPECT_EQ(order[2], "load");
}

// A false return means that the responder was not used and the caller still owes the page an
// answer. Replying here as well would answer the call twice.
TEST(Dispatcher, UnknownNameSendsNoReply) {
  CommandTable table = sample_table();
  TestApp app(table);
  int replies = 0;
  EXPECT_FALSE(invoke_dispatcher(table, app.context(), {"missing_one", Json::object(), "main"},
                                 [&](CommandReply) { ++replies; }));
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace quillory
