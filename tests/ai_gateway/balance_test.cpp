// Balance probes against a fake gateway on loopback.
#include "ai_gateway/balance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

using namespace ai_gateway;

// Plays several balance services on one loopback server, with the first part of the path choosing
// the kind of answer. query() sends the balance command to such a base, and the command finds the
// probe paths below it by itself, so a test sees which probe gave the reading from endpointKind
// and from the requests the server recorded. A path without a route answers 404 with the key in
// its text, which serves both as a failed probe and as a check of the redaction.
void routes(const TestRequest& req, TestResponder& res) {
  const std::string p = req.path();
  auto json = [&](const std::string& body) {
    res.respond(200, {{"Content-Type", "application/json"}}, body);
  };
  if (p == "/full/api/usage/token/")
    return json(R"({"data":{"total_granted":100,"total_used":12.5,"total_available":87.5}})");
  if (p == "/calc/api/usage/token/") return json(R"({"data":{"total_granted":100,"total_used":12.5}})");
  if (p == "/ok/api/usage/token/") return json(R"({"ok":true})");
  if (p == "/unl/api/usage/token/")
    return json(R"({"data":{"unlimited_quota":false,"unlimited":"Yes","quota":5}})");
  if (p == "/exp/api/usage/token/")
    return json(R"({"data":{"expires_at":0,"quota":"250.5"},"expired_time":99})");
  if (p == "/z/zorv/userProfile") return json(R"({"data":{"balance":123456}})");
  if (p == "/zn/zorv/userProfile") return json(R"({"data":{}})");
  if (p == "/empty/api/usage/token/") return res.respond(200, {}, "");
  if (p == "/self/api/user/self") {
    return json(fmt::format(R"({{"data":{{"quota":7}},"auth":"{}","user":"{}"}})",
                            req.header("authorization").value_or(""),
                            req.header("new-api-user").value_or("")));
  }
  res.respond(404, {{"Content-Type", "text/plain"}}, "not here sk-balance-key");
}

class BalanceTest : public ::testing::Test {
 protected:
  // The proxy variables are cleared so that the probes reach the loopback server directly,
  // whatever the machine's settings are.
  BalanceTest() : server_(routes) {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  CommandReply query(const std::string& base, const std::string& kind, Json headers = Json::object(),
                     const std::string& key = "sk-balance-key") {
    return app_.call(
        "query_canvas_api_balance",
        Json{{"endpoint", server_.url(base)}, {"apiKey", key}, {"gatewayKind", kind}, {"headers", headers}});
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestApp app_;
  LoopbackServer server_;
};

TEST_F(BalanceTest, NewApiReadings) {
  auto full = query("/full/v1", "new_api");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(
      dump_json(*full),
      R"({"available":true,"provider":"canvas-ai","gatewayKind":"new_api","totalGranted":100.0,"totalUsed":12.5,)"
      R"("totalAvailable":87.5,"unlimited":false,"currency":null,"expiresAt":null,)"
      R"("rawSummary":"总额度 100 · 已使用 12.50 · 剩余额度 87.50","unsupportedReason":null,)"
      R"("endpointKind":"NewAPI /api/usage/token/","display":"总额度 100 · 已使用 12.50 · 剩余额度 87.50"})");
  // One request is enough: the first probe gave a reading, so the others were not tried. The /v1
  // of the endpoint is dropped before the probe path is added.
  EXPECT_EQ(server_.request_count(), 1u);

  // The answer has no total_available, so it is worked out as 100 - 12.5 = 87.5.
  EXPECT_EQ((*query("/calc", "new_api"))["totalAvailable"], 87.5);
  // The false unlimited_quota does not settle the matter: "unlimited":"Yes" still makes the quota
  // unlimited. The number 5 is kept as the granted total.
  auto unlimited = query("/unl", "new_api");
  EXPECT_EQ((*unlimited)["display"], "无限额度");
  EXPECT_EQ((*unlimited)["totalGranted"], 5.0);
  // An expires_at of 0 means no expiry, and the outer expired_time of 99 is not used in its place.
  // The quota is a string and is read as 250.5; with no usage known, it also stands as the
  // remainder.
  auto expiry = query("/exp", "new_api");
  EXPECT_EQ((*expiry)["expiresAt"], nullptr);
  EXPECT_EQ((*expiry)["display"], "总额度 250.50 · 已使用 - · 剩余额度 250.50");

  // Valid JSON without a known field is no error: the reply says unavailable and names the route
  // that answered.
  auto vague = query("/ok", "new_api");
  ASSERT_TRUE(vague);
  EXPECT_EQ((*vague)["available"], false);
  EXPECT_EQ((*vague)["display"], "接口可访问，但响应中没有可识别的余额字段");
  EXPECT_EQ((*vague)["endpointKind"], "NewAPI /api/usage/token/");
}

TEST_F(BalanceTest, FailuresAndTheUnsupportedRecord) {
  auto none = query("/nothing", "new_api");
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().text().starts_with("余额查询失败：NewAPI /api/usage/token/ HTTP 404：not here [redacted]；"))
      << none.error().text();
  // Each failed probe adds its own part to the message, so the key has to be redacted in every one
  // of them.
  EXPECT_NE(none.error().text().find("；OpenAI billing credit_grants HTTP 404：not here [redacted]"),
            std::string::npos);

  // The same 404s give a record and not an error for this kind, because a compatible service need
  // not offer a balance route.
  auto open = query("/nothing", "open_ai_compatible");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["endpointKind"], "unsupported");
  EXPECT_EQ((*open)["display"], "该服务未提供标准余额接口");

  auto empty = query("/empty", "new_api");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().text().find("NewAPI /api/usage/token/ JSON 解析失败："), std::string::npos)
      << empty.error().text();

  EXPECT_EQ(query("/x", "new_api", Json::object(), "  ").error().text(), "API Key 尚未配置");
  EXPECT_EQ(query("", "zorv").error().text().empty(), false);
}

TEST_F(BalanceTest, ZorvReadings) {
  auto z = query("/z", "zorv");
  ASSERT_TRUE(z) << z.error().text();
  // The raw balance is divided by 10,000: 123456 gives 12.3456 points. Only the display text is
  // rounded, to 12.35.
  EXPECT_EQ((*z)["totalAvailable"], 12.3456);
  EXPECT_EQ((*z)["display"], "剩余积分 12.35");
  EXPECT_EQ((*z)["currency"], "points");
  auto zn = query("/zn", "zorv");
  ASSERT_TRUE(zn);
  EXPECT_EQ((*zn)["unsupportedReason"], "ZORV 响应未提供 balance 字段");
}

TEST_F(BalanceTest, UserCredentialsForTheSelfRoute) {
  // The caller's own Authorization is used only together with a New-Api-User header, whose value
  // is trimmed from " 42 " to "42". With both present, the self route is asked first, hence the
  // single request.
  auto with_user =
      query("/self", "open_ai_compatible", {{"Authorization", "Bearer acc-tok"}, {"New-Api-User", " 42 "}});
  ASSERT_TRUE(with_user) << with_user.error().text();
  EXPECT_EQ((*with_user)["endpointKind"], "OpenAI Compatible /api/user/self");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer acc-tok");
  EXPECT_EQ(requests[0].header("new-api-user"), "42");

  // Without the user header the access token is left out and the API key is sent instead. The
  // server's list keeps growing, so the latest request is the one to check.
  auto key_only = query("/self", "open_ai_compatible", {{"Authorization", "Bearer acc-tok"}});
  ASSERT_TRUE(key_only);
  requests = server_.requests();
  EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-balance-key");
  EXPECT_FALSE(requests.back().header("new-api-user"));
}

// A missing amount shows as a dash, a whole one without decimals, and others with two digits.
TEST(BalanceAmounts, Formatting) {
  EXPECT_EQ(format_balance_amount(std::nullopt), "-");
  EXPECT_EQ(format_balance_amount(100.0), "100");
  EXPECT_EQ(format_balance_amount(12.5), "12.50");
  EXPECT_EQ(format_balance_amount(0.005), "0.01");
}

}  // namespace
}  // namespace quillory::testing
