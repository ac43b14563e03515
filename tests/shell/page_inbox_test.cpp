// The page inbox without a window: a test thread stands for the main loop.
#include "shell/page_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory::shell {
namespace {

// Tasks posted from any thread, run by the test's thread.
struct MainLoop {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;

  PageInbox::Post poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(m);
      tasks.push_back(std::move(task));
      cv.notify_all();
    };
  }
  // Runs posted tasks until `done` holds; false when it did not within 20 s.
  template <class Pred>
  bool run_until(Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, until, [this] { return !tasks.empty(); })) return false;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }
  void run_pending() {
    std::unique_lock lock(m);
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
};

PageText text_of(const std::string& s) {
  PageText t;
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  t.data = std::unique_ptr<char, void (*)(void*)>(copy, std::free);
  t.size = s.size();
  return t;
}

std::string call(const std::string& name, size_t padding = 0) {
  return R"({"cmd":")" + name + R"(","args":{"pad":")" + std::string(padding, 'x') + R"("}})";
}

// Whatever the mix of short, long and unreadable messages, each gets its one answer in the
// order sent, on the main thread; a long one holds those behind it until it is read.
TEST(PageInbox, EveryMessageIsAnsweredOnceInTheOrderSentTable) {
  constexpr size_t kLong = 2 << 20;  // read off the main thread
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    std::vector<std::string> answers;  // "cmd" for a delivered call, else the error text
  };
  const Case cases[] = {
      {"short ones", {call("a"), call("b"), call("c")}, {"a", "b", "c"}},
      {"a long one first", {call("big", kLong), call("b"), call("c")}, {"big", "b", "c"}},
      {"long ones between",
       {call("a"), call("big1", kLong), call("b"), call("big2", kLong), call("c")},
       {"a", "big1", "b", "big2", "c"}},
      {"unreadable ones keep their place",
       {call("a"), "{", call("big", kLong), R"({"cmd":""})", call("c")},
       {"a", parse_bridge_message("{").error().text(), "big",
        "invalid command message: `cmd` must be a command name", "c"}},
      {"an unreadable long one",
       {"[" + std::string(kLong, ' ') + "1]", call("b")},
       {"invalid command message: expected {cmd, args}", "b"}},
  };
  const auto main_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    MainLoop loop;
    std::vector<std::string> answers;
    bool off_main = false;
    PageInbox inbox(loop.poster(), [&](const std::string& label, bool app_page, BridgeMessage message,
                                       PageInbox::Reply reply) {
      EXPECT_EQ(label, "main");
      EXPECT_TRUE(app_page);
      off_main |= std::this_thread::get_id() != main_thread;
      answers.push_back(message.cmd);
      reply(Json(true));
    });
    for (const auto& m : c.messages)
      inbox.push("main", true, text_of(m), [&, main_thread](Result<Json> r) {
        off_main |= std::this_thread::get_id() != main_thread;
        if (!r) answers.push_back(r.error().text());
      });
    ASSERT_TRUE(loop.run_until([&] { return answers.size() == c.messages.size(); })) << c.what;
    loop.run_pending();
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(inbox.waiting(), 0u) << c.what;
    EXPECT_FALSE(off_main) << c.what;
  }
}

// A long message holds the short one behind it: nothing is delivered until it has been read,
// whichever of the two the drain meets first.
TEST(PageInbox, AShortMessageWaitsBehindALongOneBeingRead) {
  MainLoop loop;
  std::vector<std::string> delivered;
  PageInbox inbox(
      loop.poster(),
      [&](const std::string&, bool, BridgeMessage m, PageInbox::Reply reply) {
        delivered.push_back(m.cmd);
        reply(Json(nullptr));
      },
      16);  // anything longer is read off the main thread
  inbox.push("edge", false, text_of(call("long", 4 << 20)), [](Result<Json>) {});
  inbox.push("edge", false, text_of(R"({"cmd":"s"})"), [](Result<Json>) {});
  // The short one was read at once, yet waits unless the long one was already done.
  if (delivered.empty()) {
    EXPECT_EQ(inbox.waiting(), 2u);
  }
  ASSERT_TRUE(loop.run_until([&] { return delivered.size() == 2; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"long", "s"}));
}

// An inbox that goes away while a message is being read waits for the reader, answers
// nothing, and the reader's later wake-up finds nobody.
TEST(PageInbox, EndingWhileAMessageIsReadDeliversNothing) {
  MainLoop loop;
  int delivered = 0, replied = 0;
  int delivered_at_end = -1, replied_at_end = -1;
  {
    PageInbox inbox(
        loop.poster(), [&](const std::string&, bool, BridgeMessage, PageInbox::Reply) { ++delivered; }, 16);
    inbox.push("main", true, text_of(call("long", 4 << 20)), [&](Result<Json>) { ++replied; });
    inbox.push("main", true, text_of("{}"), [&](Result<Json>) { ++replied; });
    delivered_at_end = delivered;
    replied_at_end = replied;
  }
  {
    // The reader was joined: its wake-up is already posted.
    std::lock_guard lock(loop.m);
    EXPECT_EQ(loop.tasks.size(), 1u);
  }
  loop.run_pending();  // the wake-up, after the inbox ended
  EXPECT_EQ(delivered, delivered_at_end);
  EXPECT_EQ(replied, replied_at_end);
}

}  // namespace
}  // namespace quillory::shell
