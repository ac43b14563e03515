/*
 * Drives the image-description commands and the local-model set-up commands against loopback
 * servers that play a remote OpenAI-compatible provider and an Ollama server. A test prepares the
 * answers of a fake, points the application at it through the request's apiConfig or through
 * AiGatewayConfig, and calls a command by name. It then checks the reply, the requests the fake
 * recorded and the progress events sent to the shell. The pull-progress arithmetic is also tested
 * on its own, without a server.
 */
#include "intake/search_vision.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ai_gateway/ai_gateway_config.h"
#include "ai_gateway/ollama.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-secret-key-123456";
// The remote provider receives this data URL whole, while the local server receives just the
// base64 part after the comma.
constexpr const char* kImage = "data:image/png;base64,iVBORw0KGgo=";
// The tags leave out subject and style on purpose: a reply with all three tags shows that the two
// were merged in front.
const std::string kTagsAnswer = R"({"subject":"椅子","style":"北欧","tags":["木质"],"query":"北欧 木质 椅子"})";

// Members are built before the constructor body runs, so app_ already exists when the environment
// changes. env_ is declared first and therefore destroyed last, which keeps the changed
// environment in place until app_ and bin_ are gone.
class VisionTest : public ::testing::Test {
 protected:
  VisionTest() {
    // Both spellings are cleared because HTTP clients may read either one, and a proxy taken from
    // the developer's machine would draw the loopback requests away from the fakes.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    // No real "ollama" is ever started: the search path holds only what a test puts there.
    fs::create_directories(bin_.path());
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_.path().string()));
  }
  // Returns the payloads in the order they were sent, counted from the start of the test. Nothing
  // is cleared between calls, so a test that runs a command twice sees the events of both runs.
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& e : app_.shell().events()) {
      if (e.name == "local-vision-model-progress") out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir bin_;
  TestApp app_;
};

// --- remote, OpenAI-compatible ---

struct FakeProvider {
  std::mutex mutex;
  int status = 200;
  std::string answer;
  std::string content_type = "application/json";
  std::vector<TestRequest> seen;
  // Declared last so that the fields the handler uses exist before the server does and outlive it.
  // The handler captures this, so the object has to stay where it was built.
  LoopbackServer server{[this](const TestRequest& req, TestResponder& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req);
    res.respond(status, {{"Content-Type", content_type}}, answer);
  }};
  // The endpoint is the bare server address; the test of the successful call checks that the path
  // /v1/chat/completions is added to it.
  Json config() const {
    return {{"provider", "openai-compatible"}, {"endpoint", server.url("")}, {"apiKey", kKey},
            {"model", "vision-1"}, {"headers", {{"X-Team", "team-token-9999"}}}, {"proxy", ""}};
  }
};

// Takes any JSON value as content, so the failure table can put an array or null where a string is
// expected.
Json chat_answer(const Json& content) {
  return {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

TEST_F(VisionTest, RemoteSuccessSendsTheImageAndPromptAsTheProviderExpects) {
  FakeProvider provider;
  provider.answer = dump_json(chat_answer(kTagsAnswer));
  // A hint of blanks counts as no hint, which is why the prompt checked below ends in 无.
  auto reply = app_.call("describe_image_for_search",
                         {{"imageSource", kImage}, {"hint", "  "}, {"apiConfig", provider.config()}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(dump_json(*reply),
            R"({"subject":"椅子","style":"北欧","tags":["椅子","北欧","木质"],"query":"北欧 木质 椅子"})");
  // One request in total: the command neither probes the provider first nor repeats the call.
  ASSERT_EQ(provider.seen.size(), 1u);
  const TestRequest& req = provider.seen[0];
  EXPECT_EQ(req.path(), "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), fmt::format("Bearer {}", kKey));
  EXPECT_EQ(req.header("X-Team"), "team-token-9999");
  auto body = parse_json(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "vision-1");
  EXPECT_EQ((*body)["max_tokens"], 320);
  EXPECT_EQ((*body)["stream"], false);
  // The user message comes second in the list, with the image as its first part and the prompt
  // text as its second.
  const Json& user = (*body)["messages"][1]["content"];
  EXPECT_EQ(user[0]["image_url"]["url"], kImage);
  EXPECT_EQ(user[0]["image_url"]["detail"], "high");
  EXPECT_TRUE(user[1]["text"].get<std::string>().ends_with("用户补充：无"));
}

TEST_F(VisionTest, RemoteFailuresNeverShowTheKeyOrHeaderValue) {
  FakeProvider provider;
  // Two rows echo the key, one in a body that is not JSON and one in an error status, because both
  // kinds of message could quote what the provider sent. The doubled braces in the format strings
  // come out as single ones.
  struct Case {
    const char* what;
    int status;
    std::string answer;
    std::string starts;
  } cases[] = {
      {"content as an array of parts", 200, dump_json(chat_answer(Json::array({{{"type", "text"}, {"text", "x"}}}))),
       "Vision 响应缺少 message.content"},
      {"content null", 200, dump_json(chat_answer(nullptr)), "Vision 响应缺少 message.content"},
      {"not JSON, echoing the key", 200, fmt::format("oops key={} team=team-token-9999", kKey), "解析 Vision 响应失败："},
      {"an error status echoing the key", 500, fmt::format("{{\"error\":\"bad key {}\"}}", kKey), "AI 请求失败"},
      {"no query in the answer", 200, dump_json(chat_answer("")), "模型没有生成可用的搜图关键词"},
  };
  for (const auto& c : cases) {
    // One provider serves all rows, so status and answer are both replaced before each call; a
    // status left from the row before would change which error is reached.
    provider.status = c.status;
    provider.answer = c.answer;
    auto reply = app_.call("describe_image_for_search", {{"imageSource", kImage}, {"apiConfig", provider.config()}});
    ASSERT_FALSE(reply) << c.what;
    EXPECT_TRUE(reply.error().text().starts_with(c.starts)) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply.error().text().find(kKey), std::string::npos) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply.error().text().find("team-token-9999"), std::string::npos) << c.what << ": " << reply.error().text();
  }
}

TEST_F(VisionTest, RemoteNeedsAKeyAndAModelBeforeAnyRequest) {
  FakeProvider provider;
  Json config = provider.config();
  // A key of one blank is treated like a missing one and gives the same text as a call with no
  // apiConfig at all.
  config["apiKey"] = " ";
  EXPECT_EQ(app_.call("describe_image_for_search", {{"imageSource", kImage}, {"apiConfig", config}}).error().text(),
            "请先配置可用于 Vision 的 Agent API Key，才能按参考图收图");
  EXPECT_EQ(app_.call("describe_image_for_search", {{"imageSource", kImage}}).error().text(),
            "请先配置可用于 Vision 的 Agent API Key，才能按参考图收图");
  // The key has to be valid again here, because it is checked before the model and its error would
  // otherwise hide the one wanted.
  config["apiKey"] = kKey;
  config["model"] = "";
  EXPECT_EQ(app_.call("describe_image_for_search", {{"imageSource", kImage}, {"apiConfig", config}}).error().text(),
            "请先配置可用于 Vision 的模型，才能按参考图收图");
  // Checked after all three calls: each was refused before anything reached the provider.
  EXPECT_TRUE(provider.seen.empty());
}

TEST_F(VisionTest, RemoteAnswerOverTheCapIsRefused) {
  FakeProvider provider;
  // The content alone is exactly as long as the cap, so the JSON wrapped around it is what takes
  // the body over.
  provider.answer = dump_json(chat_answer(std::string(intake::kModelAnswerMaxBytes, 'x')));
  auto reply = app_.call("describe_image_for_search", {{"imageSource", kImage}, {"apiConfig", provider.config()}});
  ASSERT_FALSE(reply);
  // The error text is shortened for the failure output, in case it quotes the huge body.
  EXPECT_NE(reply.error().text().find("exceeds the limit"), std::string::npos) << reply.error().text().substr(0, 300);
}

// --- the local model server ---

struct FakeOllama {
  std::mutex mutex;
  std::vector<TestRequest> seen;
  Json chat = Json{{"message", {{"role", "assistant"}, {"content", kTagsAnswer}}}};
  // The name the commands use when the request gives no model, so a fresh fake counts as having
  // that model installed.
  std::vector<std::string> models = {"qwen2.5vl:3b"};
  // Sent as the body of a pull, one line each; an empty string becomes a blank line in the stream.
  std::vector<std::string> pull_lines;
  int pull_status = 200;
  // Decides whether a pull adds the requested name to models, and so whether a later /api/tags
  // request lists it.
  bool list_after_pull = true;
  // The reference images for http(s) sources.
  std::function<void(const TestRequest&, TestResponder&)> reference;

  // A test that has already announced an address passes its port here; the others leave the choice
  // of port to the server.
  explicit FakeOllama(uint16_t port = 0)
      : server([this](const TestRequest& req, TestResponder& res) { route(req, res); }, std::nullopt, port) {}
  std::string base() const { return server.url(""); }

  // Records each request before choosing an answer, so requests that end in 404 are in seen as
  // well. The lock is held while the shared fields are read and changed.
  void route(const TestRequest& req, TestResponder& res) {
    std::unique_lock lock(mutex);
    seen.push_back(req);
    if (req.path() == "/api/tags") {
      Json list = Json::array();
      for (const auto& m : models) list.push_back({{"name", m}});
      return res.respond(200, {{"Content-Type", "application/json"}}, dump_json(Json{{"models", list}}));
    }
    if (req.path() == "/api/chat") return res.respond(200, {{"Content-Type", "application/json"}}, dump_json(chat));
    if (req.path() == "/api/pull") {
      std::string body;
      for (const auto& line : pull_lines) body += line + "\n";
      // The name is added whatever pull_status or the lines say. A failure row with a listed model
      // therefore shows that the error came from the pull itself and not from a missing list
      // entry.
      if (list_after_pull) models.push_back(parse_json(req.body)->at("name").get<std::string>());
      return res.respond(pull_status, {{"Content-Type", "application/x-ndjson"}}, body);
    }
    if (req.path().starts_with("/ref") && reference) {
      // The callback runs without the lock, so a slow or large reference answer does not block
      // other requests.
      lock.unlock();
      return reference(req, res);
    }
    res.respond(404, {}, "");
  }
  // Last member for the same reason as in FakeProvider: route works on the fields above.
  LoopbackServer server;
};

TEST_F(VisionTest, LocalTakesTheResponseFieldWhenMessageIsMissing) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  // This answer replaces the default one completely, so there is no message object to read and the
  // text has to come from response.
  ollama.chat = Json{{"response", kTagsAnswer}};
  auto reply = app_.call("describe_image_for_search_local_vlm",
                         {{"imageSource", kImage}, {"hint", " 客厅 "}, {"model", "  my-model:1 "}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["query"], "北欧 木质 椅子");
  // The chat call is the single request, so the model list is not asked for first.
  ASSERT_EQ(ollama.seen.size(), 1u);
  auto body = parse_json(ollama.seen[0].body);
  // Blanks around the model name and the hint are removed before they are sent.
  EXPECT_EQ((*body)["model"], "my-model:1");
  EXPECT_EQ((*body)["format"], "json");
  EXPECT_EQ((*body)["messages"][0]["images"][0], "iVBORw0KGgo=");
  EXPECT_TRUE((*body)["messages"][0]["content"].get<std::string>().ends_with("用户补充：客厅"));
  EXPECT_FALSE(ollama.seen[0].header("Authorization"));

  // A number as content is not accepted as text, and without a response field there is nothing to
  // fall back on. The error then quotes the answer that was received.
  ollama.chat = Json{{"message", {{"content", 5}}}};
  EXPECT_EQ(app_.call("describe_image_for_search_local_vlm", {{"imageSource", kImage}}).error().text(),
            R"(Ollama 响应缺少 message.content：{"message":{"content":5}})");
}

TEST_F(VisionTest, LocalHttpReferenceMustBeASuccessfulImageAnswer) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  ollama.reference = [](const TestRequest& req, TestResponder& res) {
    if (req.path() == "/ref/ok.png") return res.respond(200, {{"Content-Type", "image/png"}}, "PNGBYTES");
    if (req.path() == "/ref/missing.png") return res.respond(404, {{"Content-Type", "image/png"}}, "no");
    if (req.path() == "/ref/login.png") return res.respond(200, {{"Content-Type", "text/html"}}, "<form>");
    if (req.path() == "/ref/untyped.png") return res.respond(200, {}, "bytes");
    // Paths not named above get a body one byte over the limit. Its status and type are those of a
    // good image, so the size has to be what fails.
    res.respond(200, {{"Content-Type", "image/png"}}, std::string(intake::kReferenceMaxBytes + 1, 'x'));
  };
  struct Case {
    const char* path;
    std::string error;  // empty: success
  } cases[] = {
      {"/ref/ok.png", ""},
      {"/ref/missing.png", "读取远程参考图失败：HTTP 404 Not Found"},
      {"/ref/login.png", "远程参考图不是图片：text/html"},
      {"/ref/untyped.png", "远程参考图不是图片：没有 Content-Type"},
      {"/ref/huge.png", "读取远程参考图内容失败："},
  };
  for (const auto& c : cases) {
    // Taken before each call because the fake keeps its requests across rows. A refused reference
    // adds one request, its own fetch; a chat request would make it two.
    const size_t before = ollama.seen.size();
    auto reply = app_.call("describe_image_for_search_local_vlm", {{"imageSource", ollama.server.url(c.path)}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.path << ": " << reply.error().text();
      // The reference is fetched before the model is asked, so the last recorded request is the
      // chat call.
      auto body = parse_json(ollama.seen.back().body);
      // The base64 form of the eight bytes PNGBYTES.
      EXPECT_EQ((*body)["messages"][0]["images"][0], "UE5HQllURVM=");
    } else {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_TRUE(reply.error().text().starts_with(c.error)) << c.path << ": " << reply.error().text();
      // Nothing went to the model.
      EXPECT_EQ(ollama.seen.size(), before + 1) << c.path;
    }
  }
}

TEST_F(VisionTest, LocalServerMissing) {
  // The address points at a free port with no server behind it, so the connection itself fails.
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url =
      fmt::format("http://127.0.0.1:{}", free_loopback_port());
  auto reply = app_.call("describe_image_for_search_local_vlm", {{"imageSource", kImage}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("本地 Ollama 视觉模型不可用：")) << reply.error().text();
  // The request named no model, so the advice carries the default name.
  EXPECT_TRUE(reply.error().text().ends_with("请确认 Ollama 已启动，并已执行 ollama pull qwen2.5vl:3b")) << reply.error().text();
}

// --- model set-up ---

TEST(PullProgress, TheSequence) {
  double p = 3;
  std::vector<double> seen;
  // Without a total each status line adds 0.4, up to a ceiling of 12. From 3 that takes 23 steps,
  // as 22 reach 11.8, and the last two of the 25 calls stay at 12.
  for (int i = 0; i < 25; ++i) seen.push_back(p = intake::next_pull_progress(p, 0, 0, "pulling manifest"));
  EXPECT_NEAR(seen[0], 3.4, 1e-9);
  EXPECT_NEAR(seen[1], 3.8, 1e-9);
  EXPECT_DOUBLE_EQ(seen.back(), 12);
  EXPECT_DOUBLE_EQ(p = intake::next_pull_progress(p, 50, 100, "pulling"), 50);
  // 40 of 100 would be a step back, so the earlier 50 is kept.
  EXPECT_DOUBLE_EQ(p = intake::next_pull_progress(p, 40, 100, "pulling"), 50);
  // A finished layer is held at 99, because 100 is kept for the success status.
  EXPECT_DOUBLE_EQ(p = intake::next_pull_progress(p, 100, 100, "pulling"), 99);
  // Without a total the ceiling of 12 also applies to a higher earlier value, so 99 falls to 12
  // here.
  EXPECT_DOUBLE_EQ(p = intake::next_pull_progress(p, 0, 0, "verifying"), 12);
  EXPECT_DOUBLE_EQ(p = intake::next_pull_progress(p, 0, 0, "success"), 100);
  // Once 100 is reached, a later 1 of 2 does not lower it.
  EXPECT_DOUBLE_EQ(intake::next_pull_progress(100, 1, 2, "pulling"), 100);
}

TEST_F(VisionTest, EnsureAnInstalledModelSendsCheckingThenReady) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  auto reply = app_.call("ensure_ollama_vision_model", {{"model", " qwen2.5vl:3b "}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(dump_json(*reply), R"({"ready":true,"model":"qwen2.5vl:3b"})");
  auto events = progress_events();
  // With the model already listed there is no download, and so no event between the check and the
  // end.
  ASSERT_EQ(events.size(), 2u);
  // The text is compared, which also fixes the number types: loaded and total are integers while
  // progress is a floating value, printed as 3.0.
  EXPECT_EQ(dump_json(events[0]),
            R"({"stage":"checking","message":"正在检查本地大模型：qwen2.5vl:3b","file":"qwen2.5vl:3b","loaded":0,"total":100,"progress":3.0})");
  EXPECT_EQ(events[1]["stage"], "ready");
  EXPECT_EQ(events[1]["message"], "本地大模型已就绪");
}

TEST_F(VisionTest, EnsurePullsWithTheProgressSequence) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  // An empty list is what makes the command pull; the default list would end it at ready.
  ollama.models.clear();
  ollama.pull_lines = {R"({"status":"pulling manifest"})", "",
                       R"({"status":"pulling","completed":2500,"total":5000})",
                       R"({"status":"pulling","completed":2000,"total":5000})",
                       R"({"status":"pulling","completed":7,"total":7})", R"({"status":"success"})"};
  auto reply = app_.call("ensure_ollama_vision_model", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  auto events = progress_events();
  std::vector<std::string> stages;
  for (const auto& e : events) stages.push_back(e["stage"]);
  // Six downloading events for five status lines: the first is sent before any line is read, and
  // the blank line sends none. The lines are therefore events 2 to 6.
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "downloading", "downloading", "downloading", "downloading",
                                              "downloading", "downloading", "ready"}));
  EXPECT_DOUBLE_EQ(events[2]["progress"].get<double>(), 3.4);
  EXPECT_EQ(events[3]["total"], 5000);
  EXPECT_EQ(events[3]["loaded"], 2500);
  EXPECT_DOUBLE_EQ(events[3]["progress"].get<double>(), 50);
  // 2000 of 5000 is 40 percent, below the 50 already reported.
  EXPECT_DOUBLE_EQ(events[4]["progress"].get<double>(), 50);
  EXPECT_EQ(events[5]["total"], 100);  // a total of 7 bytes is sent as 100
  // Computed from the 7 of 7 received, which gives 100 and is held at 99. The raised total of 100
  // would have given 7, and the value would have stayed at 50.
  EXPECT_DOUBLE_EQ(events[5]["progress"].get<double>(), 99);
  EXPECT_DOUBLE_EQ(events[6]["progress"].get<double>(), 100);
  EXPECT_EQ(events[7]["message"], "本地大模型已下载完成");
  // The pull is searched for because the list request made before it is recorded too.
  auto pull = std::find_if(ollama.seen.begin(), ollama.seen.end(), [](auto& r) { return r.path() == "/api/pull"; });
  ASSERT_NE(pull, ollama.seen.end());
  EXPECT_EQ(pull->body, R"({"name":"qwen2.5vl:3b","stream":true})");
}

TEST_F(VisionTest, EnsurePullFailures) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  // The first row puts a success line after the error line, so reading on past the error would
  // wrongly end well. The third shows that a bad HTTP status is reported with the body as it came.
  // The last has a successful pull whose model is missing from the list afterwards.
  struct Case {
    std::vector<std::string> lines;
    int status;
    bool listed;
    std::string error;
  } cases[] = {
      {{R"({"status":"pulling"})", R"({"error":"manifest unknown"})", R"({"status":"success"})"}, 200, true,
       "本地大模型下载失败：manifest unknown"},
      {{"not json"}, 200, true, "解析本地大模型下载进度失败："},
      {{"{\"error\":\"bad\"}"}, 500, true, "本地大模型下载失败 HTTP 500 Internal Server Error：{\"error\":\"bad\"}"},
      {{R"({"status":"success"})"}, 200, false, "Ollama 下载结束，但没有在模型列表中找到 qwen2.5vl:3b"},
  };
  for (const auto& c : cases) {
    {
      // The server's handler uses the same fields. The block ends before the command is called,
      // because route needs this mutex and would wait for it until the call failed.
      std::lock_guard lock(ollama.mutex);
      // The row before may have added the model, and a model that is already listed would skip the
      // pull.
      ollama.models.clear();
      ollama.pull_lines = c.lines;
      ollama.pull_status = c.status;
      ollama.list_after_pull = c.listed;
    }
    auto reply = app_.call("ensure_ollama_vision_model", Json::object());
    ASSERT_FALSE(reply) << c.error;
    EXPECT_TRUE(reply.error().text().starts_with(c.error)) << reply.error().text();
  }
}

TEST_F(VisionTest, AnEndlessPullLineIsCutAtItsCap) {
  FakeOllama ollama;
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = ollama.base();
  ollama.models.clear();
  ollama.list_after_pull = false;
  // The long line is all blanks and comes after a valid one, so its length has to be the reason
  // for the failure.
  ollama.pull_lines = {R"({"status":"pulling"})", std::string(intake::kPullLineMaxBytes + 1, ' ')};
  auto reply = app_.call("ensure_ollama_vision_model", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("读取本地大模型下载进度失败：")) << reply.error().text();
  EXPECT_NE(reply.error().text().find("exceeds the limit"), std::string::npos) << reply.error().text();
}

TEST_F(VisionTest, EnsureWithAServerThatNeverAnswers) {
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url =
      fmt::format("http://127.0.0.1:{}", free_loopback_port());
  // The search path of the fixture holds no program here, so nothing can bring a server up. The
  // starting event is still sent before the command gives up.
  auto reply = app_.call("ensure_ollama_vision_model", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。 原因："))
      << reply.error().text();
  auto events = progress_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["stage"], "starting");
}

// A fake "ollama" first on the search path: "ollama serve" leaves a mark, and only then does the
// test bring the server up on the address the application was told.
class LateServer {
 public:
  // The port is picked before any server exists, so that base() can be given to the application
  // first.
  explicit LateServer(const fs::path& bin) : mark_(bin / "serve-called"), port_(free_loopback_port()) {
    // With serve as first argument the script writes its arguments to the mark file; any other
    // call leaves no mark. The shell is named by its full path because the search path holds
    // nothing but this directory, and the script needs no other program.
    write_text(bin / "ollama", fmt::format("#!/bin/sh\n[ \"$1\" = serve ] && echo \"$@\" > '{}'\nexit 0\n", mark_.string()));
    ::chmod((bin / "ollama").c_str(), 0755);
    watcher_ = std::thread([this] {
      // Bounded: at most 30 s of 5 ms steps.
      for (int i = 0; i < 6000 && !stop_; ++i) {
        if (fs::exists(mark_)) {
          // server_ is set on the watcher's thread and read from the test's thread, so both sides
          // take the mutex.
          std::lock_guard lock(mutex_);
          server_ = std::make_unique<FakeOllama>(port_);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The thread uses the members of this object, so it has to end before they are destroyed. The
  // flag ends the polling within about one step when serve was never called.
  ~LateServer() {
    stop_ = true;
    watcher_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  bool started() {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
  }
  std::string mark() const { return fs::exists(mark_) ? read_text(mark_) : ""; }

 private:
  fs::path mark_;
  uint16_t port_;
  // Atomic because the destructor sets it while the watcher reads it.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unique_ptr<FakeOllama> server_;
  std::thread watcher_;
};

TEST_F(VisionTest, EnsureStartsTheServerThroughTheOllamaProgram) {
  LateServer late(bin_.path());
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = late.base();
  auto reply = app_.call("ensure_ollama_vision_model", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  // The program was started with serve as its single argument; the line break comes from echo.
  EXPECT_EQ(late.mark(), "serve\n");
  std::vector<std::string> stages;
  for (const auto& e : progress_events()) stages.push_back(e["stage"]);
  // No downloading stage: the late server lists the default model as soon as it is up.
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "starting", "ready"}));
}

TEST_F(VisionTest, InstallFindsOrStartsTheServer) {
  {
    LateServer late(bin_.path());
    app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url = late.base();
    auto reply = app_.call("install_ollama_silent", Json::object());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(dump_json(*reply), R"({"installed":true,"alreadyRunning":false})");
    // The server started by the first call is still running, so this call finds it and reports
    // alreadyRunning as true.
    auto again = app_.call("install_ollama_silent", Json::object());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(dump_json(*again), R"({"installed":true,"alreadyRunning":true})");
    auto events = progress_events();
    // Two events per call, with those of the second call at positions 2 and 3.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(dump_json(events[0]),
              R"({"stage":"installing","message":"正在静默安装 Ollama","file":null,"loaded":0,"total":100,"progress":2.0})");
    EXPECT_EQ(events[1]["message"], "Ollama 已安装并已启动");
    EXPECT_EQ(events[3]["message"], "Ollama 已安装并正在运行");
  }
  // With the script gone and a fresh port, the command finds neither a running server nor a
  // program to start. What is left is the platform's own refusal, so this expectation holds on
  // systems other than Windows.
  fs::remove(bin_.path() / "ollama");
  app_.config<ai_gateway::AiGatewayConfig>().ollama_base_url =
      fmt::format("http://127.0.0.1:{}", free_loopback_port());
  EXPECT_EQ(app_.call("install_ollama_silent", Json::object()).error().text(),
            "当前仅支持在 Windows 上通过 winget 静默安装 Ollama。");
}

}  // namespace
}  // namespace quillory::testing
