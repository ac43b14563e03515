// `agent_openai_chat` on the user's own provider, against a fake OpenAI-compatible provider on
// loopback: each reply shape, the refusals, secrets kept out of every text, and cancellation at
// every stage of the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/agent_runtime_state.h"
#include "agent/chat_request.h"
#include "fake_provider.h"
#include "main/shared_states.h"
#include "support/time.h"
#include "testing/test_app.h"

namespace quillory::agent {
namespace {
using testing::FakeProvider;
using testing::TestApp;
using testing::TestRequest;
using testing::TestResponder;

constexpr const char* kKey = "sk-live-key-0123456789";
constexpr const char* kHeaderValue = "tenant-secret-value";

Json settings_input(const std::string& base_url) {
  return Json{{"provider", "openai-compatible"},
              {"apiGatewayKind", "open_ai_compatible"},
              {"apiProvider", "openai-compatible"},
              {"apiBaseUrl", base_url},
              {"apiKey", kKey},
              {"apiModel", "stored-model"},
              {"apiHeaders", Json{{"X-Tenant", kHeaderValue}, {"authorization", "Bearer not-this-one"}}},
              {"codexExecutable", "codex"},
              {"codexModel", ""},
              {"codexSandbox", "read-only"},
              {"codexApprovalPolicy", "on-request"},
              {"systemPrompt", ""},
              {"approvalMode", "ask"},
              {"retainHistory", true}};
}

void configure(TestApp& app, const std::string& base_url) {
  auto saved = app.call("agent_save_settings", Json{{"input", settings_input(base_url)}});
  ASSERT_TRUE(saved) << saved.error().text();
}

Json chat_args(const std::string& id, const std::string& model, bool stream = true) {
  return Json{{"request", Json{{"requestId", id},
                               {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                               {"stream", stream},
                               {"model", model}}}};
}

std::vector<Json> stream_events(TestApp& app, const std::string& id) {
  std::vector<Json> out;
  for (const auto& e : app.shell().events())
    if (e.name == kAgentStreamEvent && e.payload.value("requestId", "") == id) out.push_back(e.payload);
  return out;
}

std::string error_of(const CommandReply& reply) { return reply ? "<success>" : reply.error().text(); }

// Nothing that carries a secret: the key, the custom header value, a URL password.
void expect_no_secret(const std::string& text) {
  for (const char* secret : {kKey, kHeaderValue, "pa55word"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

AgentRuntimeState& state_of(TestApp& app) { return *app.shell().states().try_get<AgentRuntimeState>(); }

TEST(UserRoute, StreamedToolCallsAndTextArriveInOrderThenCompleted) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  provider.script("tools", FakeProvider::sse({
      testing::delta_chunk("Let me "),
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_two","function":{"name":"create_file","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_one","function":{"name":"web_search","arguments":"{\"q\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"cats\"}"}}]}}]})",
      testing::delta_chunk("look."),
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"total_tokens":12}})",
  }));
  auto reply = app.call("agent_openai_chat", chat_args("req-1", "tools"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->dump(),
            R"({"requestId":"req-1","content":"Let me look.","toolCalls":[)"
            R"({"id":"call_one","name":"web_search","arguments":"{\"q\":\"cats\"}"},)"
            R"({"id":"call_two","name":"create_file","arguments":""}],"finishReason":"tool_calls","usage":{"total_tokens":12}})");
  auto events = stream_events(app, "req-1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["delta"], "Let me ");
  EXPECT_EQ(events[1]["delta"], "look.");
  EXPECT_EQ(events[2].dump(), R"({"requestId":"req-1","kind":"completed"})");

  const TestRequest sent = provider.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path(), "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("x-tenant"), kHeaderValue);
  EXPECT_EQ(provider.last_body()["stream"], true);
  EXPECT_FALSE(provider.last_body().contains("tools"));
}

TEST(UserRoute, TheContentTypeAloneDecidesHowTheReplyIsRead) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  const std::string data_lines = "data: " + testing::delta_chunk("one") + "\n\ndata: [DONE]\n\ndata: " +
                                 testing::delta_chunk("two") + "\n\n";
  struct Case {
    std::string model;
    testing::Scenario scenario;
    bool stream;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"json", FakeProvider::whole(200, "application/json", R"({"choices":[{"message":{"content":"whole"}}]})"), true, "whole"},
      {"plain-data", FakeProvider::whole(200, "text/plain", data_lines), true, "onetwo"},
      {"charset", FakeProvider::sse({testing::delta_chunk("s"), testing::delta_chunk("t")}, true,
                                    "Text/Event-Stream; charset=UTF-8"), false, "st"},
      {"no-done", FakeProvider::sse({testing::delta_chunk("cut")}, false), true, "cut"},
      {"after-done", [&](const TestRequest&, TestResponder& out) {
         out.respond(200, {{"Content-Type", "text/event-stream"}}, data_lines + "data: {not json\n\n");
       }, true, "one"},
  };
  for (const Case& c : cases) {
    provider.script(c.model, c.scenario);
    auto reply = app.call("agent_openai_chat", chat_args("r-" + c.model, c.model, c.stream));
    ASSERT_TRUE(reply) << c.model << ": " << reply.error().text();
    EXPECT_EQ((*reply)["content"], c.content) << c.model;
    EXPECT_EQ(stream_events(app, "r-" + c.model).back()["kind"], "completed") << c.model;
  }
}

TEST(UserRoute, RefusalsAndHttpErrorsKeepSecretsOut) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  provider.script("echo-401", FakeProvider::whole(401, "application/json",
                                                  std::string(R"({"error":"bad key )") + kKey + " for tenant " +
                                                      kHeaderValue + R"("   ,   "more": "x"})"));
  provider.script("too-large", FakeProvider::whole(413, "text/plain", "whatever the body says"));
  provider.script("html-500", FakeProvider::whole(500, "text/html", "<html>\n  <b>oops</b>\n</html>"));
  struct Case {
    std::string model, want;
  };
  const std::vector<Case> cases = {
      {"echo-401",
       R"(Agent API HTTP 401 Unauthorized：{"error":"bad key [redacted] for tenant [redacted]" , "more": "x"})"},
      {"too-large", "发送内容过大，请减少附件数量或稍后重试。"},
      {"html-500", "Agent API HTTP 500 Internal Server Error：<html> <b>oops</b> </html>"},
  };
  for (const Case& c : cases) {
    auto reply = app.call("agent_openai_chat", chat_args("e-" + c.model, c.model));
    EXPECT_EQ(error_of(reply), c.want);
    EXPECT_TRUE(stream_events(app, "e-" + c.model).empty()) << c.model;
  }
  for (const auto& e : app.shell().events()) expect_no_secret(e.payload.dump());
}

TEST(UserRoute, TransportFailuresHideTheAddressAndItsPassword) {
  TestApp app;
  const uint16_t closed = testing::free_loopback_port();
  configure(app, "http://user:pa55word@127.0.0.1:" + std::to_string(closed) + "/v1");
  auto reply = app.call("agent_openai_chat", chat_args("t-1", "m"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("Agent API 请求失败：连接/DNS/TLS/代理错误")) << reply.error().text();
  expect_no_secret(reply.error().text());
  EXPECT_EQ(reply.error().text().find(std::to_string(closed)), std::string::npos) << reply.error().text();
}

TEST(UserRoute, BrokenStreamLinesEndTheRequestWithAClearText) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  provider.script("latin1", [](const TestRequest&, TestResponder& out) {
    out.respond(200, {{"Content-Type", "text/event-stream"}},
                "data: " + testing::delta_chunk("ok") + "\n\ndata: {\"x\":\"caf\xe9\"}\n\n");
  });
  std::atomic<size_t> written{0};
  provider.script("huge-line", [&](const TestRequest&, TestResponder& out) {
    if (!out.respond_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt)) return;
    const std::string piece(64 * 1024, 'a');
    if (!out.write("data: \"")) return;
    for (size_t i = 0; i < (20u << 20) / piece.size(); ++i) {
      if (!out.write(piece)) return;
      written += piece.size();
    }
    out.write("\"\n\n");
  });
  auto latin1 = app.call("agent_openai_chat", chat_args("b-1", "latin1"));
  EXPECT_EQ(error_of(latin1), "读取 Agent 流失败：事件流的一行不是有效的 UTF-8 文本");
  EXPECT_EQ(stream_events(app, "b-1").size(), 1u);  // the delta before it stays sent; no completed

  auto huge = app.call("agent_openai_chat", chat_args("b-2", "huge-line"));
  EXPECT_EQ(error_of(huge), "读取 Agent 流失败：事件流的一行超过 8 MiB 上限，已停止读取");
  EXPECT_LT(written.load(), size_t{20u << 20});  // the reader stopped before the line ended
}

// Runs the chat call on a thread of its own and cancels once `ready` holds; the time from the
// cancel to the reply.
struct CancelTiming {
  CommandReply reply;
  std::chrono::milliseconds after_cancel;
};
CancelTiming chat_then_cancel(TestApp& app, const std::string& id, const std::string& model,
                              const std::function<bool()>& ready) {
  auto running = std::async(std::launch::async, [&] { return app.call("agent_openai_chat", chat_args(id, model)); });
  const int64_t deadline = steady_ms() + 20000;
  while (!ready() && steady_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = app.call("agent_cancel_openai", Json{{"requestId", id}});
  EXPECT_TRUE(cancelled && cancelled->is_null());
  CommandReply reply = running.get();
  return {reply, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

TEST(UserRoute, ACancelEndsTheRequestAtOnceAtEveryStage) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  provider.script("no-head", FakeProvider::silent());
  provider.script("open-stream", FakeProvider::deltas(3, true));
  provider.script("no-body", [](const TestRequest&, TestResponder& out) {
    if (!out.respond_head(200, {{"Content-Type", "application/json"}}, 100)) return;
    while (out.pause_ms(20)) {
    }
  });
  struct Case {
    std::string model;
    std::function<bool()> ready;
  };
  const std::vector<Case> cases = {
      {"no-head", [&] { return provider.started() >= 1; }},
      {"open-stream", [&] { return stream_events(app, "c-open-stream").size() >= 3; }},
      {"no-body", [&] { return provider.started() >= 3; }},
  };
  for (const Case& c : cases) {
    CancelTiming t = chat_then_cancel(app, "c-" + c.model, c.model, c.ready);
    EXPECT_EQ(error_of(t.reply), "Agent 请求已取消") << c.model;
    EXPECT_LT(t.after_cancel.count(), 1000) << c.model;  // the checks run every 50 ms
    std::cout << "[user-route] " << c.model << ": cancel answered after " << t.after_cancel.count() << " ms\n";
    for (const Json& e : stream_events(app, "c-" + c.model)) EXPECT_NE(e["kind"], "completed") << c.model;
  }
}

TEST(UserRoute, ACancelBeforeTheStartIsForgottenAndEndedIdsLeaveTheSet) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  provider.script("quick", FakeProvider::sse({testing::delta_chunk("q")}));
  ASSERT_TRUE(app.call("agent_cancel_openai", Json{{"requestId", "early"}}));
  auto reply = app.call("agent_openai_chat", chat_args("early", "quick"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(state_of(app).is_cancelled("early"));

  // A cancel for an id that never runs ages out instead of staying for the life of the process.
  int64_t now = 0;
  state_of(app).set_clock({[&] { return now; }, [&](int64_t ms) { now += ms; }});
  ASSERT_TRUE(app.call("agent_cancel_openai", Json{{"requestId", "never-runs"}}));
  EXPECT_TRUE(state_of(app).is_cancelled("never-runs"));
  now += CancelSet::kLifetimeMs + 1;
  EXPECT_FALSE(state_of(app).is_cancelled("never-runs"));
}

TEST(UserRoute, ABrokenCancelSetIsSaid) {
  TestApp app;
  state_of(app).cancelled_request_ids.raise_broken_for_tests();
  EXPECT_EQ(error_of(app.call("agent_cancel_openai", Json{{"requestId", "x"}})), "Agent cancellation lock poisoned");
}

TEST(UserRoute, RefusalsBeforeAnythingIsSent) {
  FakeProvider provider;
  TestApp app;
  configure(app, provider.base_url());
  const std::string big_image = "data:image/png;base64," + std::string(3495255, 'A');
  Json args = chat_args("big", "m");
  args["request"]["messages"] = Json::array(
      {Json{{"role", "user"}, {"content", Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", big_image}}}}})}}});
  EXPECT_EQ(error_of(app.call("agent_openai_chat", args)), "单张图片附件超过 2.5 MB，请压缩后重试。");
  EXPECT_EQ(error_of(app.call("agent_openai_chat", Json{{"request", Json{{"requestId", "x"}}}})),
            "invalid args `request` for command `agent_openai_chat`: missing field `messages`");
  EXPECT_EQ(provider.started(), 0u);
}

}  // namespace
}  // namespace quillory::agent
