// The AI request commands against a fake gateway on loopback.
#include "ai_gateway/ai_requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ai_gateway/models.h"
#include "support/text.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

using namespace ai_gateway;

// Runs the AI commands through the app and checks replies, error texts, log lines and what reached
// the server, with loopback servers playing the provider. The handler functions answer by path,
// and each path stands for one kind of answer, so a test picks its case by the path it hands to
// args(). Several routes send the shared key back, which lets the tests check that an error text
// shows the redaction mark in its place. Request counts tell whether a call was refused before
// anything was sent. The plain tests call the helper functions directly, without a server.
constexpr const char* kKey = "sk-test-secret-123";

// A custom header value that a failing answer echoes without end.
const std::string kLongSecret = "tok-" + std::string(196, 'z');

// A provider's answer of some megabytes: a key just where a quoted answer is cut, then filler.
std::string huge_answer(bool wide) {
  // Both forms start with 3,990 characters, but the wide one takes 11,970 bytes for them, so a cut
  // counted in bytes instead of characters would give a different quote.
  std::string body = wide ? std::string() : std::string(3990, 'a');
  if (wide) {
    for (int i = 0; i < 3990; ++i) body += "错";
  }
  // With a quote of 4,000 characters, ten characters are left when the key begins. Cutting before
  // redacting would leave the key's first ten characters in the message, while redacting first
  // fills the ten with exactly "[redacted]".
  body += kKey;
  body += "-tail ";
  while (body.size() < 6u * 1024 * 1024) body += wide ? "错误正文 " : "filler text ";
  return body;
}

// Routes are tried from top to bottom and each one returns, so a path that matches none of them
// falls through to the 404 at the end.
void gateway(const TestRequest& req, TestResponder& res) {
  const std::string path = req.path();
  if (path.starts_with("/huge/")) {
    // /huge/{status}/{ascii|wide}/...
    const long status = std::stol(path.substr(6, 3));
    // The echo repeats a 200-byte header value with nothing between the copies, so a reader that
    // stops early will usually stop inside one of them.
    if (path.ends_with("/echo")) {
      std::string echoed;
      while (echoed.size() < 6u * 1024 * 1024) echoed += kLongSecret;
      return res.respond(status, {{"Content-Type", "text/plain"}}, echoed);
    }
    return res.respond(status, {{"Content-Type", "text/plain; charset=utf-8"}},
                       huge_answer(path.find("/wide") != std::string::npos));
  }
  const std::string auth = req.header("authorization").value_or("");
  if (path == "/v1/chat/completions") {
    // The answer carries back what arrived, so a test can check the request from the reply alone.
    // The x-request-id header is there for the log line, not for the reply.
    Json answer = {{"auth", auth},
                   {"body", req.body},
                   {"custom", req.header("x-team").value_or("")},
                   {"clientId", req.header("x-client-request-id").value_or("")}};
    return res.respond(200, {{"Content-Type", "application/json"}, {"x-request-id", "req-42"}},
                       dump_json(answer));
  }
  if (path == "/v1/images/generations") {
    return res.respond(429, {{"Content-Type", "application/json"}},
                       fmt::format(R"({{"error":"bad key {}"}})", kKey));
  }
  // An empty body under a 200 separates the two POST commands: the JSON one must fail on it, the
  // text one must hand back an empty string.
  if (path == "/v1/responses") return res.respond(200, {{"Content-Type", "application/json"}}, "");
  // Two documents in one body: a parser that stopped after the first would wrongly accept this.
  if (path == "/v1/images/edits") return res.respond(200, {{"Content-Type", "application/json"}}, "{} {}");
  if (path == "/zorv/workerTaskWait") {
    // The head says JSON although event lines follow, so the content type cannot be what makes the
    // command read this answer as a stream.
    if (!res.respond_head(200, {{"Content-Type", "application/json"}}, std::nullopt)) return;
    res.write("data: {\"progress\":10}\n");
    res.write("\n");
    res.write("DATA:[done]\n");
    // The pause keeps the stream open after its end mark. A reader that waits for the server to
    // close would also collect the "after" line, which the test would notice.
    res.pause_ms(300);
    res.write("data: after\n");
    return;
  }
  if (path == "/sse") {
    if (!res.respond_head(200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}, std::nullopt)) return;
    // A "succeeded" status does not end the stream, because the address of the result is still to
    // come. The next event brings it and is the one to stop at.
    res.write("event: progress\ndata: {\"status\":\"succeeded\"}\n: comment\n");
    res.write("data: {\"data\":{\"output\":{\"url\":\"https://cdn.example/a.png\"}}}\n");
    res.pause_ms(300);
    res.write("data: after\n");
    return;
  }
  if (path == "/sse-failed") {
    if (!res.respond_head(500, {{"Content-Type", "text/event-stream"}}, std::nullopt)) return;
    // The status has spaces and a capital on purpose: it must be trimmed and compared without case
    // to count as an end. The doubled braces are fmt's way to write single ones.
    res.write(fmt::format("data: {{\"status\":\" Failed \",\"why\":\"{}\"}}\n", kKey));
    res.pause_ms(300);
    res.write("data: after\n");
    return;
  }
  if (path == "/sse-endless") {
    if (!res.respond_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt)) return;
    // Neither "running" nor "pending" ends a task, so nothing in this stream stops the reader
    // except its own limit on the text collected.
    const std::string line = "data: {\"status\":\"running\",\"output\":\"pending\"}\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    for (int i = 0; i < 200; ++i) {  // 12 MiB at most
      // A failed write means the client has gone, which is the expected way out once it has read
      // enough.
      if (!res.write(block)) return;
    }
    return;
  }
  if (path == "/task.json")
    return res.respond(200, {{"Content-Type", "application/json"}}, R"({"status":"done"})");
  if (path == "/img.webp") return res.respond(200, {{"Content-Type", "image/webp"}}, "WEBP");
  if (path == "/img.jpg")
    return res.respond(200, {{"Content-Type", "IMAGE/JPEG; charset=x"}}, "\xFF\xD8\xFF");
  // No content type is sent, so the command has to fall back on one of its own, image/png.
  if (path == "/img.raw") return res.respond(200, {}, "abc");
  if (path == "/img.empty") return res.respond(200, {{"Content-Type", "image/png"}}, "");
  if (path == "/img.problem") {
    return res.respond(200, {{"Content-Type", "application/problem+json"}}, R"({"urls":["https://x"]})");
  }
  if (path == "/img.missing") {
    return res.respond(404, {{"Content-Type", "application/json"}}, fmt::format(R"({{"e":"{}"}})", kKey));
  }
  res.respond(404, {{"Content-Type", "text/plain"}}, "no route " + path);
}

void models_routes(const TestRequest& req, TestResponder& res) {
  const std::string path = req.path();
  // A bare array with a padded name and a duplicate: " b " trims to "b", the second "b" is
  // dropped, and the list comes out as a, b.
  if (path == "/a/v1/models") return res.respond(200, {}, R"([" b ","a","b"])");
  // Here "data" is an object and not a list, so "models" is used. " z " and "z" merge, "Y" comes
  // from "name", and the entry with a numeric id is dropped even though it has a name, as are 7
  // and null. Y and z remain.
  if (path == "/b/v1/models") {
    return res.respond(
        200, {}, R"({"data":{"x":1},"models":[{"id":" z "},{"name":"Y"},{"id":5,"name":"n"},7,null,"z"]})");
  }
  if (path == "/c/v1/models") return res.respond(200, {}, R"({"data":[]})");
  if (path == "/d/v1/models") {
    // Line breaks and runs of spaces in the body show whether the error text squeezes them into
    // single spaces, and the key whether it is redacted there as well.
    std::string body = fmt::format("unauthorised {}\n", kKey);
    while (body.size() < 1000) body += "more   text\n";
    return res.respond(401, {}, body);
  }
  if (path == "/e/v1/models") {
    return res.respond(
        200, {},
        R"({"data":[{"id":"Qwen/Qwen2.5-VL-72B-Instruct"},{"id":"deepseek-ai/deepseek-vl2"},{"id":"Qwen/Qwen3-8B"},{"id":"my-VISION-1"}]})");
  }
  if (path == "/f/v1/models") return res.respond(200, {}, R"({"object":"list"})");
  if (path == "/g/v1/models") return res.respond(200, {}, "<html>");
  res.respond(404, {}, "");
}

// env_ is declared first and so destroyed last: the proxy settings stay as the constructor set
// them until both servers and the app are gone.
class AiGatewayTest : public ::testing::Test {
 protected:
  AiGatewayTest() : gateway_(gateway), models_(models_routes) {
    // A proxy named in the environment of the machine would otherwise carry the loopback requests
    // elsewhere. Both spellings are cleared, since either may be read.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // Entries in extra replace the defaults as a whole: a "headers" entry takes the place of the
  // empty object, it is not merged into it. The url is set last, so extra cannot change it.
  Json args(const std::string& path, Json extra = Json::object()) {
    Json a = {{"url", "https://elsewhere.example" + path}, {"apiKey", kKey}, {"provider", "openai"}};
    a["headers"] = Json::object();
    for (auto& [k, v] : extra.items()) a[k] = v;
    // Requests move onto the configured base, which is the fake gateway.
    a["url"] = gateway_.url(path);
    return a;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestApp app_;
  LoopbackServer gateway_;
  LoopbackServer models_;
};

// Three rounds with a changing n make sure that a repeated call sends its own body and writes its
// own log line, with first_request=true each time.
TEST_F(AiGatewayTest, PostJsonSendsTheKeyTheBodyAndTheHeaders) {
  for (int round = 0; round < 3; ++round) {
    ::testing::internal::CaptureStderr();
    // The header value and the request id are padded to check the trimming: " t-9 " must arrive as
    // "t-9" and " cid-1 " as "cid-1".
    auto reply = app_.call("post_ai_json",
                           args("/v1/chat/completions", {{"body", {{"model", "gpt-image-1"}, {"n", round}}},
                                                         {"headers", {{"X-Team", " t-9 "}, {"Blank", "  "}}},
                                                         {"clientRequestId", " cid-1 "}}));
    // The capture is closed before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would leave stderr captured for the tests after it.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["auth"], std::string("Bearer ") + kKey);
    EXPECT_EQ((*reply)["body"], fmt::format(R"({{"model":"gpt-image-1","n":{}}})", round));
    EXPECT_EQ((*reply)["custom"], "t-9");
    EXPECT_EQ((*reply)["clientId"], "cid-1");
    // The protocol field is empty because the call names no endpointProtocol. The search stops at
    // "elapsed_ms=", since the time differs from run to run.
    EXPECT_NE(log.find("[newapi_image_request] model=gpt-image-1 protocol= status=200 request_id=req-42 "
                       "client_request_id=cid-1 elapsed_ms="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("reference_host= reference_ready_duration_ms=0 first_request=true\n"),
              std::string::npos)
        << log;
  }
  // The text command returns the body as one string, unparsed, so the test looks at its opening
  // characters and not at fields.
  auto text = app_.call("post_ai_text", args("/v1/chat/completions", {{"body", Json::object()}}));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->get<std::string>().starts_with("{\"auth\""));
}

TEST_F(AiGatewayTest, PostFailures) {
  // This has to be the first call of the test: the count checked after it covers the server's
  // whole life, and zero proves that a blank key stops the call before it is sent.
  EXPECT_EQ(app_.call("post_ai_json", args("/v1/chat/completions", {{"body", 1}, {"apiKey", "   "}})).error().text(),
            "请先填写 API Key");
  EXPECT_EQ(gateway_.request_count(), 0u);

  auto limited = app_.call("post_ai_json", args("/v1/images/generations", {{"body", Json::object()}}));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), R"(AI 请求失败，HTTP 429 Too Many Requests：{"error":"bad key [redacted]"})");

  // The message ends right after the label for the raw answer, as there was nothing to quote.
  auto empty = app_.call("post_ai_json", args("/v1/responses", {{"body", Json::object()}}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("AI 响应 JSON 解析失败：")) << empty.error().text();
  EXPECT_TRUE(empty.error().text().ends_with("；原始返回：")) << empty.error().text();
  auto empty_text = app_.call("post_ai_text", args("/v1/responses", {{"body", Json::object()}}));
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(*empty_text, "");
  EXPECT_FALSE(app_.call("post_ai_json", args("/v1/images/edits", {{"body", Json::object()}})));

  auto bad_header = app_.call("post_ai_json",
                              args("/v1/chat/completions", {{"body", 1}, {"headers", {{"Bad Name", "v"}}}}));
  EXPECT_EQ(bad_header.error().text(), "AI Header 名称无效：Bad Name");
  // A line break in a value could start a new header. The message gives the header's name and
  // leaves out the value, which may be a secret.
  auto bad_value = app_.call(
      "post_ai_json", args("/v1/chat/completions", {{"body", 1}, {"headers", {{"X-Ok", "a\nsecret"}}}}));
  EXPECT_EQ(bad_value.error().text(), "AI Header 值无效：X-Ok");
}

TEST_F(AiGatewayTest, TransportFailuresAndTheDirectRetry) {
  // Nothing listens on the port, so connecting fails. The key is put into the query because
  // transport errors quote the url, and it must not get into the message that way.
  const std::string dead =
      fmt::format("http://127.0.0.1:{}/v1/chat/completions?key={}", free_loopback_port(), kKey);
  Json base = {{"url", dead}, {"apiKey", kKey}, {"body", Json::object()}};

  ::testing::internal::CaptureStderr();
  // singleAttempt turns the direct retry off, so the message holds one failure and no retry part.
  // Without it, the same arguments must report both.
  Json single = base;
  single["singleAttempt"] = true;
  single["endpointProtocol"] = "openai-images";
  auto once = app_.call("post_ai_json", single);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().text().starts_with("AI 请求失败：error sending request for url (http://127.0.0.1:"))
      << once.error().text();
  EXPECT_EQ(once.error().text().find("；无代理直连重试也失败"), std::string::npos);
  EXPECT_EQ(once.error().text().find(kKey), std::string::npos) << once.error().text();
  // A call that got no answer is logged all the same, with transport_error where the status code
  // would be and zero response bytes.
  EXPECT_NE(log.find("status=transport_error request_id= client_request_id= elapsed_ms="), std::string::npos)
      << log;
  EXPECT_NE(log.find("response_bytes=0 "), std::string::npos) << log;

  auto twice = app_.call("post_ai_json", base);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("；无代理直连重试也失败：error sending request"), std::string::npos)
      << twice.error().text();

  // A proxy given in the arguments also rules the retry out: going direct would pass round the
  // proxy the caller asked for.
  Json proxied = base;
  proxied["proxy"] = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  auto through = app_.call("post_ai_json", proxied);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().text().starts_with("AI 请求失败：")) << through.error().text();
  EXPECT_EQ(through.error().text().find("无代理直连重试"), std::string::npos) << through.error().text();

  Json get = {{"url", dead}, {"apiKey", kKey}};
  EXPECT_NE(app_.call("get_ai_text", get).error().text().find("AI GET 请求失败：error sending request"),
            std::string::npos);
  EXPECT_NE(app_.call("get_ai_text", get).error().text().find("；无代理直连重试也失败："), std::string::npos);
  get["proxy"] = proxied["proxy"];
  EXPECT_EQ(app_.call("get_ai_text", get).error().text().find("；无代理直连重试也失败："), std::string::npos);

  // A key that cannot form a header fails before sending, on both attempts.
  Json control = {{"url", gateway_.url("/task.json")}, {"apiKey", "sk\x01key"}};
  auto refused = app_.call("get_ai_text", control);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("AI GET 请求失败：builder error")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("；无代理直连重试也失败：builder error"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(gateway_.request_count(), 0u);
}

// The proxy port is dead and the gateway is up. If no_proxy=* were obeyed, the call would go
// direct and succeed, so a failure together with a request count of zero shows that the argument
// won.
TEST_F(AiGatewayTest, AProxyArgumentIsNotBypassedByNoProxy) {
  ScopedEnv list("no_proxy", "*");
  Json call = args("/v1/chat/completions", {{"body", Json::object()}});
  call["proxy"] = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  auto reply = app_.call("post_ai_json", call);
  ASSERT_FALSE(reply) << "went direct: " << dump_json(*reply);
  EXPECT_TRUE(reply.error().text().starts_with("AI 请求失败：")) << reply.error().text();
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(AiGatewayTest, EventStreamsStopAtTheirEnd) {
  auto wait = app_.call("get_ai_text", args("/zorv/workerTaskWait", {{"provider", "zorv"}}));
  ASSERT_TRUE(wait) << wait.error().text();
  // The end mark is matched without regard to case and is itself part of the text, as is the blank
  // line before it. What comes after the pause is not.
  EXPECT_EQ(*wait, "data: {\"progress\":10}\n\nDATA:[done]\n");

  auto sse = app_.call("get_ai_text", args("/sse"));
  ASSERT_TRUE(sse) << sse.error().text();
  const std::string text = sse->get<std::string>();
  EXPECT_TRUE(text.ends_with("https://cdn.example/a.png\"}}}\n")) << text;
  EXPECT_EQ(text.find("after"), std::string::npos);
  // The same stream fails for the JSON command, because the collected event lines are not a JSON
  // document.
  EXPECT_FALSE(app_.call("get_ai_json", args("/sse")));

  auto failed = app_.call("get_ai_text", args("/sse-failed"));
  ASSERT_FALSE(failed);
  // On a failing status the stream is read to its terminal event too, and the collected text is
  // quoted with the key redacted.
  EXPECT_EQ(failed.error().text(),
            "AI GET 请求失败，HTTP 500 Internal Server Error：data: {\"status\":\" Failed "
            "\",\"why\":\"[redacted]\"}\n");

  auto endless = app_.call("get_ai_text", args("/sse-endless"));
  ASSERT_TRUE(endless) << endless.error().text();
  EXPECT_GT(endless->get<std::string>().size(), kAiStreamTextLimit);
  // One line of this stream is 46 bytes, so a margin of 100 allows for the line that crosses the
  // limit but not for a whole 64 KiB block.
  EXPECT_LT(endless->get<std::string>().size(), kAiStreamTextLimit + 100);

  auto json = app_.call("get_ai_json", args("/task.json"));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["status"], "done");
  EXPECT_EQ(app_.call("get_ai_json", args("/task.json", {{"apiKey", " "}})).error().text(),
            "Please enter API Key first.");
}

// A gateway that answers each request after a delay, and holds it until a second request is in
// flight as well (bounded), so the answer says whether the two calls overlapped.
class SlowGateway {
 public:
  static constexpr int kDelayMs = 1000;
  // Bounds the wait for a second request. If calls ran one after the other, the first would be
  // answered after about 6,000 ms with peers at 1, and the test would fail instead of hanging.
  static constexpr int kPeerWaitMs = 5000;

  SlowGateway() : server_([this](const TestRequest&, TestResponder& res) { serve(res); }) {}
  std::string url() const { return server_.url("/v1/chat/completions"); }

 private:
  void serve(TestResponder& res) {
    int peers;
    {
      std::unique_lock lock(mutex_);
      // peak_ only grows. The first request may wake up when the second has already finished, and
      // in_flight_ would then have dropped back to 1; peak_ still says 2.
      peak_ = std::max(peak_, ++in_flight_);
      arrived_.notify_all();
      arrived_.wait_for(lock, std::chrono::milliseconds(kPeerWaitMs), [&] { return peak_ >= 2; });
      peers = peak_;
    }
    // The delay runs without the lock, so another request can enter and be counted meanwhile.
    res.pause_ms(kDelayMs);
    res.respond(200, {{"Content-Type", "application/json"}}, fmt::format(R"({{"peers":{}}})", peers));
    std::lock_guard lock(mutex_);
    --in_flight_;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  int in_flight_ = 0;
  int peak_ = 0;
  // Declared last, so the mutex, the condition and the counters exist before the server can call
  // serve(), and are destroyed after the server.
  LoopbackServer server_;
};

TEST_F(AiGatewayTest, TwoCallsOfOneCommandRunTogether) {
  SlowGateway slow;
  const Json call = {{"url", slow.url()}, {"apiKey", kKey}, {"provider", "openai"}, {"body", Json::object()}};
  CommandReply replies[2];
  int64_t elapsed_ms[2] = {0, 0};
  const auto start = std::chrono::steady_clock::now();
  {
    // Leaving this block joins both threads, which is what makes it correct to read the replies
    // and times below without a lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, since the loop variable moves on while the thread runs.
      // Each thread writes its own slot of the two arrays.
      callers.emplace_back([&, i] {
        replies[i] = app_.call("post_ai_json", call);
        elapsed_ms[i] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
      });
    }
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(replies[i]) << replies[i].error().text();
    // 1: the gateway held this request alone, the other call waited behind it.
    EXPECT_EQ((*replies[i])["peers"], 2) << "call " << i << " answered after " << elapsed_ms[i] << " ms";
  }
  std::printf("two overlapping post_ai_json calls (%d ms delay each) answered after %lld and %lld ms\n",
              SlowGateway::kDelayMs, static_cast<long long>(elapsed_ms[0]),
              static_cast<long long>(elapsed_ms[1]));
}

// A payload is terminal through a failed or cancelled state, or through a result under a key such
// as url, output or results, at any depth shown here. Keys and states are compared without case.
// Placeholders such as "pending", "null" or " In_Progress " are no result, a number is none
// either, and a bare string has no key to judge it by.
TEST(TaskPayloads, TerminalRules) {
  struct Case {
    const char* json;
    bool terminal;
  } cases[] = {
      {R"({"status":" Failed "})", true},
      {R"({"state":"cancelled"})", true},
      {R"({"status":"succeeded"})", false},
      {R"({"data":{"output":{"url":"https://x/a.png"}}})", true},
      {R"({"output":"pending"})", false},
      {R"({"url":"null"})", false},
      {R"({"URL":"anything"})", true},
      {R"({"url":5})", false},
      {R"([1,{"results":["a"]}])", true},
      {R"({"outputs":[" In_Progress "]})", false},
      {R"("failed")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_task_payload(*parse_json(c.json)), c.terminal) << c.json;
}

// The content type decides the outcome: it is lowercased and stripped of parameters for the data
// url, so "IMAGE/JPEG; charset=x" becomes image/jpeg. A JSON type, +json included, comes back as
// plain text instead of base64.
TEST_F(AiGatewayTest, ImageContent) {
  struct Case {
    const char* path;
    Result<std::string> expected;
  } cases[] = {
      {"/img.webp", std::string("data:image/webp;base64,V0VCUA==")},
      {"/img.jpg", std::string("data:image/jpeg;base64,/9j/")},
      {"/img.raw", std::string("data:image/png;base64,YWJj")},
      {"/img.empty", std::string("data:image/png;base64,")},
      {"/img.problem", std::string(R"({"urls":["https://x"]})")},
      {"/img.missing", fail(R"(AI image content GET failed: HTTP 404 Not Found: {"e":"[redacted]"})")},
  };
  for (const auto& c : cases) {
    auto reply = app_.call("get_ai_image_content", args(c.path));
    // Turns the reply into the type of the table, so one comparison covers the text as well as the
    // error.
    EXPECT_EQ(
        reply ? Result<std::string>(reply->get<std::string>()) : Result<std::string>(fail(reply.error())),
        c.expected)
        << c.path;
  }
  // The header is refused while the request is being built, so the direct retry meets the same
  // refusal and the message carries it twice.
  auto header = app_.call("get_ai_image_content", args("/img.webp", {{"headers", {{"Bad Name", "v"}}}}));
  EXPECT_EQ(header.error().text(),
            "AI image content GET failed: AI Header 名称无效：Bad Name; direct retry failed: AI Header "
            "名称无效：Bad Name");
}

TEST_F(AiGatewayTest, AHugeAnswerIsQuotedInPartOnly) {
  struct Case {
    const char* command;
    const char* path;
    const char* prefix;
  } cases[] = {
      {"post_ai_json", "/huge/500/ascii", "AI 请求失败，HTTP 500 Internal Server Error："},
      {"post_ai_text", "/huge/413/wide", "AI 请求失败，HTTP 413 Payload Too Large："},
      {"post_ai_json", "/huge/200/wide", "AI 响应 JSON 解析失败："},
      {"get_ai_json", "/huge/502/ascii", "AI GET 请求失败，HTTP 502 Bad Gateway："},
      {"get_ai_text", "/huge/500/wide", "AI GET 请求失败，HTTP 500 Internal Server Error："},
      {"get_ai_json", "/huge/200/ascii", "AI response JSON parse failed: "},
      {"get_ai_image_content", "/huge/500/wide",
       "AI image content GET failed: HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    const bool wide = std::string_view(c.path).ends_with("wide");
    std::string redacted = huge_answer(wide);
    // The expected quote is made in the order the code must keep: redact first, then cut by
    // characters, then add the dots.
    redacted.replace(redacted.find(kKey), std::string_view(kKey).size(), "[redacted]");
    const std::string quoted = utf8_prefix(redacted, kAiQuotedAnswerChars) + "...";

    Json a = args(c.path);
    if (std::string_view(c.command).starts_with("post")) a["body"] = Json::object();
    // The client request id gives the call a log context, and the log line is where the number of
    // bytes read can be seen.
    if (std::string_view(c.command) == "post_ai_json") a["clientRequestId"] = "cid-huge";
    ::testing::internal::CaptureStderr();
    auto reply = app_.call(c.command, a);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(reply) << c.command << " " << c.path;
    if (std::string_view(c.command) == "post_ai_json") {
      // A failed answer is read no further than its quoted part needs; a successful one whole.
      const bool failed = !std::string_view(c.path).starts_with("/huge/2");
      const std::regex bytes_field("response_bytes=(\\d+) ");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(log, m, bytes_field)) << log;
      const size_t read = std::stoull(m[1]);
      if (failed) {
        EXPECT_LT(read, 1u << 20) << c.path;
      } else {
        // A successful answer has to be read whole, as it might be valid JSON. The body is at
        // least 6 MiB long, and the 64 bytes leave a little room below that.
        EXPECT_GT(read, 6u * 1024 * 1024 - 64) << c.path;
      }
    }
    const std::string& text = reply.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.command << " " << c.path << ": " << text.substr(0, 120);
    EXPECT_TRUE(text.ends_with(quoted)) << c.command << " " << c.path << ": ..."
                                        << text.substr(text.size() - std::min<size_t>(text.size(), 120));
    // Allows 400 bytes for the prefix and the parser's own words, so a second copy of the answer
    // in the message would break the bound.
    EXPECT_LT(text.size(), quoted.size() + 400) << c.command << " " << c.path;
    // Not one piece of the key is left where the answer was cut.
    EXPECT_EQ(text.find(std::string(kKey).substr(0, 6)), std::string::npos) << c.command << " " << c.path;
  }
}

TEST_F(AiGatewayTest, AFailedAnswerReadInPartLeavesNoPieceOfAKey) {
  // 4,000 characters of "[redacted]" stand for more than what was read: the quote reaches the end
  // of the part read, where the echo of the header value breaks off.
  Json a = args("/huge/500/echo", {{"body", Json::object()}, {"headers", {{"X-Long", kLongSecret}}}});
  // The part read: whole echoes, then the first bytes of one more.
  std::string read;
  // Each whole echo shrinks from 200 bytes to the 10 of the mark. Filling 4,000 characters would
  // therefore take 400 echoes, or 80,000 bytes.
  for (size_t i = 0; i < kAiFailedAnswerReadBytes / kLongSecret.size(); ++i) read += "[redacted]";
  read += kLongSecret.substr(0, kAiFailedAnswerReadBytes % kLongSecret.size());
  // A secret broken off by the end of the read no longer matches and cannot be redacted. So as
  // many characters as the longest secret has are dropped from the end, which removes any such
  // piece along with a few whole marks.
  const std::string quoted = read.substr(0, read.size() - kLongSecret.size()) + "...";
  const struct {
    const char* command;
    const char* prefix;
  } cases[] = {
      {"post_ai_json", "AI 请求失败，HTTP 500 Internal Server Error："},
      {"get_ai_text", "AI GET 请求失败，HTTP 500 Internal Server Error："},
      {"get_ai_image_content", "AI image content GET failed: HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    auto reply = app_.call(c.command, a);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error().text(), c.prefix + quoted) << c.command;
    EXPECT_EQ(reply.error().text().find("tok-"), std::string::npos) << c.command;
  }
}

TEST(QuotedAnswers, ShortOnesStayWholeLongOnesAreCutOnACharacter) {
  // Exactly at the limit nothing is cut and no dots are added. The wide text below is one
  // character over it.
  const std::string exact(kAiQuotedAnswerChars, 'x');
  EXPECT_EQ(quoted_ai_answer(exact, kKey, std::nullopt), exact);
  std::string wide;
  for (size_t i = 0; i <= kAiQuotedAnswerChars; ++i) wide += "界";
  const std::string cut = quoted_ai_answer(wide, kKey, std::nullopt);
  // Each character is three bytes and the dots are three more, so the size shows that the cut
  // counts characters and splits none.
  EXPECT_EQ(cut.size(), kAiQuotedAnswerChars * 3 + 3);
  EXPECT_TRUE(cut.ends_with("界...")) << cut.substr(cut.size() - 12);
  EXPECT_EQ(quoted_ai_answer(fmt::format("short {} and {}", kKey, "t-team-9"), "",
                             HeaderMap{{"X-Team", "t-team-9"}}),
            fmt::format("short {} and [redacted]", kKey));
}

TEST_F(AiGatewayTest, ModelListsAndConnectionTests) {
  auto list = [&](const std::string& base, Json extra = Json::object()) {
    Json a = {{"endpoint", models_.url(base)}, {"apiKey", kKey}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return app_.call("get_openai_compatible_models", a);
  };
  // The endpoint may be given in several forms: with /v1, with a full /v1/chat/completions, or
  // bare. Each leads to the /v1/models route of its base.
  EXPECT_EQ(*list("/a/v1"), Json::parse(R"(["a","b"])"));
  EXPECT_EQ(*list("/b/v1/chat/completions"), Json::parse(R"(["Y","z"])"));
  EXPECT_EQ(*list("/c"), Json::array());
  auto denied = list("/d");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().text().starts_with("模型列表 HTTP 401：unauthorised [redacted] more text more"))
      << denied.error().text();
  EXPECT_EQ(denied.error().text().find('\n'), std::string::npos);
  EXPECT_EQ(list("/f").error().text(), "模型列表缺少 data/models 数组");
  EXPECT_TRUE(list("/g").error().text().starts_with("模型列表 JSON 解析失败：")) << list("/g").error().text();
  // Both arguments are wrong here, which fixes the order of the checks: the key comes before the
  // url.
  EXPECT_EQ(list("/a", {{"apiKey", " "}, {"endpoint", "not a url"}}).error().text(), "API Key 尚未配置");
  EXPECT_EQ(list("/a", {{"endpoint", "h.example"}}).error().text(), "API Base URL 必须是有效的 http(s) URL");

  auto vision =
      app_.call("get_siliconflow_vision_models", Json{{"endpoint", models_.url("/e")}, {"apiKey", kKey}});
  ASSERT_TRUE(vision) << vision.error().text();
  // Names holding "VL" or "vision" in either case are kept, and Qwen3-8B, which has neither, is
  // left out.
  EXPECT_EQ(*vision,
            Json::parse(R"(["Qwen/Qwen2.5-VL-72B-Instruct","deepseek-ai/deepseek-vl2","my-VISION-1"])"));

  auto test =
      app_.call("test_canvas_api_connection", Json{{"endpoint", models_.url("/c")}, {"apiKey", kKey}});
  ASSERT_TRUE(test) << test.error().text();
  // An empty list still counts as a connection, with ok true and a count of 0. The whole text is
  // compared, so the order of the fields is fixed as well.
  EXPECT_EQ(dump_json(*test),
            R"({"ok":true,"gatewayKind":"open_ai_compatible","provider":"canvas-ai","modelCount":0,)"
            R"("message":"连接成功，读取到 0 个模型","endpointKind":"openai_compatible /v1/models"})");
  auto zorv = app_.call("test_canvas_api_connection",
                        Json{{"endpoint", models_.url("/a")}, {"apiKey", kKey}, {"gatewayKind", "zorv"}});
  ASSERT_TRUE(zorv);
  EXPECT_EQ((*zorv)["endpointKind"], "zorv /v1/models");
  EXPECT_EQ((*zorv)["modelCount"], 2);
}

TEST(AiOptions, LimitsAndLogContext) {
  // Timeouts are held between 30 and 900 seconds: 10 becomes 30, 5000 becomes 900, 120 stays.
  // Without a value the upper bound applies.
  auto timeout = [](std::optional<uint64_t> t) {
    AiRequestOptionInput in;
    in.timeout_secs = t;
    return build_ai_request_options(in).timeout_secs;
  };
  EXPECT_EQ(timeout(10), 30u);
  EXPECT_EQ(timeout(5000), 900u);
  EXPECT_EQ(timeout(120), 120u);
  EXPECT_EQ(timeout(std::nullopt), 900u);
  AiRequestOptionInput blank;
  blank.client_request_id = "   ";
  EXPECT_FALSE(build_ai_request_options(blank).log_context);
  EXPECT_EQ(clip_log_field(std::string(300, 'r'), 120), std::string(120, 'r'));
  // Control characters are removed, not replaced by spaces, so a value cannot break the log line.
  EXPECT_EQ(clip_log_field(" a\x01\tb ", 10), "ab");
  net::HttpResponseHead head;
  // An id with a byte that is not plain text is passed over, and the next known header supplies
  // it.
  head.headers = {{"x-request-id", "bad\xff"}, {"cf-ray", "ray-1"}};
  EXPECT_EQ(read_request_ids(head), "ray-1");
  // A key of three characters is too short to redact, since it would hit ordinary words. From four
  // on it is replaced even inside a longer word.
  EXPECT_EQ(redact_ai_secrets("abc abcd xabcdx", "abc", std::nullopt), "abc abcd xabcdx");
  EXPECT_EQ(redact_ai_secrets("abc abcd xabcdx", "abcd", std::nullopt), "abc [redacted] x[redacted]x");
  EXPECT_EQ(resolve_ai_provider_settings(std::nullopt, std::nullopt, "", "", "", std::nullopt).provider,
            "canvas-ai");
  // Only a missing provider gets the default; a blank one is kept as it is.
  EXPECT_EQ(resolve_ai_provider_settings(std::string(" "), std::nullopt, "", "", "", std::nullopt).provider,
            " ");
  EXPECT_EQ(compact_response_snippet("  a \n\t b  "), "a b");
}

}  // namespace
}  // namespace quillory::testing
