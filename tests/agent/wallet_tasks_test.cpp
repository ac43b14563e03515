// Wallet tasks against a fake of the cloud's task API (HTTPS on loopback), with a clock of the
// test's own so back-off and the 720 s budget pass in milliseconds: submission, the poll and its
// ends, the records file, the chat's wallet route, the image analysis and the wallet models.
#include <gtest/gtest.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/chat_request.h"
#include "agent/glimra_analysis.h"
#include "agent/wallet_chat.h"
#include "agent/wallet_tasks.h"
#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "main/shared_states.h"
#include "support/time.h"
#include "testing/test_app.h"

namespace quillory::agent {
namespace {
namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::TestApp;

// Tests compare this value with the authorization header the fake receives, and the chat test
// searches event payloads for it, so it has to be a string that could not turn up there by chance.
constexpr const char* kToken = "tok-wallet-secret-42";

FakeAnswer json(int status, std::string body) { return FakeAnswer{status, std::move(body)}; }
// Sends a body that is not JSON under a matching content type. With the same status as a json()
// answer it shows that an unreadable body takes another path than a readable one: 503 with "{}" is
// retried, while html(503) ends the poll.
FakeAnswer html(int status) { return FakeAnswer{status, "<html>busy</html>", {{"Content-Type", "text/html"}}}; }
// Builds the reply to a status read. The extra text is spliced in just before the closing brace,
// so it must begin with a comma, as in ,"result":1. Stage and progress are fixed at "thinking" and
// 40, the values the event checks expect back.
std::string status_body(const std::string& status, const std::string& extra = "") {
  return R"({"taskId":"t1","status":")" + status + R"(","stage":"thinking","progress":40)" + extra + "}";
}

// A clock that moves only when the code under test waits; every wait is recorded.
struct FakeClock {
  // Guards the two fields below while a poll uses the clock. The tests read waits and now without
  // the lock, which holds only because they do so when no poll is running.
  std::mutex mutex;
  int64_t now = 0;
  std::vector<int64_t> waits;
  // Both functions keep a pointer to this object, so it must stay in place for as long as a poll
  // may call them.
  AgentClock clock() {
    return {[this] {
              std::lock_guard lock(mutex);
              return now;
            },
            [this](int64_t ms) {
              std::lock_guard lock(mutex);
              now += ms;
              waits.push_back(ms);
            }};
  }
};

// Wires a signed-in app to the fake service and gives its runtime state the test's clock. Tests
// either call poll() directly or go through app.call(); both use the same AgentRuntimeState, so a
// clock set on it governs the commands too.
struct WalletFixture {
  FakeCloud cloud;
  TestApp app;
  FakeClock clock;
  WalletFixture() {
    // The address and the token have to be in place before access() or a wallet command runs.
    // Without the token a chat ends with the account text and sends no request.
    app.config<cloud::CloudConfig>().api_base_url = cloud.base_url();
    EXPECT_TRUE(cloud::CloudTokenStore(app.context().credentials).store_sign_in(kToken, {}));
    state().set_clock(clock.clock());
  }
  AgentRuntimeState& state() { return *app.shell().states().try_get<AgentRuntimeState>(); }
  WalletAccess access() {
    auto a = open_wallet_access(app.context(), kWalletSubmitTimeoutSecs);
    EXPECT_TRUE(a) << a.error().text();
    return std::move(*a);
  }
  std::vector<Json> events;
  StreamEventSink sink() {
    // Collects the events of direct polls in order of arrival. Polls started by a command do not
    // come through here; those tests read the shell's own event list instead.
    return [this](const Json& e) { events.push_back(e); };
  }
  // Polls task t1 as one already submitted and still queued, so no POST is needed. The call
  // returns only when the poll has ended, with the task's result or the error that stopped it.
  Result<Json> poll(const std::string& request_id = "r1") {
    return poll_wallet_task(access(), WalletTaskPoll{request_id, "t1", "queued", false}, state(), sink());
  }
  fs::path records() const { return const_cast<TestApp&>(app).data_dir() / kWalletTasksFileName; }
};

// Accepts a result of whatever value type. A success becomes "<success>", which matches none of
// the expected texts, so a call that wrongly succeeds fails the comparison and shows why.
std::string error_of(const auto& r) { return r ? std::string("<success>") : r.error().text(); }

TEST(WalletTasks, SubmissionTable) {
  WalletFixture f;
  struct Case {
    FakeAnswer answer;
    std::string want;  // "" for success
  };
  // The last two rows differ in the key of the error body: "message" is quoted to the user after
  // the status, whereas a body with only "error" gives the general text and its code is not shown.
  const std::vector<Case> cases = {
      {json(202, R"({"taskId":"t1","status":"queued","extra":1})"), ""},
      // 200 with a task body: the task runs and is charged, so it is an accepted task.
      {json(200, R"({"taskId":"t1","status":"queued"})"), ""},
      {json(201, R"({"taskId":"t1","status":"queued"})"), ""},
      {json(202, R"({"status":"queued"})"), "后台任务提交响应格式无效：missing field `taskId`"},
      {json(413, R"({"message":"too big"})"), "发送内容过大，请减少附件数量或稍后重试。"},
      {json(500, R"({"message":"boom"})"), "提交后台任务 HTTP 500 Internal Server Error：boom"},
      {json(402, R"({"error":"insufficient_credits"})"), "提交后台任务 HTTP 402 Payment Required：服务暂不可用"},
  };
  for (const Case& c : cases) {
    // Each pass scripts the same route again, and the newest answer is the one served.
    f.cloud.script("POST /v1/ai/tasks", c.answer);
    auto submitted = submit_wallet_task(f.access(), "agent_chat", "req-1", Json{{"k", 1}});
    if (c.want.empty()) {
      ASSERT_TRUE(submitted) << c.answer.status << ": " << submitted.error().text();
      EXPECT_EQ(submitted->task_id, "t1");
      EXPECT_EQ(submitted->status, "queued");
      EXPECT_FALSE(submitted->direct);
    } else {
      EXPECT_EQ(error_of(submitted), c.want) << c.answer.status;
    }
  }
  // The same status as the JSON 413 row gives a different text here. The body is read before the
  // status is judged, so the advice about attachments appears only when the body could be parsed.
  f.cloud.script("POST /v1/ai/tasks", FakeAnswer{413, "<html>too large</html>", {{"Content-Type", "text/html"}}});
  EXPECT_TRUE(error_of(submit_wallet_task(f.access(), "agent_chat", "r", Json::object())).starts_with("读取后台任务提交响应失败："));
  const auto sent = f.cloud.requests_to("POST /v1/ai/tasks").back();
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kToken);
  // The exact text pins the key order as well as the names. An empty payload is still sent as {}
  // and not left out.
  EXPECT_EQ(sent.body, R"({"type":"agent_chat","requestId":"r","payload":{}})");
}

TEST(WalletTasks, RetriableAnswersBackOffAndASuccessResetsTheSequence) {
  WalletFixture f;
  // Five retriable statuses in a row climb the whole back-off ladder, then a good read and one
  // more failure show where the ladder starts again.
  f.cloud.script_in_turn("GET /v1/ai/tasks/t1",
                         {json(503, "{}"), json(502, "{}"), json(429, "{}"), json(504, "{}"), json(524, "{}"),
                          json(200, status_body("running")), json(503, "{}"),
                          json(200, status_body("succeeded", R"(,"result":{"answer":42})"))});
  auto result = f.poll();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->dump(), R"({"answer":42})");
  // A cycle waits 2000 before its read, and a retriable answer adds a back-off after it. The first
  // five cycles are thus 2000 plus 2000, 4000, 8000, 16000 and 30000. The sixth read succeeds and
  // adds nothing, the seventh fails and backs off by 2000 again instead of 30000, and the eighth
  // needs only its own wait: 14 entries.
  EXPECT_EQ(f.clock.waits, (std::vector<int64_t>{2000, 2000, 2000, 4000, 2000, 8000, 2000, 16000, 2000, 30000, 2000,
                                                 2000, 2000, 2000}));
  // One event goes out before the first read and one follows each of the eight reads, failed ones
  // included. The index of an event therefore equals its pollCount, and event 0 has no such key.
  ASSERT_EQ(f.events.size(), 9u);
  EXPECT_EQ(f.events[0].dump(), R"({"requestId":"r1","kind":"status","taskId":"t1","status":"queued","stage":"queued","progress":0})");
  EXPECT_EQ(f.events[1].dump(),
            R"({"requestId":"r1","kind":"status","taskId":"t1","status":"running","stage":"reconnecting","progress":0,"pollCount":1})");
  EXPECT_EQ(f.events[6].dump(),
            R"({"requestId":"r1","kind":"status","taskId":"t1","status":"running","stage":"thinking","progress":40,"pollCount":6})");
  EXPECT_EQ(f.events[8]["pollCount"], 8);
  EXPECT_EQ(f.cloud.requests_to("GET /v1/ai/tasks/t1").back().header("authorization"), std::string("Bearer ") + kToken);
}

TEST(WalletTasks, PollEndsTable) {
  struct Case {
    std::vector<FakeAnswer> answers;
    std::string want;
  };
  // A single answer is enough for each row, since none of them is retried. The last four keep a
  // badly formed status apart from a failed task: progress 300 is out of range, a null stage is
  // reported differently from an absent one, and an error object needs its message as well as its
  // code.
  const std::vector<Case> cases = {
      {{html(503)}, "读取后台任务状态失败："},
      {{json(404, R"({"message":"no such task"})")}, "查询后台任务 HTTP 404 Not Found：no such task"},
      {{json(200, status_body("failed", R"(,"error":{"code":"E_MODEL","message":"模型不可用","x":1})"))}, "E_MODEL：模型不可用"},
      {{json(200, status_body("cancelled"))}, "TASK_FAILED：后台任务未完成"},
      {{json(200, status_body("succeeded", R"(,"result":null)"))}, "后台任务完成但没有返回结果"},
      {{json(200, R"({"taskId":"t1","status":"running","stage":"s","progress":300})")}, "后台任务状态格式无效：invalid value"},
      {{json(200, R"({"taskId":"t1","status":"running","stage":null,"progress":1})")}, "后台任务状态格式无效：invalid type: null"},
      {{json(200, R"({"taskId":"t1","status":"running","progress":1})")}, "后台任务状态格式无效：missing field `stage`"},
      {{json(200, status_body("failed", R"(,"error":{"code":"E"})"))}, "后台任务状态格式无效："},
  };
  for (const Case& c : cases) {
    // A new fixture per row starts the clock at zero and leaves no scripted answers or events from
    // the row before.
    WalletFixture f;
    f.cloud.script_in_turn("GET /v1/ai/tasks/t1", c.answers);
    auto r = f.poll();
    EXPECT_TRUE(error_of(r).starts_with(c.want)) << c.want << " / " << error_of(r);
  }
}

TEST(WalletTasks, TheBudgetIsTestedAtCycleStartsAndOtherCasesKeepPolling) {
  WalletFixture f;
  // "Succeeded" is not "succeeded": the task counts as under way until the budget runs out.
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("Succeeded", R"(,"result":1)")));
  EXPECT_EQ(error_of(f.poll()), "后台任务查询超时，任务可能仍在服务器运行");
  // Reads at 2 s, 4 s, ... 720 s (exactly 720 s is still in time), then the cycle at 722 s ends.
  EXPECT_EQ(f.cloud.requests_to("GET /v1/ai/tasks/t1").size(), 361u);
}

TEST(WalletTasks, PersistentTransportFailuresEndAfterTheBudget) {
  WalletFixture f;
  // Each failed read takes its 15 s time-out: the waits alternate between a cycle's wait (plus
  // the read's time) and the back-off, so the last failure lands past the budget.
  AgentClock clock = f.clock.clock();
  // The copy is needed because sleep_ms is replaced on the next lines; the new function must call
  // the original one, not itself.
  auto sleep = clock.sleep_ms;
  std::atomic<int> waits{0};
  // The poll alternates cycle wait and back-off while every read fails, so odd calls are the cycle
  // waits and carry the extra 15 s. The recorded values begin 17000, 2000, 17000, 4000.
  clock.sleep_ms = [sleep, &waits](int64_t ms) { sleep(++waits % 2 == 1 ? ms + 15000 : ms); };
  f.state().set_clock(clock);
  WalletAccess access = f.access();
  // Only this copy of the access is pointed at a loopback port taken as free, so reads fail at the
  // connection. The fake cloud and the stored configuration stay as they were.
  access.api_base = "https://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  auto r = poll_wallet_task(access, WalletTaskPoll{"r1", "t1", "queued", false}, f.state(), f.sink());
  EXPECT_TRUE(error_of(r).starts_with("后台任务查询持续失败：连接/DNS/TLS/代理错误")) << error_of(r);
  // The message names the kind of failure but must not carry the address that was called.
  EXPECT_EQ(error_of(r).find("127.0.0.1"), std::string::npos);
  EXPECT_GT(f.clock.now, kWalletPollBudgetMs);
  EXPECT_EQ(f.clock.waits[1], 2000);  // the first back-off
  EXPECT_EQ(f.clock.waits[9], 30000);
  // The first five cycles take 19, 21, 25, 33 and 47 s, together 145 s. Twelve more at 17 + 30 =
  // 47 s bring the clock to 709 s, still within the budget, so another cycle starts. Its read
  // fails at 709 + 17 = 726 s, past 720 s, and the poll ends there without a further back-off.
  EXPECT_EQ(f.clock.now, 726000);  // the failure of the cycle that began at 709 s
}

TEST(WalletTasks, ACancelledIdEndsThePollAfterTheDelete) {
  WalletFixture f;
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("running")));
  f.cloud.script("DELETE /v1/ai/tasks/t1", json(200, "{}"));
  // The cancel lands while the second read is under way.
  std::atomic<int> reads{0};
  AgentClock clock = f.clock.clock();
  auto sleep = clock.sleep_ms;
  clock.sleep_ms = [&, sleep](int64_t ms) {
    // The counter counts waits, and the second wait comes just before the second read. That read
    // still goes out, which is why two GETs are expected: the cancel takes effect after it.
    if (++reads == 2) f.state().cancelled_request_ids.with([](CancelSet& s) { s.add("r1", 0); });
    sleep(ms);
  };
  f.state().set_clock(clock);
  EXPECT_EQ(error_of(f.poll()), "Agent 请求已取消");
  EXPECT_EQ(f.cloud.requests_to("GET /v1/ai/tasks/t1").size(), 2u);
  ASSERT_EQ(f.cloud.requests_to("DELETE /v1/ai/tasks/t1").size(), 1u);
  EXPECT_EQ(f.cloud.requests_to("DELETE /v1/ai/tasks/t1")[0].header("authorization"), std::string("Bearer ") + kToken);
}

TEST(WalletTasks, BackoffTable) {
  // The wait doubles from 2 s, but the fifth failure gives 30 s where doubling would give 32 s,
  // and it stays there however many more follow.
  const std::vector<std::pair<uint32_t, int64_t>> cases = {{1, 2000}, {2, 4000}, {3, 8000}, {4, 16000}, {5, 30000}, {9, 30000}};
  for (auto [n, ms] : cases) EXPECT_EQ(wallet_backoff_ms(n), ms) << n;
}

TEST(WalletRecords, WrittenWholeAndAnUnreadableFileIsKeptAside) {
  TestApp app;
  const fs::path file = app.data_dir() / kWalletTasksFileName;
  // No file yet counts as no records, not as an error.
  EXPECT_TRUE(load_wallet_tasks(app.context()).empty());
  ASSERT_TRUE(save_wallet_tasks(app.context(), {{"a", "t-a"}, {"b", "t-b"}}));
  EXPECT_EQ(testing::read_text(file), R"({"a":"t-a","b":"t-b"})");
  EXPECT_EQ(load_wallet_tasks(app.context()), (std::map<std::string, std::string>{{"a", "t-a"}, {"b", "t-b"}}));
  // Three ways to be unreadable: text after a complete object, an object cut short, and valid JSON
  // whose value is not a string. The first and third show that no part of a file is used unless
  // the whole of it fits.
  for (const std::string& bad : {std::string(R"({"a":"t-a"}x)"), std::string(R"({"a":"t-a")"), std::string(R"({"a":1})")}) {
    testing::write_text(file, bad);
    EXPECT_TRUE(load_wallet_tasks(app.context()).empty()) << bad;
    EXPECT_FALSE(fs::exists(file)) << bad;  // moved aside, so no save writes over it
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(app.data_dir())) {
      const std::string name = e.path().filename().string();
      // Files kept from earlier rounds are still in the directory, so the content is compared as
      // well as the name. Each bad text is different, hence exactly one match per round.
      if (name.starts_with("agent_wallet_tasks.json.unreadable-") && testing::read_text(e.path()) == bad) ++kept;
      EXPECT_FALSE(name.find(".tmp") != std::string::npos) << name;
    }
    EXPECT_EQ(kept, 1u) << bad;
  }
}

TEST(WalletRecords, RecordsOfSendsThatNeverEndedExpire) {
  WalletFixture f;
  // A file last written long ago: its tasks have ended or been dropped by the service.
  ASSERT_TRUE(save_wallet_tasks(f.app.context(), {{"old", "t-old"}}));
  // The fields are access time and modification time in seconds since 1970. The second makes the
  // file decades old, and adoption drops its record on account of that age.
  struct utimbuf past{0, 1000};
  ASSERT_EQ(::utime(f.records().c_str(), &past), 0);
  adopt_wallet_records_at_start(f.state(), f.app.context());
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());

  // A recent one stays for a take-over, then goes once its time is up.
  ASSERT_TRUE(save_wallet_tasks(f.app.context(), {{"crashed", "t-c"}, {"taken", "t1"}}));
  // The file was saved a moment ago, so both records survive. From here their remaining time is
  // measured on the runtime state's clock, which the test can move.
  adopt_wallet_records_at_start(f.state(), f.app.context());
  EXPECT_EQ(load_wallet_tasks(f.app.context()).size(), 2u);
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("succeeded", R"(,"result":{})")));
  // The request id equals a recorded one, so the chat polls t1 from the record and submits
  // nothing. When that send ends its own record is removed and "crashed" is left alone.
  Json args{{"request", Json{{"requestId", "taken"}, {"messages", Json::array()}}}};
  ASSERT_TRUE(f.app.call("agent_openai_chat", args));
  EXPECT_EQ(load_wallet_tasks(f.app.context()), (std::map<std::string, std::string>{{"crashed", "t-c"}}));
  // Moves the clock a full lifetime on in one step, with no poll running that could read it
  // meanwhile.
  f.clock.now += kWalletRecordLifetimeMs;
  expire_inherited_wallet_records(f.state(), f.app.context());
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());
  EXPECT_TRUE(f.cloud.requests_to("POST /v1/ai/tasks").empty());
}

// Arguments for the chat command with one user message. Without a model the key is absent
// altogether, which is how the default model is exercised.
Json wallet_chat(const std::string& id, std::optional<std::string> model = std::nullopt) {
  Json request{{"requestId", id}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  if (model) request["model"] = *model;
  return Json{{"request", request}};
}

TEST(WalletChat, ASubmittedTaskIsPolledAndItsResultReadAsAReply) {
  WalletFixture f;
  f.cloud.script("POST /v1/ai/tasks", json(202, R"({"taskId":"t1","status":"queued"})"));
  f.cloud.script_in_turn("GET /v1/ai/tasks/t1",
                         {json(200, status_body("running")),
                          json(200, status_body("succeeded", R"(,"result":{"choices":[{"message":{"content":"钱包回答",)"
                                                             R"("tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},)"
                                                             R"("finish_reason":"stop"}],"usage":{"t":1}})"))});
  auto reply = f.app.call("agent_openai_chat", wallet_chat("w-1"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["content"], "钱包回答");
  // The scripted tool call has no id, so the reply must supply one.
  EXPECT_TRUE((*reply)["toolCalls"][0]["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ((*reply)["finishReason"], "stop");
  const auto submitted = f.cloud.requests_to("POST /v1/ai/tasks");
  ASSERT_EQ(submitted.size(), 1u);
  // The default model ("tarvenn-agent") is the wallet's own choice: no "model" key.
  EXPECT_EQ(submitted[0].body,
            R"({"type":"agent_chat","requestId":"w-1","payload":{"messages":[{"role":"user","content":"hi"}],"tools":[]}})");
  std::vector<std::string> kinds;
  for (const auto& e : f.app.shell().events())
    if (e.name == kAgentStreamEvent) kinds.push_back(e.payload["kind"].get<std::string>() + ":" + e.payload.value("stage", ""));
  // One status event precedes the first read and each of the two reads adds another; the reply
  // then arrives as a delta and a completion. Those two have no stage, so nothing follows their
  // colon.
  EXPECT_EQ(kinds, (std::vector<std::string>{"status:queued", "status:thinking", "status:thinking", "delta:", "completed:"}));
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());
  for (const auto& e : f.app.shell().events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos);
}

TEST(WalletChat, ARecordFromAnEarlierLaunchIsTakenOverAndFailedPollsLeaveNoRecord) {
  WalletFixture f;
  // Stands in for a launch that submitted t1 and ended before its result came. The id must match
  // the one in the chat below for the record to be found.
  ASSERT_TRUE(save_wallet_tasks(f.app.context(), {{"w-2", "t1"}}));
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("failed")));
  EXPECT_EQ(error_of(f.app.call("agent_openai_chat", wallet_chat("w-2", "5.4"))), "TASK_FAILED：后台任务未完成");
  EXPECT_TRUE(f.cloud.requests_to("POST /v1/ai/tasks").empty());
  // A task that failed is over, so its record goes too; a later send with this id would otherwise
  // poll the dead task again.
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());

  f.cloud.script("POST /v1/ai/tasks", json(202, R"({"taskId":"t1","status":"queued"})"));
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("succeeded", R"(,"result":"plain")")));
  auto plain = f.app.call("agent_openai_chat", wallet_chat("w-3", "5.4"));
  ASSERT_TRUE(plain) << plain.error().text();
  // A result that is a bare string is not a chat completion. The call still succeeds, but with
  // empty content and not the string itself.
  EXPECT_EQ((*plain)["content"], "");
  EXPECT_EQ(parse_json(f.cloud.requests_to("POST /v1/ai/tasks").back().body)->at("payload")["model"], "gpt-5.4");
}

// A clock whose waits hold until the test opens the gate, so a poll stays under way.
struct GatedClock {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  AgentClock clock() {
    // Time stands still, so the budget can never run out and only a cancel or a quit ends a poll
    // on this clock.
    return {[] { return int64_t{0}; },
            [this](int64_t) {
              std::unique_lock lock(mutex);
              // Raised before the wait blocks, so a test that sees a non-zero count knows the poll
              // has reached its first wait and the submission is behind it.
              ++waiting;
              // The limit keeps a single wait from blocking for good if the gate stays shut. Once
              // it is open the condition holds at once and later waits return immediately.
              cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
            }};
  }
  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot check it, find it false and then
      // miss the notification.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WalletChat, OnePollPerRequestIdAndACancelEndsItRemotely) {
  WalletFixture f;
  GatedClock gate;
  f.state().set_clock(gate.clock());
  f.cloud.script("POST /v1/ai/tasks", json(202, R"({"taskId":"t1","status":"queued"})"));
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("running")));
  f.cloud.script("DELETE /v1/ai/tasks/t1", json(200, "{}"));
  auto first = std::async(std::launch::async, [&] { return f.app.call("agent_openai_chat", wallet_chat("w-4")); });
  const int64_t deadline = steady_ms() + 20000;
  while (gate.waiting.load() == 0 && steady_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The record is on disk before the first wait, so a launch that ends at this point leaves
  // something to take over.
  EXPECT_EQ(load_wallet_tasks(f.app.context()), (std::map<std::string, std::string>{{"w-4", "t1"}}));
  EXPECT_EQ(error_of(f.app.call("agent_openai_chat", wallet_chat("w-4"))), "同一个 Agent 后台任务已在查询中");

  // The cancel must come before the gate opens. With the status always "running", a poll released
  // first would go on reading until the cancel reached it.
  ASSERT_TRUE(f.app.call("agent_cancel_openai", Json{{"requestId", "w-4"}}));
  gate.release();
  EXPECT_EQ(error_of(first.get()), "Agent 请求已取消");
  // The cancel's own DELETE and the poller's.
  const int64_t until = steady_ms() + 10000;
  // The two DELETEs come from different places and the second may still be on its way when the
  // chat returns, so the test waits for both before it counts.
  while (f.cloud.requests_to("DELETE /v1/ai/tasks/t1").size() < 2 && steady_ms() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.cloud.requests_to("DELETE /v1/ai/tasks/t1").size(), 2u);
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());
  // The mark is cleared when the poll ends, so the same id is not taken as cancelled the next time
  // it is used.
  EXPECT_FALSE(f.state().is_cancelled("w-4"));
}

TEST(WalletChat, AQuitDuringAPollLeavesTheTaskAndItsRecord) {
  WalletFixture f;
  GatedClock gate;
  f.state().set_clock(gate.clock());
  f.cloud.script("POST /v1/ai/tasks", json(202, R"({"taskId":"t1","status":"queued"})"));
  f.cloud.script("GET /v1/ai/tasks/t1", json(200, status_body("running")));
  auto polling = std::async(std::launch::async, [&] { return f.app.call("agent_openai_chat", wallet_chat("w-q")); });
  const int64_t deadline = steady_ms() + 20000;
  while (gate.waiting.load() == 0 && steady_ms() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stopping is set before the gate opens, so the released poll finds it. The caller gets the same
  // text as for a cancel, but the service is sent no DELETE and the record stays, ready to be
  // adopted and polled at the next start.
  f.state().begin_stopping();
  gate.release();
  EXPECT_EQ(error_of(polling.get()), "Agent 请求已取消");
  EXPECT_TRUE(f.cloud.requests_to("DELETE /v1/ai/tasks/t1").empty());
  EXPECT_EQ(load_wallet_tasks(f.app.context()), (std::map<std::string, std::string>{{"w-q", "t1"}}));
}

TEST(WalletChat, WithoutASignedInAccountTheAccountTextIsTheReply) {
  // Built without WalletFixture because that one signs in. The count of zero shows that the check
  // comes before any request.
  FakeCloud cloud;
  TestApp app;
  app.config<cloud::CloudConfig>().api_base_url = cloud.base_url();
  EXPECT_EQ(error_of(app.call("agent_openai_chat", wallet_chat("w-5"))), cloud::kAccountRequiredText);
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST(GlimraAnalysis, PayloadDefaultsAndTheProfileOfTheResult) {
  WalletFixture f;
  f.cloud.script("POST /v1/ai/tasks", json(202, R"({"taskId":"t1","status":"queued"})"));
  f.cloud.script("GET /v1/ai/tasks/t1",
                 json(200, status_body("succeeded", R"(,"result":{"profile":{"tags":["sea"]},"cost":3})")));
  auto profile = f.app.call("agent_analyze_glimra",
                            Json{{"request", Json{{"itemId", "i1"}, {"imageSource", "data:image/png;base64,AA"}}}});
  ASSERT_TRUE(profile) << profile.error().text();
  // Only the value under "profile" is returned; "cost" beside it is dropped.
  EXPECT_EQ(profile->dump(), R"({"tags":["sea"]})");
  const Json sent = *parse_json(f.cloud.requests_to("POST /v1/ai/tasks")[0].body);
  EXPECT_EQ(sent["type"], "glimra_analysis");
  EXPECT_TRUE(sent["requestId"].get<std::string>().starts_with("glimra-"));
  // The caller gave only the item and the image, so the missing lists are sent as [] and the
  // missing profile as null, not left out.
  EXPECT_EQ(sent["payload"].dump(),
            R"({"itemId":"i1","imageSource":"data:image/png;base64,AA","userTags":[],"userNotes":[],"existingProfile":null})");
  EXPECT_TRUE(load_wallet_tasks(f.app.context()).empty());

  const std::vector<std::pair<std::string, std::string>> results = {
      {R"({"profile":null,"x":1})", "null"}, {R"({"x":1})", R"({"x":1})"}, {R"(["a"])", R"(["a"])"}, {R"("t")", R"("t")"}};
  for (const auto& [result, want] : results) EXPECT_EQ(glimra_profile_of(*parse_json(result)).dump(), want);
  // The number in userTags is refused while the arguments are being read, and the error names the
  // command and the type it expected.
  EXPECT_EQ(error_of(f.app.call("agent_analyze_glimra", Json{{"request", Json{{"itemId", "i"}, {"imageSource", "s"}, {"userTags", Json::array({1})}}}})),
            "invalid args `request` for command `agent_analyze_glimra`: invalid type: integer `1`, expected a string");
}

TEST(WalletModels, OnlyTheStringsOfTheModelsList) {
  WalletFixture f;
  struct Case {
    FakeAnswer answer;
    std::string want;
  };
  // Entries that are not strings are skipped without failing the list, and a body without "models"
  // gives an empty list. The two 500 rows again depend on the body: JSON leads to the status text,
  // plain text to the reading error.
  const std::vector<Case> cases = {
      {json(200, R"({"models":["a",1,"b",null]})"), R"(["a","b"])"},
      {json(200, R"({"data":["a"]})"), "[]"},
      {json(500, R"({"message":"x"})"), "钱包模型列表 HTTP 500 Internal Server Error"},
      {FakeAnswer{500, "oops", {{"Content-Type", "text/plain"}}}, "读取钱包模型列表失败："},
  };
  for (const Case& c : cases) {
    f.cloud.script("GET /v1/ai/models", c.answer);
    auto r = f.app.call("agent_list_openai_models");
    const std::string got = r ? r->dump() : r.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  EXPECT_EQ(f.cloud.requests_to("GET /v1/ai/models").back().header("authorization"), std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace quillory::agent
