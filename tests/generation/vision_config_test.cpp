// parse_ai_api_config: the agent's own complete API access wins; otherwise the page's
// `apiConfig`, read leniently.
#include "generation/vision_config.h"

#include <gtest/gtest.h>

#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using ai_gateway::GatewayKind;
using ai_gateway::HeaderMap;
using quillory::testing::TestApp;

// Builds the agent's settings with only the key left open, which decides whether its access is
// complete. The address ends in "/v1/", the model is the short "5.4" and the two provider fields
// differ, so the stored form can be told from what was typed.
Json agent_input(const std::string& key) {
  return Json{{"provider", "openai-compatible"},
              {"apiBaseUrl", "https://agent.example.test/v1/"},
              {"apiKey", key},
              {"apiModel", "5.4"},
              {"apiProvider", "new-api"},
              {"codexExecutable", ""},
              {"codexModel", ""},
              {"codexSandbox", ""},
              {"codexApprovalPolicy", ""},
              {"systemPrompt", "p"},
              {"approvalMode", "ask"},
              {"retainHistory", true}};
}

// Each row gives the page's raw configuration and the access read from it. Parsing has to succeed
// for all of them, even for null or a list: bad input leads to defaults and empty fields, not to
// an error.
TEST(VisionConfig, ThePagesConfigurationTable) {
  TestApp app;  // the agent has no key: its access is incomplete
  struct Case {
    const char* what;
    Json config;
    std::string provider, base, key, model;
    HeaderMap headers;
    GatewayKind kind;
  };
  const Case cases[] = {
      {"a blank provider is openai-compatible",
       {{"provider", "  "},
        {"endpoint", " https://gw.example.test/v1// "},
        {"apiKey", " k1 "},
        {"model", " m1 "}},
       "openai-compatible",
       "https://gw.example.test/v1",
       "k1",
       "m1",
       {},
       GatewayKind::OpenAiCompatible},
      {"headers trimmed; blank, number and object values dropped",
       {{"provider", "custom"},
        {"endpoint", "https://gw.example.test"},
        {"headers",
         {{" X-Team ", " t7 "}, {"X-Blank", "  "}, {"X-Num", 5}, {"X-Obj", Json::object()}, {" ", "v"}}}},
       "custom",
       "https://gw.example.test",
       "",
       "",
       {{"X-Team", "t7"}},
       GatewayKind::Custom},
      {"the kind follows provider, address and header names",
       {{"provider", " new-api "}, {"endpoint", "https://gw.example.test"}},
       "new-api",
       "https://gw.example.test",
       "",
       "",
       {},
       GatewayKind::NewApi},
      {"a ZORV address",
       {{"endpoint", "https://x.example.test/zorv"}},
       "openai-compatible",
       "https://x.example.test/zorv",
       "",
       "",
       {},
       GatewayKind::Zorv},
      {"members of other types count as empty",
       {{"provider", 1},
        {"endpoint", false},
        {"apiKey", Json::array()},
        {"model", nullptr},
        {"headers", "x"}},
       "openai-compatible",
       "",
       "",
       "",
       {},
       GatewayKind::OpenAiCompatible},
      {"null", nullptr, "openai-compatible", "", "", "", {}, GatewayKind::OpenAiCompatible},
      {"a list", Json::array({1}), "openai-compatible", "", "", "", {}, GatewayKind::OpenAiCompatible},
  };
  for (const auto& c : cases) {
    auto r = parse_ai_api_config(app.context(), c.config);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->provider, c.provider) << c.what;
    EXPECT_EQ(r->base_url, c.base) << c.what;
    EXPECT_EQ(r->api_key, c.key) << c.what;
    EXPECT_EQ(r->model, c.model) << c.what;
    EXPECT_EQ(r->custom_headers, c.headers) << c.what;
    EXPECT_EQ(r->gateway_kind, c.kind) << c.what;
  }
}

TEST(VisionConfig, TheAgentsCompleteAccessWins) {
  TestApp app;
  // This configuration is complete in itself, so the first result shows precedence and not a
  // fallback for missing fields.
  const Json page{{"provider", "custom"},
                  {"endpoint", "https://page.example.test"},
                  {"apiKey", "page-key"},
                  {"model", "page-model"}};
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", agent_input("sk-agent-0001")}}));
  auto r = parse_ai_api_config(app.context(), page);
  ASSERT_TRUE(r) << r.error().text();
  // Unlike the page's endpoint in the table above, the agent's address loses its "/v1/" as a
  // whole.
  EXPECT_EQ(r->base_url, "https://agent.example.test");
  EXPECT_EQ(r->api_key, "sk-agent-0001");
  // The typed "5.4" comes back with its prefix, and the provider below is taken from apiProvider,
  // not from the provider field.
  EXPECT_EQ(r->model, "gpt-5.4");
  EXPECT_EQ(r->provider, "new-api");

  // Without its key the agent's access is incomplete: the page's configuration counts.
  Json cleared = agent_input("");
  // The empty key goes together with an explicit request to clear the stored one.
  cleared["clearApiKey"] = true;
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", cleared}}));
  auto page_wins = parse_ai_api_config(app.context(), page);
  ASSERT_TRUE(page_wins) << page_wins.error().text();
  // Address and key must change over together; the agent's address is still saved, and pairing it
  // with the page's key would send that key to the wrong host.
  EXPECT_EQ(page_wins->base_url, "https://page.example.test");
  EXPECT_EQ(page_wins->api_key, "page-key");
}

}  // namespace
}  // namespace quillory::generation
