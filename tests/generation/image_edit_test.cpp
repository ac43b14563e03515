// post_ai_image_edit against a NewAPI-style edit endpoint on loopback that records its multipart
// parts: the form, the one direct retry, answers that break off, and the request log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "ai_gateway/ai_requests.h"
#include "generation_fixtures.h"
#include "support/text.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using namespace quillory::testing;
using namespace fixtures;

Json edit_args(const std::string& url, Json extra = Json::object()) {
  Json args{{"url", url},   {"apiKey", "sk-edit-key"},
            {"model", "m"}, {"prompt", "p"},
            {"n", 1},       {"images", Json::array({kPngDataUrl})}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

std::vector<std::string> log_lines(const std::string& captured) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < captured.size()) {
    size_t nl = captured.find('\n', at);
    std::string line = captured.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with("[newapi_image_request] ")) out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

class ImageEditTest : public ::testing::Test {
 protected:
  NoProxyEnvironment no_proxy_;
  TestApp app_;
};

TEST_F(ImageEditTest, FormPartsTable) {
  LoopbackServer server([](const TestRequest&, TestResponder& out) {
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"data":[{"b64_json":"x"}]})");
  });
  const std::string bmp = bmp_data_url();
  struct Case {
    const char* what;
    Json extra;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one image, repeat false", {{"repeatImageField", false}}, {"model", "prompt", "n", "image"}},
      {"three images, repeat false",
       {{"repeatImageField", false}, {"images", Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl})}},
       {"model", "prompt", "n", "image", "image[]", "image[]"}},
      {"three images, repeat absent",
       {{"images", Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl})}},
       {"model", "prompt", "n", "image", "image", "image"}},
      {"three images, repeat true",
       {{"repeatImageField", true}, {"images", Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl})}},
       {"model", "prompt", "n", "image", "image", "image"}},
      {"blank texts send nothing, null counts as absent",
       {{"size", "   "}, {"quality", ""}, {"background", nullptr}, {"asyncTask", nullptr}},
       {"model", "prompt", "n", "image"}},
      {"every optional field in its place",
       {{"size", " 1024x1024 "},
        {"quality", "high"},
        {"responseFormat", "b64_json"},
        {"aspectRatio", "1:1"},
        {"outputResolution", "2K"},
        {"imageSize", "1K"},
        {"outputFormat", "png"},
        {"background", "auto"},
        {"asyncTask", false},
        {"stream", true}},
       {"model", "prompt", "n", "size", "quality", "response_format", "aspect_ratio", "output_resolution",
        "image_size", "output_format", "background", "async", "stream", "image"}},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    auto r = app_.call("post_ai_image_edit", edit_args(server.url("/v1/images/edits"), c.extra));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    ASSERT_EQ(server.request_count(), before + 1) << c.what;
    auto parts = form_parts(server.requests().back().body);
    EXPECT_EQ(part_names(parts), c.names) << c.what;
    for (const auto& p : parts) {
      if (p.name == "size") {
        EXPECT_EQ(p.value, " 1024x1024 ");
      }  // sent as given
      if (p.name == "async") {
        EXPECT_EQ(p.value, "false");
      }
      if (p.name == "stream") {
        EXPECT_EQ(p.value, "true");
      }
      if (p.name == "n") {
        EXPECT_EQ(p.value, "1");
      }
      if (!p.name.starts_with("image")) {
        EXPECT_FALSE(p.file_name) << p.name;
        EXPECT_FALSE(p.content_type) << p.name;
      }
    }
  }

  // The file parts: a PNG passes as input-N.png, a BMP of any size is re-encoded as JPEG.
  auto r = app_.call("post_ai_image_edit", edit_args(server.url("/v1/images/edits"),
                                                     {{"images", Json::array({kPngDataUrl, bmp})}}));
  ASSERT_TRUE(r) << r.error().text();
  auto parts = form_parts(server.requests().back().body);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[3].file_name, "input-1.png");
  EXPECT_EQ(parts[3].content_type, "image/png");
  EXPECT_EQ(parts[4].file_name, "input-2.jpg");
  EXPECT_EQ(parts[4].content_type, "image/jpeg");
  EXPECT_TRUE(parts[4].value.starts_with("\xFF\xD8")) << "not a JPEG";

  // Empty model and prompt are still sent; n in decimal.
  r = app_.call("post_ai_image_edit", edit_args(server.url("/v1/images/edits"),
                                                {{"model", ""}, {"prompt", ""}, {"n", 4294967295u}}));
  ASSERT_TRUE(r) << r.error().text();
  parts = form_parts(server.requests().back().body);
  EXPECT_EQ(parts[0].value, "");
  EXPECT_EQ(parts[1].value, "");
  EXPECT_EQ(parts[2].value, "4294967295");
}

TEST_F(ImageEditTest, AddressHeadersAndAnswers) {
  LoopbackServer server([](const TestRequest& r, TestResponder& out) {
    if (r.path() == "/empty") return out.respond(200, {}, "");
    if (r.path() == "/html") return out.respond(200, {}, "<html>sk-edit-key</html>");
    if (r.header("authorization") != "Bearer sk-edit-key") {
      return out.respond(401, {}, "bad key sk-wrong-key, header secret-value-1");
    }
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"created":1,"data":[]})");
  });
  // "/images/edits" gains "/v1"; the query is dropped; the answer comes back as it came.
  auto r = app_.call("post_ai_image_edit",
                     edit_args(server.url("/images/edits?token=q"),
                               {{"headers", {{" X-B ", " b "}, {"X-A", "a"}, {"X-C", " "}}}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"created":1,"data":[]})"));
  const TestRequest req = server.requests().back();
  EXPECT_EQ(req.target, "/v1/images/edits");
  EXPECT_EQ(req.header("x-a"), "a");
  EXPECT_EQ(req.header("x-b"), "b");
  EXPECT_EQ(req.header("x-c"), std::nullopt);
  EXPECT_EQ(req.header("x-client-request-id"), std::nullopt);

  struct Case {
    const char* what;
    std::string path;
    Json extra;
    std::string error;
  };
  const Case cases[] = {
      {"401 with the key and a header value echoed",
       "/v1/images/edits",
       {{"apiKey", "sk-wrong-key"}, {"headers", {{"X-Secret", "secret-value-1"}}}},
       "AI 图片上传失败，HTTP 401 Unauthorized：bad key [redacted], header [redacted]"},
      {"200 with an empty body", "/empty", Json::object(), "AI 图片响应 JSON 解析失败：{}；原始返回："},
      {"200 that is not JSON, key redacted", "/html", Json::object(),
       "AI 图片响应 JSON 解析失败：{}；原始返回：<html>[redacted]</html>"},
      {"blank key", "/v1/images/edits", {{"apiKey", " \t"}}, "请先填写 API Key"},
      {"no images", "/v1/images/edits", {{"images", Json::array()}}, "缺少参考图"},
      {"bad header name",
       "/v1/images/edits",
       {{"headers", {{"Bad Name", "v"}}}},
       "AI Header 名称无效：Bad Name"},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    auto e = app_.call("post_ai_image_edit", edit_args(server.url(c.path), c.extra));
    ASSERT_FALSE(e) << c.what;
    if (c.error.find("{}") != std::string::npos) {
      const std::string head = c.error.substr(0, c.error.find("{}"));
      const std::string tail = c.error.substr(c.error.find("{}") + 2);
      EXPECT_TRUE(e.error().text().starts_with(head) && e.error().text().ends_with(tail)) << c.what << ": " << e.error().text();
    } else {
      EXPECT_EQ(e.error().text(), c.error) << c.what;
    }
    // An HTTP error status is never retried.
    EXPECT_LE(server.request_count(), before + 1) << c.what;
  }
}

TEST_F(ImageEditTest, AHugeAnswerIsQuotedInPartOnly) {
  std::string huge = "busy sk-edit-key ";
  while (huge.size() < 6u * 1024 * 1024) huge += "渠道繁忙 ";
  LoopbackServer server([&huge](const TestRequest& r, TestResponder& out) {
    out.respond(r.path() == "/v1/images/edits" ? 503 : 200, {{"Content-Type", "text/plain; charset=utf-8"}},
                huge);
  });
  std::string redacted = huge;
  redacted.replace(redacted.find("sk-edit-key"), 11, "[redacted]");
  const std::string quoted = utf8_prefix(redacted, ai_gateway::kAiQuotedAnswerChars) + "...";
  struct Case {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/v1/images/edits", "AI 图片上传失败，HTTP 503 Service Unavailable：busy [redacted] 渠道繁忙"},
      {"/not-json", "AI 图片响应 JSON 解析失败："},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto e = app_.call("post_ai_image_edit", edit_args(server.url(c.path), {{"clientRequestId", "cr-huge"}}));
    const std::vector<std::string> lines = log_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(e) << c.path;
    // The failed answer is read no further than its quoted part needs; the successful one whole.
    std::smatch m;
    ASSERT_EQ(lines.size(), 1u) << c.path;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex("response_bytes=(\\d+) "))) << lines[0];
    if (std::string_view(c.path) == "/v1/images/edits") {
      EXPECT_LT(std::stoull(m[1]), 1u << 20) << lines[0];
    } else {
      EXPECT_EQ(std::stoull(m[1]), huge.size()) << lines[0];
    }
    const std::string& text = e.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.path << ": " << text.substr(0, 160);
    EXPECT_TRUE(text.ends_with(quoted))
        << c.path << ": ..." << text.substr(text.size() - std::min<size_t>(text.size(), 80));
    EXPECT_LT(text.size(), quoted.size() + 300) << c.path;
  }
}

// The answer's head arrives, then the connection drops in the middle of the body.
void broken_body(const TestRequest&, TestResponder& out) {
  out.respond_head(200, {{"Content-Type", "application/json"}, {"x-request-id", "req-broken"}}, 100);
  out.write(R"({"data":)");
}

TEST_F(ImageEditTest, ABodyThatBreaksOffIsNotRetried) {
  LoopbackServer server(broken_body);
  for (const Json& extra :
       {Json{{"clientRequestId", "cr-1"}}, Json{{"clientRequestId", "cr-1"}, {"singleAttempt", true}}}) {
    const size_t before = server.request_count();
    ::testing::internal::CaptureStderr();
    auto r = app_.call("post_ai_image_edit", edit_args(server.url("/v1/images/edits"), extra));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    // The client's own text alone: no frame, no second attempt, no log line.
    EXPECT_FALSE(r.error().text().starts_with("AI 图片上传失败")) << r.error().text();
    EXPECT_EQ(r.error().text().find("直连重试"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("127.0.0.1"), std::string::npos) << r.error().text();
    EXPECT_EQ(server.request_count(), before + 1) << dump_json(extra);
    EXPECT_TRUE(log_lines(log).empty()) << log;
  }
}

TEST_F(ImageEditTest, OneDirectRetryAfterNoAnswer) {
  // The environment's proxy is dead; the retry goes out without it.
  LoopbackServer server(
      [](const TestRequest&, TestResponder& out) { out.respond(200, {}, R"({"ok":true})"); });
  LoopbackServer broken(broken_body);
  ScopedEnv proxy("http_proxy", fmt::format("http://127.0.0.1:{}", free_loopback_port()));
  auto r = app_.call("post_ai_image_edit", edit_args(server.url("/v1/images/edits")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(server.request_count(), 1u);
  // The form is built anew for the retry.
  EXPECT_EQ(part_names(form_parts(server.requests()[0].body)),
            (std::vector<std::string>{"model", "prompt", "n", "image"}));

  // A retry whose answer breaks off ends with the client's text, not with both attempts'.
  auto b = app_.call("post_ai_image_edit", edit_args(broken.url("/v1/images/edits")));
  ASSERT_FALSE(b);
  EXPECT_FALSE(b.error().text().starts_with("AI 图片上传失败")) << b.error().text();
  EXPECT_EQ(broken.request_count(), 1u);

  // With an explicit proxy there is no retry at all.
  auto p = app_.call("post_ai_image_edit",
                     edit_args(server.url("/v1/images/edits"),
                               {{"proxy", fmt::format("http://127.0.0.1:{}", free_loopback_port())}}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("AI 图片上传失败：")) << p.error().text();
  EXPECT_EQ(p.error().text().find("直连重试"), std::string::npos) << p.error().text();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ImageEditTest, TwoFailedAttemptsReportBoth) {
  const std::string dead = fmt::format("http://127.0.0.1:{}/v1/images/edits", free_loopback_port());
  auto r = app_.call("post_ai_image_edit", edit_args(dead));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(
      r.error().text(),
      std::regex("AI 图片上传失败：error sending request.+；无代理直连重试也失败：error sending request.+")))
      << r.error().text();
}

TEST_F(ImageEditTest, LogLineTable) {
  LoopbackServer server([](const TestRequest& r, TestResponder& out) {
    if (r.path() == "/denied") return out.respond(403, {{"x-request-id", "req-403"}}, "no");
    out.respond(200, {{"x-request-id", std::string(130, 'q')}, {"cf-ray", "ray-2"}}, R"({"data":[]})");
  });
  const std::string dead = fmt::format("http://127.0.0.1:{}/v1/images/edits", free_loopback_port());
  const std::string long_host(300, 'h');
  struct Case {
    const char* what;
    std::string url;
    Json extra;
    std::optional<std::string> line;  // the line with elapsed_ms as N; none: no line at all
    bool header;                      // x-client-request-id sent
  };
  const Case cases[] = {
      {"no ids: no line, no header", server.url("/v1/images/edits"), Json::object(), std::nullopt, false},
      {"blank ids: no line, no header",
       server.url("/v1/images/edits"),
       {{"clientRequestId", "  "}, {"endpointProtocol", "\t"}},
       std::nullopt,
       false},
      {"protocol only: a line, no header",
       server.url("/v1/images/edits"),
       {{"endpointProtocol", "openai-edits"}},
       "model=m protocol=openai-edits status=200 request_id=" + std::string(120, 'q') +
           " client_request_id= elapsed_ms=N response_bytes=11 reference_host= reference_ready_duration_ms=0 "
           "first_request=true",
       false},
      {"every field cleaned and clipped",
       server.url("/v1/images/edits"),
       {{"model", " \x01" + std::string(200, 'm')},
        {"clientRequestId", " cr-7\xc2\x85 "},
        {"endpointProtocol", std::string("a\x7f") + std::string(60, 'p')},
        {"referenceHost", long_host},
        {"referenceReadyDurationMs", 1234},
        {"isFirstRequest", false}},
       "model=" + std::string(159, 'm') + " protocol=a" + std::string(47, 'p') +
           " status=200 request_id=" + std::string(120, 'q') +
           " client_request_id=cr-7 elapsed_ms=N response_bytes=11 reference_host=" + std::string(240, 'h') +
           " reference_ready_duration_ms=1234 first_request=false",
       true},
      {"an error status is logged with its request id",
       server.url("/denied"),
       {{"clientRequestId", "cr-9"}},
       "model=m protocol= status=403 request_id=req-403 client_request_id=cr-9 elapsed_ms=N response_bytes=2 "
       "reference_host= reference_ready_duration_ms=0 first_request=true",
       true},
      {"single attempt, no answer",
       dead,
       {{"singleAttempt", true}, {"endpointProtocol", "p1"}},
       "model=m protocol=p1 status=transport_error request_id= client_request_id= elapsed_ms=N "
       "response_bytes=0 "
       "reference_host= reference_ready_duration_ms=0 first_request=true",
       false},
      {"single attempt, no answer, no ids", dead, {{"singleAttempt", true}}, std::nullopt, false},
      {"the key never reaches the line",
       server.url("/v1/images/edits"),
       {{"clientRequestId", "id sk-edit-key"}},
       "model=m protocol= status=200 request_id=" + std::string(120, 'q') +
           " client_request_id=id [redacted] elapsed_ms=N response_bytes=11 reference_host= "
           "reference_ready_duration_ms=0 first_request=true",
       true},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    ::testing::internal::CaptureStderr();
    (void)app_.call("post_ai_image_edit", edit_args(c.url, c.extra));
    auto lines = log_lines(::testing::internal::GetCapturedStderr());
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      const std::string got = std::regex_replace(lines[0], std::regex("elapsed_ms=[0-9]+ "), "elapsed_ms=N ");
      EXPECT_EQ(got, "[newapi_image_request] " + *c.line) << c.what;
    }
    if (server.request_count() > before) {
      auto id = server.requests().back().header("x-client-request-id");
      EXPECT_EQ(id.has_value(), c.header) << c.what;
      if (id) {
        EXPECT_FALSE(id->starts_with(" ")) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace quillory::generation
