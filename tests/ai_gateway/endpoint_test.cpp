/*
 * Checks, with tables of inputs and expected results, how a gateway is recognised, how its base
 * URL is reduced to a common form, how request addresses are moved onto that base, and how custom
 * headers are read, applied and redacted. Nothing is sent over the network. The joining and
 * request tests pass bases ending in /v1 and expect the reduced form in the result, so a change to
 * the normalisation rules shows up there as well. The settings objects are reused between steps,
 * so later expectations depend on the fields set before them.
 */
#include "ai_gateway/endpoint.h"

#include <gtest/gtest.h>

namespace quillory::ai_gateway {
namespace {

// The kind is drawn from the provider, the base and the header names together. Zorv in the host or
// path wins over the provider "custom", and a New-Api-User header does so too. Case and outer
// blanks of the provider do not matter, but its separator does: NEW_API is recognised, while "new
// api" falls back to OpenAiCompatible, as an empty provider does.
TEST(GatewayKinds, Classification) {
  struct Case {
    const char* provider;
    const char* base;
    // Header names match with underscores as well as hyphens: new_api_user counts like
    // New-Api-User. X-Glimra-NewAPI-Token selects Zorv although its name contains NewAPI.
    HeaderMap headers;
    GatewayKind kind;
  } cases[] = {
      {"  ZORV_Chat ", "https://api.example/v1", {}, GatewayKind::Zorv},
      {"custom", "https://api.example/zorv/v1", {}, GatewayKind::Zorv},
      {"x", "https://zorv.example", {}, GatewayKind::Zorv},
      {"x", "https://a.zorvapi.com/v1", {}, GatewayKind::Zorv},
      {"NEW_API", "https://api.example", {}, GatewayKind::NewApi},
      {"new api", "https://api.example", {}, GatewayKind::OpenAiCompatible},
      {"openai-compatible", "https://api.example", {{"new_api_user", "1"}}, GatewayKind::NewApi},
      {"openai-compatible", "https://api.example", {{"X-Glimra-NewAPI-Token", "1"}}, GatewayKind::Zorv},
      {"custom", "https://api.example", {{"New-Api-User", "1"}}, GatewayKind::NewApi},
      {"Custom", "https://api.example", {}, GatewayKind::Custom},
      {"", "https://api.example/v1", {}, GatewayKind::OpenAiCompatible},
  };
  // The failure text leaves out the headers, so the two openai-compatible rows print alike and are
  // told apart by the expected kind.
  for (const auto& c : cases)
    EXPECT_EQ(classify_gateway_kind(c.provider, c.base, c.headers), c.kind) << c.provider << " " << c.base;
}

TEST(GatewayKinds, ReadingAndWriting) {
  EXPECT_EQ(read_gateway_kind(Json("openai_compatible")), GatewayKind::OpenAiCompatible);
  // The text read and the text written differ: openai_compatible is accepted, but
  // open_ai_compatible is written. The label further down keeps the first spelling, so name and
  // label are not interchangeable.
  EXPECT_EQ(gateway_kind_name(*read_gateway_kind(Json("openai_compatible"))), "open_ai_compatible");
  EXPECT_EQ(read_gateway_kind(Json("new_api")), GatewayKind::NewApi);
  // Reading is strict about case, unlike the classification above, where the provider "Custom" is
  // accepted. A value that is not a string gives no kind instead of throwing.
  EXPECT_FALSE(read_gateway_kind(Json("Custom")));
  EXPECT_FALSE(read_gateway_kind(Json(3)));
  EXPECT_EQ(gateway_kind_label(GatewayKind::OpenAiCompatible), "openai_compatible");
  EXPECT_EQ(gateway_kind_label(GatewayKind::Zorv), "zorv");
}

// Query and fragment go first, then a known endpoint path with its v1: /v1/chat/completions?x=1#y
// leaves just the host, and /api/v1/models/ leaves /api. An unknown version such as /v2 stays, and
// so does a task address ending in /content. Scheme and host become lower case while the path
// keeps its case; port 443 disappears under https, but 8443 and user details remain.
TEST(BaseUrls, Normalisation) {
  struct Case {
    const char* input;
    // Holds either the reduced URL or the exact error, so one comparison covers both outcomes. The
    // last rows turn on URL syntax: h.example has no scheme and is no absolute URL, while
    // localhost:8080 parses with "localhost" as its scheme and therefore gets the message about
    // http and https.
    Result<std::string> expected;
  } cases[] = {
      {"https://h.example/v1", std::string("https://h.example")},
      {"https://h.example/v1/", std::string("https://h.example")},
      {"https://h.example/V1/Chat/Completions", std::string("https://h.example")},
      {"https://h.example/api/v1/models/", std::string("https://h.example/api")},
      {"https://h.example/v1/chat/completions?x=1#y", std::string("https://h.example")},
      {"https://h.example/v1/video/generations/task_01", std::string("https://h.example")},
      {"https://h.example/v1/video/generations/task_01/content",
       std::string("https://h.example/v1/video/generations/task_01/content")},
      {"https://h.example/zorv", std::string("https://h.example")},
      {"https://h.example/zorv/v1", std::string("https://h.example")},
      {"https://h.example/proxy/openai/v1", std::string("https://h.example/proxy/openai")},
      {"https://h.example/v2", std::string("https://h.example/v2")},
      {"https://h.example:443/v1", std::string("https://h.example")},
      {"https://h.example:8443/v1", std::string("https://h.example:8443")},
      {"http://user:pw@h.example/v1", std::string("http://user:pw@h.example")},
      {"  HTTPS://H.Example/Path/ ", std::string("https://h.example/Path")},
      {"   ", fail("API Base URL 不能为空")},
      {"h.example", fail("API Base URL 必须是有效的 http(s) URL")},
      {"localhost:8080", fail("API Base URL 必须以 http:// 或 https:// 开头")},
      {"ftp://h.example", fail("API Base URL 必须以 http:// 或 https:// 开头")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_api_base_url(c.input), c.expected) << c.input;
}

TEST(BaseUrls, JoiningHostsAndAttachments) {
  // A missing slash, doubled slashes and outer blanks lead to the same address, and the v1 of the
  // base is not repeated before the v1 of the path.
  for (const char* path : {"/v1/models", "v1/models", "  //v1/models  "}) {
    EXPECT_EQ(join_gateway_url("https://h.example/v1", path), "https://h.example/v1/models") << path;
  }
  // A blank path adds nothing, not even a slash, whereas a lone "/" is kept as a path.
  EXPECT_EQ(join_gateway_url("https://h.example/v1", " "), "https://h.example");
  EXPECT_EQ(join_gateway_url("https://h.example/v1", "/"), "https://h.example/");
  EXPECT_EQ(join_gateway_url("", "/x").error().text(), "API Base URL 不能为空");

  // Just scheme, host and an explicit port survive; the user details, path, query and fragment are
  // cut, so none of them appears in the description.
  EXPECT_EQ(describe_gateway_host("https://u:p@h.example/a?b#c"), "https://h.example");
  EXPECT_EQ(describe_gateway_host("https://h.example:8443/a"), "https://h.example:8443");
  // Without a scheme the input is no usable URL, and a fixed placeholder is returned instead of
  // echoing the text.
  EXPECT_EQ(describe_gateway_host("h.example/a"), "[configured]");

  // The base is reduced first, so its /zorv/v1 does not appear twice. The file name is
  // form-encoded: the space becomes + and the & becomes %26, which would otherwise start a second
  // query parameter.
  EXPECT_EQ(build_zorv_attachment_url("https://h.example/zorv/v1", "my file&1.png"),
            "https://h.example/zorv/attUrls?att=my+file%261.png");
}

// An address is moved when its path is a known endpoint of the chosen kind; otherwise it comes
// back unchanged, as /v1/model does beside the known /v1/models.
TEST(Endpoints, RequestsMoveOntoTheConfiguredBase) {
  AiProviderSettings settings;
  settings.base_url = "https://base.example/v1";
  // The configured base without its /v1, since each moved address brings its own version or zorv
  // prefix.
  const std::string n = "https://base.example";
  struct Case {
    const char* address;
    // The same task address moves for NewApi and Custom but stays put for Zorv, so the kind
    // decides and not the path alone.
    GatewayKind kind;
    // Paths match in any case and come out in one spelling: workertaskstart becomes
    // /zorv/workerTaskStart. Zorv routes keep their query (taskId=7) and lose the fragment, while
    // chat completions lose the query as well.
    std::string expected;
  } cases[] = {
      {"https://other.example/V1/Chat/Completions?x=1", GatewayKind::OpenAiCompatible,
       n + "/v1/chat/completions"},
      {"https://o.example/a/zorv/workerTaskWait?taskId=7#top", GatewayKind::Zorv,
       n + "/zorv/workerTaskWait?taskId=7"},
      {"https://o.example/workertaskstart", GatewayKind::Zorv, n + "/zorv/workerTaskStart"},
      {"https://o.example/atturls?att=a", GatewayKind::Zorv, n + "/zorv/attUrls?att=a"},
      {"https://o.example/zorv/userprofile", GatewayKind::Zorv, n + "/zorv/userProfile"},
      {"https://o.example/v1/video/generations/task_01", GatewayKind::NewApi,
       n + "/v1/video/generations/task_01"},
      {"https://o.example/v1/video/generations/task_01", GatewayKind::Custom,
       n + "/v1/video/generations/task_01"},
      {"https://o.example/v1/video/generations/task_01", GatewayKind::Zorv,
       "https://o.example/v1/video/generations/task_01"},
      {"https://o.example/api/userProfile", GatewayKind::Zorv, "https://o.example/api/userProfile"},
      {"https://o.example/v1/model", GatewayKind::OpenAiCompatible, "https://o.example/v1/model"},
      {"https://o.example/v1/models/video/generations/abc", GatewayKind::OpenAiCompatible,
       n + "/v1/video/generations/abc"},
      {"https://o.example/v1/models", GatewayKind::OpenAiCompatible, n + "/v1/models"},
      {"https://o.example/x/responses", GatewayKind::OpenAiCompatible, n + "/v1/responses"},
      {"https://o.example/images/edits", GatewayKind::OpenAiCompatible, n + "/v1/images/edits"},
      {"https://o.example/images/generations", GatewayKind::OpenAiCompatible, n + "/v1/images/generations"},
  };
  for (const auto& c : cases) {
    settings.gateway_kind = c.kind;
    EXPECT_EQ(classify_ai_endpoint(c.address, settings), c.expected) << c.address;
  }
  // With a base that cannot be normalised, here a wrong scheme and then an empty text, the request
  // address passes through untouched instead of failing.
  settings.base_url = "ftp://base.example";
  EXPECT_EQ(classify_ai_endpoint("https://o.example/v1/models", settings), "https://o.example/v1/models");
  settings.base_url = "";
  EXPECT_EQ(classify_ai_endpoint("https://o.example/v1/models", settings), "https://o.example/v1/models");
}

TEST(GatewayHeaders, ValidationAndRedaction) {
  AiProviderSettings settings;
  settings.custom_headers = {
      {"Authorization", "x"}, {"AUTHORIZATION", "y"}, {"X-Tab", "a\tb"}, {"X-User", "u-1234"}};
  net::HttpRequest request = net::HttpRequest::get("https://h.example");
  ASSERT_TRUE(validate_gateway_headers(request, settings));
  // Four headers go in and two come out: both spellings of Authorization are dropped without an
  // error. Validation also writes the accepted headers into the request, with lower-case names,
  // and a tab inside a value is allowed.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "x-tab");
  EXPECT_EQ(request.headers[1].value, "u-1234");

  settings.custom_headers = {{"Bad Name", "v"}};
  EXPECT_EQ(validate_gateway_headers(request, settings).error().text(), "Header 名称无效：Bad Name");
  // A line break in a value is refused, and the error names the header but does not repeat its
  // value.
  settings.custom_headers = {{"X-Line", "secret\nvalue"}};
  EXPECT_EQ(validate_gateway_headers(request, settings).error().text(), "Header 值无效：X-Line");

  // Values are trimmed before the search, and short ones are left alone: "abc" and "xyz" have
  // three characters and stay, while "hv12" has four and is replaced at each occurrence, even
  // twice in a row.
  settings.api_key = " abc ";
  settings.custom_headers = {{"X-A", " hv12 "}, {"X-B", "xyz"}};
  EXPECT_EQ(redact_gateway_secrets("abc hv12 xyz hv12hv12", settings),
            "abc [redacted] xyz [redacted][redacted]");
  // Matching ignores word boundaries, so xsk-1x becomes x[redacted]x.
  settings.api_key = "sk-1";
  EXPECT_EQ(redact_gateway_secrets("key=sk-1;again:xsk-1x", settings), "key=[redacted];again:x[redacted]x");
}

TEST(GatewayHeaders, ReadHeaderMap) {
  struct Case {
    const char* json;
    HeaderMap headers;
    // A null pointer marks a row that must succeed. One bad value fails the whole map, even after
    // a good entry, and JSON null is an error rather than an empty map.
    const char* error;
  } cases[] = {
      {R"({"X-B": "2", "X-A": ""})", {{"X-A", ""}, {"X-B", "2"}}, nullptr},
      {"{}", {}, nullptr},
      {R"(["X-A"])", {}, "invalid type: sequence, expected a map"},
      {R"("X-A: 1")", {}, "invalid type: string \"X-A: 1\", expected a map"},
      {"null", {}, "invalid type: null, expected a map"},
      {R"({"X-A": 1})", {}, "invalid type: integer `1`, expected a string"},
      {R"({"X-A": "1", "X-B": null})", {}, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_header_map(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().text(), c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json;
      EXPECT_EQ(*read, c.headers) << c.json;
    }
  }
}

}  // namespace
}  // namespace quillory::ai_gateway
