// The pairing file, its start-up rules (with the mended ones), the credential and the windows.
#include <sys/stat.h>

#include "bridge_fixture.h"
#include "browser_extension/bridge_routes.h"
#include "support/text.h"

namespace quillory::browser_extension {
namespace {

using quillory::testing::read_text;
using quillory::testing::TempDir;
using quillory::testing::write_text;

// True for exactly 64 digits with no upper-case letters, the form of a generated token and of a
// credential: 32 bytes in hexadecimal.
bool lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// With no file and not even its folder present, loading creates both and gives no notice, because
// a first start is not a repair.
TEST(PairingFile, FirstStartWritesAPrivateFileWithAFreshToken) {
  TempDir dir;
  const auto path = dir / "cfg" / "browser-extension.json";
  auto loaded = load_or_create_pairing_config(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->notice);
  const std::string text = read_text(path);
  EXPECT_TRUE(lower_hex64(loaded->config.extension_pairing_token));
  // The whole text is compared, so field order, indents and the missing final newline are all part
  // of the expected form.
  EXPECT_EQ(text, fmt::format("{{\n  \"extensionPairingToken\": \"{}\",\n  \"pairedExtensions\": {{}},\n"
                              "  \"setupPromptDismissed\": false\n}}",
                              loaded->config.extension_pairing_token));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits. What is left must be read and write for the owner alone, as
  // the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling stays behind.
  size_t files = 0;
  // Each regular file adds one, so a temporary file left by the write would make the count two.
  for (const auto& e : std::filesystem::directory_iterator(dir / "cfg")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A second start loads the same token.
  auto again = load_or_create_pairing_config(path);
  ASSERT_TRUE(again);
  // Credentials are computed from the token, so a new one at each start would cut off the
  // extensions already paired.
  EXPECT_EQ(again->config.extension_pairing_token, loaded->config.extension_pairing_token);
}

// A token of the wrong length or with a non-hexadecimal character is replaced, along with what was
// stored beside it. This is a quieter path than the malformed file: the JSON itself reads well.
TEST(PairingFile, OnlyA64DigitHexTokenIsKept) {
  // The record is complete and valid, so in each case the token alone decides whether it survives.
  const std::string paired =
      R"("pairedExtensions":{"chrome:abcdefghijklmnopabcdefghijklmnop":{"browser":"chrome","extensionId":"abcdefghijklmnopabcdefghijklmnop","pairedAt":5}})";
  struct Case {
    std::string token;
    bool kept;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(32, 'A') + std::string(32, '9'), true},
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), false},  // long enough once, but not a credential key
      {std::string(40, 'z'), false},  // not hexadecimal
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "browser-extension.json";
    write_text(path, fmt::format(R"({{"extensionPairingToken":"{}",{},"setupPromptDismissed":true}})",
                                 c.token, paired));
    auto loaded = load_or_create_pairing_config(path);
    ASSERT_TRUE(loaded) << c.token;
    // A kept token is left exactly as written, upper-case letters included, and the pairing and
    // the dismissed prompt stay with it.
    if (c.kept) {
      EXPECT_EQ(loaded->config.extension_pairing_token, c.token);
      EXPECT_EQ(loaded->config.paired_extensions.size(), 1u);
      EXPECT_TRUE(loaded->config.setup_prompt_dismissed);
    } else {
      // Pairings made under the old token would no longer match the new one, so they are dropped,
      // and the setup prompt is shown again.
      EXPECT_TRUE(lower_hex64(loaded->config.extension_pairing_token)) << c.token;
      EXPECT_TRUE(loaded->config.paired_extensions.empty());
      EXPECT_FALSE(loaded->config.setup_prompt_dismissed);
      // The replacement is on disk before loading returns; otherwise the next start would generate
      // yet another token.
      EXPECT_EQ(read_text(path), serialize_pairing_config(loaded->config));
    }
  }
}

// A file that cannot be parsed must not keep the bridge from starting: it is copied or moved to a
// .bak name, a new configuration takes its place, and a notice tells of it.
TEST(PairingFile, MalformedFileIsSetAsideAndReplaced) {
  const std::string token(64, 'b');
  // In turn: no JSON at all, a record without pairedAt, an unknown browser, a repeated field, text
  // after the closing brace, and no token. One bad record is enough to set the whole file aside.
  const std::string bad[] = {
      "not json",
      fmt::format(
          R"({{"extensionPairingToken":"{}","pairedExtensions":{{"x":{{"browser":"chrome","extensionId":"a"}}}}}})",
          token),
      fmt::format(
          R"({{"extensionPairingToken":"{}","pairedExtensions":{{"x":{{"browser":"firefox","extensionId":"a","pairedAt":1}}}}}})",
          token),
      fmt::format(R"({{"extensionPairingToken":"{}","extensionPairingToken":"{}"}})", token, token),
      fmt::format(R"({{"extensionPairingToken":"{}"}} trailing)", token),
      R"({"pairedExtensions":{}})",
  };
  for (const auto& text : bad) {
    TempDir dir;
    const auto path = dir / "browser-extension.json";
    write_text(path, text);
    auto loaded = load_or_create_pairing_config(path);
    ASSERT_TRUE(loaded) << text;
    ASSERT_TRUE(loaded->notice) << text;
    EXPECT_NE(loaded->notice->find("browser-extension.json.bak"), std::string::npos);
    // The backup holds the original text unchanged, so nothing the user had is lost.
    EXPECT_EQ(read_text(dir / "browser-extension.json.bak"), text);
    EXPECT_EQ(read_text(path), serialize_pairing_config(loaded->config));
    EXPECT_TRUE(lower_hex64(loaded->config.extension_pairing_token));
  }
}

TEST(PairingFile, ReadRulesAndWrittenForm) {
  const std::string token(64, 'c');
  // Unknown fields are skipped, whatever they hold, and the two optional fields fall back to empty
  // and false.
  auto minimal =
      parse_pairing_config(fmt::format(R"({{"extensionPairingToken":"{}","other":[1,{{"x":2}}]}})", token));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_TRUE(minimal->paired_extensions.empty());
  EXPECT_FALSE(minimal->setup_prompt_dismissed);

  // Many JSON parsers accept a repeated key and keep one of the values. Here it is an error that
  // names the field.
  auto dup = parse_pairing_config(fmt::format(
      R"({{"extensionPairingToken":"{}","setupPromptDismissed":true,"setupPromptDismissed":false}})", token));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `setupPromptDismissed`");
  auto missing = parse_pairing_config(R"({"pairedExtensions":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `extensionPairingToken`");

  // Records come out in byte order of their keys, edge paired first or not.
  PairingConfig config;
  config.extension_pairing_token = token;
  // Edge goes in first, yet "chrome:" sorts ahead of "edge:", so the written order does not depend
  // on when a browser was paired.
  config.paired_extensions["edge:" + std::string(32, 'b')] = {BrowserKind::Edge, std::string(32, 'b'), 20};
  config.paired_extensions["chrome:" + std::string(32, 'a')] = {BrowserKind::Chrome, std::string(32, 'a'),
                                                                10};
  const std::string written = serialize_pairing_config(config);
  EXPECT_EQ(
      written,
      fmt::format("{{\n  \"extensionPairingToken\": \"{}\",\n  \"pairedExtensions\": {{\n"
                  "    \"chrome:{}\": {{\n      \"browser\": \"chrome\",\n      \"extensionId\": \"{}\",\n"
                  "      \"pairedAt\": 10\n    }},\n"
                  "    \"edge:{}\": {{\n      \"browser\": \"edge\",\n      \"extensionId\": \"{}\",\n"
                  "      \"pairedAt\": 20\n    }}\n  }},\n  \"setupPromptDismissed\": false\n}}",
                  token, std::string(32, 'a'), std::string(32, 'a'), std::string(32, 'b'),
                  std::string(32, 'b')));
  // Writing, parsing and writing again must give the same text, or each save would alter the file.
  auto back = parse_pairing_config(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_pairing_config(*back), written);
}

TEST(PairingFile, UnreadableFileKeepsTheBridgeOffAndIsLeftAlone) {
  // Root passes the permission check, so mode 0 would not make the file unreadable and the test
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const auto path = dir / "browser-extension.json";
  // If it could be read, "{}" would count as malformed for its missing token and be replaced.
  // Finding it unchanged shows that a failed read takes another path.
  write_text(path, "{}");
  ::chmod(path.c_str(), 0);
  // A read error is returned as an error: treating it as a broken file would throw away a token
  // that may be perfectly good.
  EXPECT_FALSE(load_or_create_pairing_config(path));
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(read_text(path), "{}");
}

TEST(PairingCredential, HmacOfBrowserAndIdWithTheDecodedToken) {
  const std::string token(64, 'a');
  // Same token and same id, so any difference between the two credentials comes from the browser.
  auto chrome = compute_pairing_credential(token, BrowserKind::Chrome, testing_support::kExtensionId);
  auto edge = compute_pairing_credential(token, BrowserKind::Edge, testing_support::kExtensionId);
  ASSERT_TRUE(chrome && edge);
  EXPECT_TRUE(lower_hex64(*chrome));
  EXPECT_NE(*chrome, *edge);
  EXPECT_TRUE(credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, *chrome));
  EXPECT_TRUE(
      credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, to_lower_ascii(*chrome)));
  // The case of the hex digits does not count when credentials are compared. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  std::string upper = *chrome;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, upper));
  EXPECT_FALSE(credential_matches(token, BrowserKind::Edge, testing_support::kExtensionId, *chrome));
  // 63 digits are an odd number and cannot be decoded; the 62 digits in the next check decode well
  // but give 31 bytes, one too few.
  EXPECT_FALSE(
      credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, chrome->substr(0, 63)));
  EXPECT_FALSE(
      credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, chrome->substr(0, 62)));
  EXPECT_FALSE(credential_matches(token, BrowserKind::Chrome, testing_support::kExtensionId, ""));
  EXPECT_FALSE(
      credential_matches(std::string(64, 'b'), BrowserKind::Chrome, testing_support::kExtensionId, *chrome));

  EXPECT_EQ(hex_decode("abc").error().text(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0g").error().text(), "Invalid character 'g' at position 1");
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(*hex_decode("00ff7F"), std::string("\x00\xff\x7f", 3));
}

// The first two numbers decide: "1.0.9" is older than 1.1, and further parts or a suffix change
// nothing, even one too large for an integer. A missing second number is no bar for "2". Text
// without a leading number, such as "v2" or the empty string, counts as outdated.
TEST(ExtensionVersion, OlderThanOnePointOne) {
  const std::pair<const char*, bool> cases[] = {
      {"1.0.9", true},    {"1.1", false},        {"1.1.0", false},
      {"1.1.0.7", false}, {"1.2.0-beta", false}, {"v2", true},
      {"0.9", true},      {"+1.+1", false},      {"1.0.99999999999999999999", true},
      {"", true},         {"2", false},          {"1.1.0.0.5", false},
      {"1.0a.5", true},
  };
  for (const auto& [version, outdated] : cases)
    EXPECT_EQ(check_extension_version(version), outdated) << version;
}

TEST(PairingWindow, OpenPushesTheDeadlineAndOnlyWaitingStatesAdmit) {
  BrowserExtensionManagerState state;
  uint64_t now = 1000;
  // The clock reads the local variable by reference, so assigning to now moves time for the code
  // under test without any waiting.
  set_bridge_clock_for_tests([&] { return now; });
  open_pairing_window(state, BrowserKind::Chrome, ConnectionState::WaitingForPairing, "m");
  now = 1100;
  open_pairing_window(state, BrowserKind::Chrome, ConnectionState::WaitingForPairing, "m");
  {
    std::lock_guard lock(state.runtime.mutex);
    // A window lasts 600 seconds from its latest opening: 1100 + 600 = 1700, where the first
    // opening alone would have ended at 1600.
    EXPECT_EQ(state.runtime.value.pairing_windows.at(BrowserKind::Chrome).deadline, 1700u);
  }
  EXPECT_TRUE(is_pairing_window_open(state, BrowserKind::Chrome, testing_support::kExtensionId));
  EXPECT_FALSE(is_pairing_window_open(state, BrowserKind::Edge, testing_support::kExtensionId));
  // The deadline itself is already outside the window.
  now = 1700;
  EXPECT_FALSE(is_pairing_window_open(state, BrowserKind::Chrome, testing_support::kExtensionId));
  now = 1100;
  const std::pair<ConnectionState, bool> states[] = {
      {ConnectionState::WaitingForPairing, true},
      {ConnectionState::WaitingForBrowserConfirmation, true},
      {ConnectionState::Installing, false},
      {ConnectionState::Error, false},
  };
  // Each opening replaces the previous Edge window, so the state passed last is the one tested.
  // Installing and Error are shown in the status but let no extension in.
  for (const auto& [s, admits] : states) {
    open_pairing_window(state, BrowserKind::Edge, s, "m");
    EXPECT_EQ(is_pairing_window_open(state, BrowserKind::Edge, testing_support::kExtensionId), admits)
        << state_text(s);
  }
  // The clock function refers to a local variable, so it has to be taken out before the test
  // returns.
  set_bridge_clock_for_tests({});
}

}  // namespace
}  // namespace quillory::browser_extension
