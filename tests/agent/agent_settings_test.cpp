/*
 * Checks how agent settings are normalised, stored and shown again, calling the rule functions
 * directly and going through the save and load commands of a TestApp. A save cleans the input,
 * puts the API key in the credential store and the remaining settings in a file in the data
 * directory, and replies with a masked view. Where a test needs what the mask hides, it reads
 * load_agent_settings() instead. Save tests start from full_input() and change a few members, so
 * that document has to stay acceptable to a save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <map>

#include "agent/agent_rules.h"
#include "agent/agent_settings.h"
#include "cloud/cloud_config.h"
#include "platform/credential_store.h"
#include "support/paths.h"
#include "testing/test_app.h"

namespace quillory::agent {
namespace {
using quillory::testing::read_text;
using quillory::testing::TestApp;
using quillory::testing::write_text;

TEST(AgentRules, ProviderModelAndEffortTables) {
  // One input runs through all four normalisers, which shows where they differ. "4.1" becomes
  // "gpt-4.1" as an API model but stays "4.1" for codex, and "auto" stays for the API but turns
  // into an empty codex model.
  struct Case { std::string in, provider, api_model, codex_model, effort; };
  // Aliases match whole names, not similar ones: "gpt 5.4-Mini" is rewritten, while "gpt 4.1 mini"
  // and "4.1 nano" pass through with their blanks. A name that matches no alias keeps its letter
  // case and loses only the outer blanks, as "  GPT-4.1 " does.
  const Case cases[] = {
      {" CoDeX ", "codex", "CoDeX", "", ""},
      {"openai", "openai-compatible", "openai", "openai", ""},
      {"gpt 5.4-Mini", "openai-compatible", "gpt-5.4-mini", "gpt-5.4-mini", ""},
      {"4.1-Nano", "openai-compatible", "gpt-4.1-nano", "4.1-Nano", ""},
      {"4.1 nano", "openai-compatible", "4.1 nano", "4.1 nano", ""},
      {"  GPT-4.1 ", "openai-compatible", "GPT-4.1", "GPT-4.1", ""},
      {"Recommended", "openai-compatible", "Recommended", "", ""},
      {"CODEX-SPARK", "openai-compatible", "CODEX-SPARK", "gpt-5.3-codex-spark", ""},
      {"codex spark", "openai-compatible", "codex spark", "codex spark", ""},
      {" HIGH ", "openai-compatible", "HIGH", "HIGH", "high"},
      {"hi gh", "openai-compatible", "hi gh", "hi gh", ""},
      {"  ", "openai-compatible", "", "", ""},
      {"gpt 4.1 mini", "openai-compatible", "gpt 4.1 mini", "gpt 4.1 mini", ""},
      {" auto ", "openai-compatible", "auto", "", ""},
      {"4.1", "openai-compatible", "gpt-4.1", "4.1", ""},
      {"gpt-5.4-mini", "openai-compatible", "gpt-5.4-mini", "gpt-5.4-mini", ""},
      {"xhigh", "openai-compatible", "xhigh", "xhigh", "xhigh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_agent_provider(c.in), c.provider) << c.in;
    EXPECT_EQ(normalize_api_model(c.in), c.api_model) << c.in;
    EXPECT_EQ(normalize_codex_model(c.in), c.codex_model) << c.in;
    // An unknown effort gives an empty string rather than an error, so a model name in this column
    // yields "".
    EXPECT_EQ(normalize_reasoning_effort(c.in), c.effort) << c.in;
  }
  EXPECT_EQ(effective_provider_id(" new-api ", "x"), "new-api");
  // The second argument counts only when the first is blank, and its comparison with "codex" is
  // exact: "codex" gives the general id, while "Codex" on the next line comes back unchanged.
  EXPECT_EQ(effective_provider_id(" ", "codex"), "openai-compatible");
  EXPECT_EQ(effective_provider_id("", "Codex"), "Codex");
  EXPECT_EQ(default_provider_id("", GatewayKind::Zorv), "zorv-chat");
  // An id that was given beats the one the gateway kind would supply.
  EXPECT_EQ(default_provider_id("mine", GatewayKind::Zorv), "mine");
}

TEST(AgentRules, HeadersAndKeyTail) {
  HeaderMap in{{" X-A ", " v "}, {"X-B", "  "}, {"", "v"}};
  // An entry is dropped when either its name or its value is blank after trimming, which leaves
  // one of three.
  EXPECT_EQ(clean_header_map(in), (HeaderMap{{"X-A", "v"}}));
  // Names that trim to the same: the untrimmed name last in byte order wins.
  EXPECT_EQ(clean_header_map(HeaderMap{{" X", "1"}, {"X", "2"}}), (HeaderMap{{"X", "2"}}));
  // Here the padded name sorts last, so its value 3 wins; above, the leading blank sorted " X"
  // before "X" and the unpadded one won.
  EXPECT_EQ(clean_header_map(HeaderMap{{"X", "2"}, {"X ", "3"}}), (HeaderMap{{"X", "3"}}));
  Json obj = Json::parse(R"({" a ":" 1 ","b":2,"c":true,"d":null,"e":[],"f":{}," ":"x"})");
  auto pairs = header_pairs(obj);
  // Only string values under a non-blank name become pairs, so the number, boolean, null, array,
  // object and blank-named members all vanish.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(api_key_last4("  "), std::nullopt);
  EXPECT_EQ(api_key_last4("abc"), "abc");
  // Counts characters, not bytes: these four take three bytes each in UTF-8, and cutting four
  // bytes from the end would split one.
  EXPECT_EQ(api_key_last4("sk-一二三四"), "一二三四");
}

// A complete input that a save accepts although several values are untidy: blank executable,
// unknown approval policy, padded sandbox, null kind. Tests rely on these exact values, such as
// the key ending in 3456 and the trailing slash of the URL.
Json full_input() {
  return Json::parse(R"({"provider":"openai-compatible","apiGatewayKind":null,"apiProvider":"",
    "apiBaseUrl":"https://gw.example.test/gateway/","apiKey":"sk-secret-123456","apiModel":"5.4",
    "apiHeaders":{"X-Token":"header-secret-value"},"codexExecutable":" ","codexModel":"auto",
    "codexSandbox":" workspace-write ","codexApprovalPolicy":"x","systemPrompt":" hi ",
    "approvalMode":" auto","retainHistory":false})");
}

TEST(AgentSettings, DefaultsWithoutAFile) {
  TestApp app;
  auto view = app.call("agent_load_settings");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["provider"], "openai-compatible");
  EXPECT_EQ((*view)["apiGatewayKind"], "custom");
  EXPECT_EQ((*view)["apiProvider"], "tarvenn-wallet");
  EXPECT_EQ((*view)["apiBaseUrl"], app.config<cloud::CloudConfig>().api_base_url);
  EXPECT_EQ((*view)["hasApiKey"], false);
  EXPECT_TRUE((*view)["apiKeyLast4"].is_null());
  EXPECT_EQ((*view)["codexSandbox"], "read-only");
  EXPECT_EQ((*view)["approvalMode"], "ask");
  EXPECT_EQ((*view)["retainHistory"], true);
  // Loading answers from defaults and must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / kAgentConfigFileName));
}

TEST(AgentSettings, SecretsGoToTheCredentialStoreNotTheFile) {
  TestApp app;
  Json args{{"input", full_input()}};
  auto view = app.call("agent_save_settings", args);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["hasApiKey"], true);
  EXPECT_EQ((*view)["apiKeyLast4"], "3456");
  // The view shows the origin alone; the path "/gateway/" is held back because a URL path may
  // carry a secret too.
  EXPECT_EQ((*view)["apiBaseUrl"], "https://gw.example.test");
  EXPECT_EQ((*view)["apiHeaders"]["X-Token"], "[configured]");
  EXPECT_EQ((*view)["apiModel"], "gpt-5.4");
  EXPECT_EQ((*view)["codexSandbox"], "workspace-write");
  // The input "x" is no known policy, so the default replaces it instead of failing the save.
  EXPECT_EQ((*view)["codexApprovalPolicy"], "on-request");
  EXPECT_EQ((*view)["approvalMode"], "ask");
  const auto path = app.data_dir() / kAgentConfigFileName;
  const std::string file = read_text(path);
  EXPECT_EQ(file.find("sk-secret-123456"), std::string::npos);
  EXPECT_EQ(file.find("header-secret-value"), std::string::npos);
  // Pins the layout as well: two-space indent, provider as the first key and no newline after the
  // closing brace.
  EXPECT_TRUE(file.starts_with("{\n  \"provider\""));
  EXPECT_TRUE(file.ends_with("}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = app.credentials().get(kAppIdentifier, "agent.apiKey");
  // The lookup has two layers, a result that may be an error and an optional that may be empty, so
  // both are tested before the double dereference.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "sk-secret-123456");

  // The masked view sent back keeps the stored URL path, header value and key.
  Json back = full_input();
  back["apiBaseUrl"] = (*view)["apiBaseUrl"];
  // Two spellings of one header name, both masked: the stored value is found whatever the case,
  // and a single entry with the stored spelling is left.
  back["apiHeaders"] = {{"X-Token", "[configured]"}, {"x-token", "[configured]"}};
  // A blank key means "unchanged", so a page that never sees the key can save the other fields
  // without erasing it.
  back["apiKey"] = "   ";
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", back}}));
  AgentSettingsStored stored = load_agent_settings(app.context());
  // The stored address has lost the trailing slash of the input but still has its path, although
  // the view sent back held just the origin.
  EXPECT_EQ(stored.api_base_url, "https://gw.example.test/gateway");
  EXPECT_EQ(stored.api_headers, (HeaderMap{{"X-Token", "header-secret-value"}}));
  EXPECT_EQ(stored.api_key, "sk-secret-123456");

  back["clearApiKey"] = true;
  // Sent together with a new key, the clear flag wins and no key is left.
  back["apiKey"] = "sk-new";
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", back}}));
  EXPECT_EQ(load_agent_settings(app.context()).api_key, "");
}

TEST(AgentSettings, OneMissingKeyCostsOnlyThatKey) {
  // The old reading dropped every value (the key included) when one key was missing.
  TestApp app;
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", full_input()}}));
  const auto path = app.data_dir() / kAgentConfigFileName;
  Json file = Json::parse(read_text(path));
  file.erase("approvalMode");
  // Rewrites the file behind the application's back, as a hand edit would; the key is unaffected
  // because it lives in the credential store.
  write_text(path, dump_json_pretty(file));
  auto view = app.call("agent_load_settings");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["hasApiKey"], true);
  EXPECT_EQ((*view)["approvalMode"], "ask");
  EXPECT_EQ((*view)["apiModel"], "gpt-5.4");
}

TEST(AgentSettings, AnUnreadableFileIsKeptBeforeASave) {
  TestApp app;
  const auto path = app.data_dir() / kAgentConfigFileName;
  std::filesystem::create_directories(app.data_dir());
  // Cut off on purpose so that it cannot parse, with a key typed in by hand that would be lost if
  // the save simply overwrote it.
  write_text(path, "{ \"apiKey\": \"sk-hand-typed\", oops");
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", full_input()}}));
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(app.data_dir())) {
    if (e.path().filename().string().starts_with("agent_config.json.unreadable-")) {
      ++copies;
      EXPECT_EQ(read_text(e.path()), "{ \"apiKey\": \"sk-hand-typed\", oops");
    }
  }
  // Exactly one copy, with the original bytes; the name carries a suffix, so the loop searches by
  // prefix.
  EXPECT_EQ(copies, 1);
}

TEST(AgentSettings, RejectionsWriteNothing) {
  TestApp app;
  Json bad_kind = full_input();
  // A kind outside the known spellings is an error, unlike an unknown sandbox or policy, which
  // falls back to a default.
  bad_kind["apiGatewayKind"] = "openai_compatible";
  EXPECT_FALSE(app.call("agent_save_settings", Json{{"input", bad_kind}}));
  Json blank_url = full_input();
  blank_url["apiBaseUrl"] = "  ";
  // Choosing codex as the provider does not excuse a blank gateway address.
  blank_url["provider"] = "codex";
  auto r = app.call("agent_save_settings", Json{{"input", blank_url}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "API Base URL 不能为空");
  Json missing = full_input();
  // Each of the three inputs has one defect; this one lacks a required member.
  missing.erase("retainHistory");
  EXPECT_FALSE(app.call("agent_save_settings", Json{{"input", missing}}));
  // Checked once after all three attempts, so it fails if any of them got as far as writing.
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / kAgentConfigFileName));
}

TEST(AgentSettings, ZorvKindFillsTheProviderId) {
  TestApp app;
  Json in = full_input();
  // The provider id in full_input() is empty, which lets the explicit kind supply "zorv-chat".
  in["apiGatewayKind"] = "zorv";
  auto view = app.call("agent_save_settings", Json{{"input", in}});
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["apiProvider"], "zorv-chat");
  EXPECT_EQ((*view)["apiGatewayKind"], "zorv");
}

// Each row gives the members to change and what the view must then show. Members not listed in the
// row are not compared with expected values, but they still take part in the comparison of save
// and load.
TEST(AgentSettings, SaveCoercionTable) {
  struct Case {
    const char* what;
    Json changes;
    std::map<std::string, Json> view;  // expected members of the view
  };
  const Case cases[] = {
      {"sandbox in capitals is read-only", {{"codexSandbox", "Workspace-Write"}}, {{"codexSandbox", "read-only"}}},
      {"sandbox with blanks is trimmed", {{"codexSandbox", " workspace-write "}}, {{"codexSandbox", "workspace-write"}}},
      {"approval policy kept only when exact", {{"codexApprovalPolicy", " never "}}, {{"codexApprovalPolicy", "never"}}},
      {"approval mode auto with a leading blank is ask", {{"approvalMode", " auto"}}, {{"approvalMode", "ask"}}},
      {"approval mode auto", {{"approvalMode", "auto"}}, {{"approvalMode", "auto"}}},
      {"a blank executable is codex", {{"codexExecutable", "  "}}, {{"codexExecutable", "codex"}}},
      {"null kind classified as zorv, blank provider id",
       {{"apiGatewayKind", nullptr}, {"apiProvider", " "}, {"apiBaseUrl", "https://x.example.test/zorv"}},
       {{"apiGatewayKind", "zorv"}, {"apiProvider", "zorv-chat"}}},
      {"null kind classified as zorv, provider id kept trimmed",
       {{"apiGatewayKind", nullptr}, {"apiProvider", " my-relay "}, {"apiBaseUrl", "https://x.example.test/zorv"}},
       {{"apiGatewayKind", "zorv"}, {"apiProvider", "my-relay"}}},
      {"an unknown header sent masked is dropped", {{"apiHeaders", {{"X-New", "[configured]"}, {"X-Two", " 2 "}}}},
       {{"apiHeaders", {{"X-Two", "[configured]"}}}}},
      {"model and effort rules", {{"apiModel", " gpt 5.4-Mini "}, {"codexReasoningEffort", " HIGH "}},
       {{"apiModel", "gpt-5.4-mini"}, {"codexReasoningEffort", "high"}}},
  };
  for (const auto& c : cases) {
    // A new application for each row, so no header or key stored by an earlier row can stand in
    // for a masked value in a later one.
    TestApp app;
    Json in = full_input();
    // Replaces whole members, not nested ones: a row with its own apiHeaders loses the X-Token of
    // full_input().
    for (const auto& [k, v] : c.changes.items()) in[k] = v;
    auto view = app.call("agent_save_settings", Json{{"input", in}});
    ASSERT_TRUE(view) << c.what << ": " << view.error().text();
    for (const auto& [k, v] : c.view) EXPECT_EQ((*view)[k], v) << c.what << " / " << k;
    // What the reply shows is what was written.
    auto loaded = app.call("agent_load_settings");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, *view) << c.what;
  }
}

TEST(AgentSettings, FilesOfOtherShapes) {
  TestApp app;
  const auto path = app.data_dir() / kAgentConfigFileName;
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", full_input()}}));
  // A well-formed file as the starting point; the variants below are copies of it with one or two
  // members altered.
  Json file = Json::parse(read_text(path));

  // No kind, or null: accepted, and the view classifies.
  for (bool erase : {true, false}) {
    Json f = file;
    // With the kind absent or null, the provider id "new-api" decides the classification, shown as
    // "new_api" with an underscore.
    f["apiProvider"] = "new-api";
    if (erase) {
      f.erase("apiGatewayKind");
    } else {
      f["apiGatewayKind"] = nullptr;
    }
    write_text(path, dump_json_pretty(f));
    auto view = app.call("agent_load_settings");
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["apiGatewayKind"], "new_api");
    EXPECT_EQ((*view)["hasApiKey"], true);
  }
  // Extra keys are read past and dropped by the next save.
  Json extra = file;
  extra["someday"] = 1;
  write_text(path, dump_json_pretty(extra));
  ASSERT_TRUE(app.call("agent_load_settings"));
  Json in = full_input();
  // A null key acts like a blank one: the key from the first save must survive, as checked after
  // the save.
  in["apiKey"] = nullptr;
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", in}}));
  EXPECT_FALSE(Json::parse(read_text(path)).contains("someday"));
  EXPECT_EQ(load_agent_settings(app.context()).api_key, "sk-secret-123456");

  // An empty stored address shows "[configured]"; sent back it stays empty, while an empty text fails.
  Json empty_url = Json::parse(read_text(path));
  empty_url["apiBaseUrl"] = "";
  write_text(path, dump_json_pretty(empty_url));
  auto view = app.call("agent_load_settings");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["apiBaseUrl"], "[configured]");
  in["apiBaseUrl"] = "[configured]";
  ASSERT_TRUE(app.call("agent_save_settings", Json{{"input", in}}));
  EXPECT_EQ(load_agent_settings(app.context()).api_base_url, "");
  in["apiBaseUrl"] = "";
  EXPECT_EQ(app.call("agent_save_settings", Json{{"input", in}}).error().text(), "API Base URL 不能为空");
  // An address with another scheme is refused with its own message, distinct from the one for an
  // empty address.
  in["apiBaseUrl"] = "ftp://x.example.test";
  EXPECT_EQ(app.call("agent_save_settings", Json{{"input", in}}).error().text(), "API Base URL 必须以 http:// 或 https:// 开头");
}

}  // namespace
}  // namespace quillory::agent
