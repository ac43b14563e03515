// The chat request's pure parts: its decoding, its measurement and image scan, the body sent to
// the provider, and the small text tests.
#include <gtest/gtest.h>

#include "agent/chat_request.h"
#include "agent/wallet_chat.h"

namespace quillory::agent {
namespace {

Json image_part(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}; }

// Without a comma the whole text counts, and without base64 what follows the comma. With base64,
// four characters make three bytes, less the padding: "AAAAAAA=" is 8 characters, 6 bytes, minus
// 1, so 5. Ten data characters carry 60 bits, which is 7 whole bytes. Blanks around the data do
// not count, and padding alone gives 0 rather than wrapping below it.
TEST(ChatRequest, EstimateDataUrlBytesTable) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"no comma at all", 15},
      {",abcd", 4},
      {"data:text/plain,hello", 5},
      {"data:image/png;BASE64,AAAA", 3},
      {"data:image/png;base64,  AAAAAAA=  ", 5},
      {"data:image/png;base64,AAAAAA==", 4},
      {"data:image/png;base64,AAAAAAAAAA=", 7},
      {"data:image/png;base64,=", 0},
      {"data:image/png;base64,==", 0},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(estimate_data_url_bytes(url), want) << url;
}

// The cap is inclusive: 3495254 characters make 2621440.5 bytes, rounded down to 2621440, exactly
// 2.5 * 1024 * 1024, and one character more gives 2621441 and is refused. An https image counts as
// an image but adds no inline bytes, while "data:image/", having no comma, adds its 11 characters.
// The type is matched with its case, so "IMAGE_URL" is passed over, and parts are found under
// other keys and inside nested arrays.
TEST(ChatRequest, ImageScanCountsSizesAndRefusesAboveTheCap) {
  struct Case {
    Json message;
    bool ok;
    uint64_t images, inline_bytes;
  };
  const std::vector<Case> cases = {
      {Json{{"role", "user"}, {"content", Json::array({image_part("data:image/png;base64," + std::string(3495254, 'A'))})}}, true, 1, 2621440},
      {Json{{"content", Json::array({image_part("data:image/png;base64," + std::string(3495255, 'A'))})}}, false, 1,
       2621441},
      {Json{{"content", Json::array({image_part("https://example.test/a.png"), image_part("data:image/")})}}, true, 2, 11},
      {Json{{"content", Json::array({Json{{"type", "IMAGE_URL"}, {"image_url", Json{{"url", "data:image/png;base64,AAAA"}}}}})}},
       true, 0, 0},
      {Json{{"nested", Json::array({Json::array({image_part("data:image/png;base64,AAAA")})})}}, true, 1, 3},
  };
  for (const Case& c : cases) {
    ChatRequestStats stats;
    Status s = scan_vision_image_parts(c.message, stats);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.message.dump().substr(0, 80);
    if (!s) {
      EXPECT_EQ(s.error().text(), "单张图片附件超过 2.5 MB，请压缩后重试。");
    }
    // The image that breaks the cap is already counted when the scan fails, so this holds on both
    // paths. The byte total is compared on success alone.
    EXPECT_EQ(stats.vision_image_count, c.images);
    if (c.ok) {
      EXPECT_EQ(stats.inline_image_bytes, c.inline_bytes);
    }
  }
}

TEST(ChatRequest, MeasurementIsTheCompactTextOfMessagesToolsAndModel) {
  AgentOpenAiChatRequest request;
  request.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  auto stats = measure_chat_request(request);
  ASSERT_TRUE(stats);
  // The size is that of the compact JSON, so the keys, the empty tools list and the null for an
  // unset model all count towards it.
  EXPECT_EQ(stats->request_bytes, std::string(R"({"messages":[{"role":"user","content":"hi"}],"tools":[],"model":null})").size());
  EXPECT_EQ(stats->message_count, 1u);
}

TEST(ChatRequest, DecodingNamesTheMissingOrMistypedField) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"messages", Json::array()}}, "missing field `requestId`"},
      {Json{{"requestId", "r"}}, "missing field `messages`"},
      {Json{{"requestId", "r"}, {"messages", Json::array()}, {"stream", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [value, want] : cases) {
    auto r = decode_chat_request(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().text(), want);
  }
  // An empty requestId is present and therefore accepted. A null toolChoice or model reads the
  // same as an absent one, and stream falls back to false.
  auto ok = decode_chat_request(Json{{"requestId", ""}, {"messages", Json::array()}, {"toolChoice", nullptr}, {"model", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->tool_choice);
  EXPECT_FALSE(ok->model);
  EXPECT_FALSE(ok->stream);
}

TEST(ChatRequest, CompletionBodyTable) {
  ai_gateway::AiProviderSettings access;
  access.api_key = "sk-key";
  access.model = "stored-model";
  struct Case {
    std::optional<std::string> model;
    Json tools;
    std::optional<Json> tool_choice;
    std::optional<std::string> effort;
    std::string want;
  };
  const Json tool = Json{{"type", "function"}};
  // The bodies are compared as text, so key order matters too. A blank model or "default", in
  // whatever case, takes the stored one, and "5.4-mini" gains its "gpt-" prefix. Without tools,
  // the tools and tool_choice fields are left out, even for an explicit "none"; with tools and no
  // choice, "auto" is sent. The effort is trimmed and lowercased, and "minimal" is dropped.
  const std::vector<Case> cases = {
      {std::nullopt, Json::array(), Json("none"), std::nullopt,
       R"({"model":"stored-model","messages":[],"stream":false})"},
      {" DEFAULT ", Json::array({tool}), std::nullopt, " High ",
       R"({"model":"stored-model","messages":[],"stream":false,"tools":[{"type":"function"}],"tool_choice":"auto","reasoning_effort":"high"})"},
      {"5.4-mini", Json::array({tool}), Json("required"), "max",
       R"({"model":"gpt-5.4-mini","messages":[],"stream":false,"tools":[{"type":"function"}],"tool_choice":"required","reasoning_effort":"max"})"},
      {"   ", Json::array(), std::nullopt, "minimal", R"({"model":"stored-model","messages":[],"stream":false})"},
  };
  for (const Case& c : cases) {
    AgentOpenAiChatRequest r;
    r.model = c.model;
    r.tools = c.tools;
    r.tool_choice = c.tool_choice;
    r.reasoning_effort = c.effort;
    auto body = build_chat_completion_body(r, access);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump(), c.want);
  }
  AgentOpenAiChatRequest r;
  ai_gateway::AiProviderSettings blank = access;
  blank.model = " ";
  EXPECT_EQ(build_chat_completion_body(r, blank).error().text(), "请先在 Agent 设置中填写模型");
  // Now both key and model are blank, and the error names the key: it is checked before the model.
  blank.api_key = "  ";
  EXPECT_EQ(build_chat_completion_body(r, blank).error().text(), "请先在 Agent 设置中填写 API Key");
}

TEST(ChatRequest, WalletProviderTest) {
  // The name is compared without regard to case but is not trimmed, so a leading blank makes it
  // another provider.
  EXPECT_TRUE(is_wallet_provider("TARVENN-WALLET"));
  EXPECT_FALSE(is_wallet_provider(" tarvenn-wallet"));
}

TEST(ChatRequest, WalletModelTable) {
  // No value means that no model is sent. The request's word comes before the stored one:
  // "recommended" gives no model although "gpt-4.1" is stored. "5.4" becomes "gpt-5.4", and a name
  // that is not an alias keeps its case.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::optional<std::string>>> cases = {
      {std::nullopt, "Auto", std::nullopt},
      {std::nullopt, "5.4", "gpt-5.4"},
      {" ", "Tarvenn-Agent", std::nullopt},
      {"My-Model", "auto", "My-Model"},
      {"recommended", "gpt-4.1", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& [request, stored, want] : cases) EXPECT_EQ(wallet_chat_model(request, stored), want) << stored;
  AgentOpenAiChatRequest r;
  // Unlike the provider body, the wallet payload keeps an empty tools list; toolChoice and model
  // appear only when they are set.
  EXPECT_EQ(wallet_chat_payload(r, std::nullopt).dump(), R"({"messages":[],"tools":[]})");
  r.tool_choice = Json("auto");
  EXPECT_EQ(wallet_chat_payload(r, "m").dump(), R"({"messages":[],"tools":[],"toolChoice":"auto","model":"m"})");
}

TEST(ChatRequest, CancelIdsExpire) {
  CancelSet set;
  // An id added at 0 is still found at exactly kLifetimeMs and no longer one millisecond later.
  set.add("a", 0);
  EXPECT_TRUE(set.contains("a", CancelSet::kLifetimeMs));
  EXPECT_FALSE(set.contains("a", CancelSet::kLifetimeMs + 1));
  set.add("b", CancelSet::kLifetimeMs + 70 * 1000);  // the walk drops "a"
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace quillory::agent
