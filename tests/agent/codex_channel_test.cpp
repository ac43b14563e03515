/*
 * Drives the line channel to a child process without running one: lines it writes land in a list,
 * and lines from the child are handed in by the test. A request blocks its caller until a reply
 * with its id arrives, its deadline passes or the output ends, so most tests run requests on
 * threads of their own and feed the reply from the test thread. Ids start at 1 and follow the
 * order of the calls, so a test must see one line written before it makes the next request. Lines
 * that are no reply to a waiting request come out as events. The last test checks how the id is
 * found in the beginning of a line that was cut for its length.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/codex_channel.h"

namespace quillory::agent {
namespace {
using namespace std::chrono_literals;

// A channel whose lines go to a list and whose events are kept.
class ChannelTest : public ::testing::Test {
 protected:
  // The first callback returns 0 or an errno value, the second takes the events, and 1000 is the
  // most bytes a line may have. Both callbacks can run on a request's thread or on the test's,
  // hence the lock in each.
  ChannelTest()
      : channel_(
            [this](std::string_view line) {
              std::lock_guard lock(mutex_);
              if (write_error_) return write_error_;
              written_.emplace_back(line);
              return 0;
            },
            [this](std::string_view event, const Json& payload) {
              std::lock_guard lock(mutex_);
              events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
            },
            1000) {}

  // A request on a thread of its own, returned once its line was written.
  std::future<Result<Json>> ask(std::string method, std::chrono::milliseconds deadline = 20s) {
    // The count is taken before the thread starts; taken later, it might already include the new
    // line and the wait would run to its limit. Returning only after the write also fixes the ids:
    // the first ask gets 1, the next 2.
    const size_t before = written().size();
    auto future = std::async(std::launch::async, [this, method, deadline] {
      return channel_.request(method, Json::object(), deadline);
    });
    wait([&] { return written().size() > before; });
    return future;
  }
  // ASSERT_TRUE returns from the function it stands in and needs a void one, which is why ask
  // calls this helper. On a timeout the test is marked failed, but the caller goes on.
  static void wait(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
  // A complete line has its text, a byte count of 0 and an empty head. An overlong one has an
  // empty text, its full byte count and the head that was kept.
  void out(std::string text) { channel_.stdout_line(ChildLine{ChildStream::Stdout, std::move(text), 0, {}}); }
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> written_;
  std::vector<Json> events_;
  int write_error_ = 0;
  // Declared last, so it is built after the mutex and lists its callbacks use and destroyed before
  // them.
  CodexChannel channel_;
};

TEST_F(ChannelTest, RequestsAreNumberedFromOneAndWrittenCompactWithSortedKeys) {
  auto first = std::async(std::launch::async, [&] {
    return channel_.request("thread/start", Json{{"z", 1}, {"a", Json{{"y", true}, {"b", nullptr}}}}, 20s);
  });
  wait([&] { return written().size() == 1; });
  auto second = std::async(std::launch::async, [&] { return channel_.request("m", nullptr, 20s); });
  wait([&] { return written().size() == 2; });
  EXPECT_EQ(written()[0], R"({"id":1,"method":"thread/start","params":{"a":{"b":null,"y":true},"z":1}})");
  EXPECT_EQ(written()[1], R"({"id":2,"method":"m","params":null})");
  // The second request is answered first, and in the other reply the id comes after the result:
  // neither order matters.
  out(R"({"id":2,"result":"two"})");
  out(R"({"result":{"k":1},"id":1})");
  EXPECT_EQ(first.get(), Result<Json>(Json{{"k", 1}}));
  EXPECT_EQ(second.get(), Result<Json>(Json("two")));
  EXPECT_TRUE(events().empty()) << "replies are no events";
  // A notification goes out through write_line and carries no id, so it starts no wait.
  ASSERT_TRUE(channel_.write_line(Json{{"params", Json::object()}, {"method", "initialized"}}));
  EXPECT_EQ(written()[2], R"({"method":"initialized","params":{}})");
}

TEST(CodexChannel, WhatALineIsDecidesWhereItGoes) {
  struct Case {
    const char* line;
    const char* reply;  // what request 1 completes with; nullptr: it still waits
    const char* event;  // the event sent; nullptr: none
  };
  // A reply is an object without "method" whose id is a whole number or text naming a waiting
  // request; a missing result completes it with null. Other valid JSON becomes a message event,
  // even with id 1.0 or true. What does not parse as a whole, the empty line included, becomes a
  // log event.
  const Case cases[] = {
      {R"({"id":1,"result":[1]})", "[1]", nullptr},
      {R"({"id":1})", "null", nullptr},
      {R"( {"id":"1","result":"text id"} )", "\"text id\"", nullptr},
      {R"({"id":1.0,"result":0})", nullptr, "agent-codex-message"},
      {R"({"id":1,"method":"item/approve","params":{}})", nullptr, "agent-codex-message"},
      {R"({"id":2,"result":0})", nullptr, "agent-codex-message"},
      {R"({"id":true,"result":0})", nullptr, "agent-codex-message"},
      {R"({"method":"turn/started","params":{"n":1}})", nullptr, "agent-codex-message"},
      {R"([1])", nullptr, "agent-codex-message"},
      {R"(plain words)", nullptr, "agent-codex-log"},
      {R"({"id":1,"result":1} trailing)", nullptr, "agent-codex-log"},
      {"", nullptr, "agent-codex-log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    CodexChannel channel([](std::string_view) { return 0; },
                         [&](std::string_view event, const Json& payload) {
                           std::lock_guard lock(mutex);
                           events.emplace_back(event, payload);
                         },
                         1000);
    // The reply must not be handed in before the request is registered, or it would match nothing
    // and come out as an event; the loop below waits for the entry.
    auto pending = std::async(std::launch::async, [&] { return channel.request("m", {}, 20s); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (channel.waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    channel.stdout_line(ChildLine{ChildStream::Stdout, c.line, 0, {}});
    if (c.reply) {
      EXPECT_EQ(pending.get(), Result<Json>(Json::parse(c.reply)));
    } else {
      // The line must not have used up the entry. A proper reply then completes the request, which
      // shows it was still able to take one and lets its thread end.
      EXPECT_EQ(channel.waiting(), 1u);
      channel.stdout_line(ChildLine{ChildStream::Stdout, R"({"id":1,"result":"done"})", 0, {}});
      EXPECT_EQ(pending.get(), Result<Json>(Json("done")));
    }
    std::lock_guard lock(mutex);
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, c.event);
    // A log event carries the raw text and its stream; a message event carries the parsed line
    // itself.
    if (std::string_view(c.event) == "agent-codex-log")
      EXPECT_EQ(events[0].second, (Json{{"stream", "stdout"}, {"text", c.line}}));
    else
      EXPECT_EQ(events[0].second, Json::parse(c.line));
  }
}

TEST_F(ChannelTest, ErrorRepliesFailTheRequestWithTheirMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":-1,"message":"model not found"})", "Codex turn/start 失败：model not found"},
      {R"({})", "Codex turn/start 失败：未知 Codex 错误"},
      {R"(null)", "Codex turn/start 失败：未知 Codex 错误"},
      {R"("flat text")", "Codex turn/start 失败：未知 Codex 错误"},
      {R"({"message":7})", "Codex turn/start 失败：未知 Codex 错误"},
  };
  for (const auto& [error, text] : cases) {
    auto pending = ask("turn/start");
    // Each request writes one line and ids start at 1, so the number of lines written is the id of
    // the newest request. The reply also has a result, and the error wins over it, even when it is
    // null.
    out(fmt::format(R"({{"id":{},"error":{},"result":1}})", written().size(), error));
    auto reply = pending.get();
    ASSERT_FALSE(reply) << error;
    EXPECT_EQ(reply.error().text(), text);
  }
}

TEST_F(ChannelTest, ALateReplyIsTakenSilentlyAndTheEndReleasesEveryWaiter) {
  auto late = channel_.request("slow", {}, 30ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Codex 请求超时：slow");
  EXPECT_EQ(channel_.waiting(), 1u) << "the timed-out entry stays for its late reply";
  out(R"({"id":1,"result":"late"})");
  EXPECT_EQ(channel_.waiting(), 0u);
  EXPECT_TRUE(events().empty()) << "a late reply is no event";

  // These get ids 2 and 3, because the timed-out request has used id 1.
  auto a = ask("a");
  auto b = ask("b");
  const auto start = std::chrono::steady_clock::now();
  channel_.stdout_ended();
  EXPECT_EQ(a.get().error().text(), "Codex 请求超时：a");
  EXPECT_EQ(b.get().error().text(), "Codex 请求超时：b");
  // The error text is the same as for a real timeout, so only the elapsed time tells them apart:
  // 10 seconds is well under the 20-second deadline of ask.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "released at once, not at their deadlines";
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["event"], "agent-codex-process");
  EXPECT_EQ(events()[0]["payload"].dump(), R"({"reason":"Codex App Server 已退出","running":false})");
  auto after = channel_.request("after", {}, 20s);
  EXPECT_EQ(after.error().text(), "Codex 请求超时：after") << "nothing can answer once the output ended";
}

TEST_F(ChannelTest, AFailedWriteFailsTheRequestAndLeavesNoEntry) {
  write_error_ = EPIPE;
  auto reply = channel_.request("m", {}, 20s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "写入 Codex App Server 失败：Broken pipe (os error 32)");
  // No reply can come for a line that was not written, so its entry must go at once, unlike the
  // entry of a request that timed out.
  EXPECT_EQ(channel_.waiting(), 0u);
}

TEST_F(ChannelTest, AnOverlongReplyFailsItsRequestAtOnce) {
  auto pending = ask("thread/read");
  auto other = ask("other");
  // A server request with the same id is not a reply, even cut off.
  channel_.stdout_line(ChildLine{ChildStream::Stdout, "", 5000, R"({"id":1,"method":"x","params":{"a":"aaa)"});
  EXPECT_EQ(channel_.waiting(), 2u);
  // The head is enough to find the id, so request 1 fails now instead of waiting for its deadline.
  // The message gives the full 5000 bytes, not the length of the head.
  channel_.stdout_line(ChildLine{ChildStream::Stdout, "", 5000, R"({"id":1,"result":{"text":"xxxxxxxx)"});
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Codex thread/read 失败：回复有 5000 字节，超过了一行 1000 字节的上限");
  EXPECT_EQ(channel_.waiting(), 1u) << "the other request still waits";
  out(R"({"id":2,"result":2})");
  EXPECT_EQ(other.get(), Result<Json>(Json(2)));
}

TEST(CodexReplyKey, TheHeadOfACutLineNamesItsReply) {
  // The id counts only at the top level of an object: in the third row 4 is taken and the nested 3
  // is not. There is no key when the cut comes before the id, when a method is seen, or when the
  // id is a float or an object.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":12,"result":"xx)", "12"},
      {R"( { "id" : "ab", "result": [1,2)", "ab"},
      {R"({"result":{"id":3},"id":4,"res)", "4"},
      {R"({"result":"xxxxxxxxxxx)", std::nullopt},
      {R"({"id":4,"method":"x","params":{"p)", std::nullopt},
      {R"({"id":2.0,"result":"x)", std::nullopt},
      {R"({"id":{"n":1},"result":"x)", std::nullopt},
      {R"([{"id":1}, "xx)", std::nullopt},
      {R"(not json at all)", std::nullopt},
  };
  for (const auto& [head, key] : cases) EXPECT_EQ(reply_key_in_head(head), key) << head;
}

}  // namespace
}  // namespace quillory::agent
