// Sign-in, the token store, the account with its wallet, vouchers and the usage list, through
// the commands as the pages call them, against the fake cloud.
#include "cloud/account.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/cloud_config.h"
#include "cloud/fake_cloud.h"
#include "cloud/token_store.h"
#include "platform/credential_store.h"
#include "testing/test_app.h"

namespace quillory::cloud {
namespace {

using testing::FakeAnswer;

// The replies are compared as text with this string inside them, so its key order and the exact
// decimal strings matter. Amounts are strings throughout and must come back digit for digit.
const char* kWallet =
    R"({"availableCredits":"1234.565","reservedCredits":"0","lifetimeGranted":"2000","lifetimeConsumed":"765.435"})";

// Builds the account object as the cloud sends it. The email and name go in without JSON escaping,
// so pass no quotes or backslashes.
std::string account_json(const std::string& email, const std::string& name) {
  return fmt::format(R"({{"user":{{"email":"{}","displayName":"{}"}},"wallet":{}}})", email, name, kWallet);
}

// Joins the app under test to a fake cloud of its own. The cloud is declared before the app, so it
// exists when the constructor asks for its address and is destroyed only after the app is gone.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { app_.config<CloudConfig>().api_base_url = cloud_.base_url(); }

  // Signs in through the real command, not by writing to the store, so it counts as one request in
  // later request_count() checks. The extra key in the answer must be ignored. A failed ASSERT
  // here leaves only this helper, and the calling test runs on.
  void sign_in(const std::string& token = "tok-A", const std::string& name = "Ann") {
    cloud_.script("POST /v1/auth/email/verify",
                  FakeAnswer{200, fmt::format(R"({{"accessToken":"{}","account":{},"extra":1}})", token,
                                              account_json("a@b.co", name))});
    auto r = app_.call("verify_email_registration",
                       Json{{"email", "a@b.co"}, {"challengeId", "c1"}, {"code", "123456"}});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Builds a new store over the app's credentials on each call, so a test reads what was really
  // saved and not what an earlier object may remember.
  CloudTokenStore store() { return CloudTokenStore(&app_.credentials()); }

  testing::FakeCloud cloud_;
  testing::TestApp app_;
};

TEST_F(AccountTest, SendCodeNormalisesTheAddress) {
  cloud_.script("POST /v1/auth/email/send-code",
                FakeAnswer{200, R"({"challengeId":"ch-1","expiresIn":600,"resendAfter":60,"x":true})"});
  // The spaces around the address go, including the ideographic one (U+3000). Only ASCII letters
  // are lowered: MiXed becomes mixed, but Ä stays as it is.
  auto r = app_.call("request_email_verification", Json{{"email", "  MiXed.Ä@Example.COM \u3000"}});
  ASSERT_TRUE(r) << r.error().text();
  // The unknown key x is dropped from the reply to the page.
  EXPECT_EQ(dump_json(*r), R"({"challengeId":"ch-1","expiresIn":600,"resendAfter":60})");
  ASSERT_EQ(cloud_.request_count(), 1u);
  EXPECT_EQ(cloud_.requests()[0].body, R"({"email":"mixed.Ä@example.com"})");
  EXPECT_FALSE(cloud_.requests()[0].header("authorization"));

  // Both times must be present as whole, non-negative JSON numbers; a numeric string such as "600"
  // is refused too.
  for (const char* body : {R"({"challengeId":"c","expiresIn":-1,"resendAfter":60})",
                           R"({"challengeId":"c","expiresIn":1.5,"resendAfter":60})",
                           R"({"challengeId":"c","expiresIn":"600","resendAfter":60})",
                           R"({"challengeId":"c","expiresIn":600})"}) {
    cloud_.script("POST /v1/auth/email/send-code", FakeAnswer{200, body});
    EXPECT_EQ(app_.call("request_email_verification", Json{{"email", "a@b"}}).error().text(),
              "cloud_invalid_response: 授权服务器返回格式无效")
        << body;
  }
}

TEST_F(AccountTest, RefusedArgumentsSendNothing) {
  // 250 letters and the five characters of @b.cc make 255, which is too long for an address.
  const std::string at255 = std::string(250, 'a') + "@b.cc";
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"request_email_verification", Json{{"email", at255}}, "invalid_email: 请输入有效的邮箱地址"},
      {"request_email_verification", Json{{"email", "@ab"}}, "invalid_email: 请输入有效的邮箱地址"},
      {"request_email_verification", Json{{"email", "ab@"}}, "invalid_email: 请输入有效的邮箱地址"},
      {"request_email_verification", Json{{"email", "abc"}}, "invalid_email: 请输入有效的邮箱地址"},
      {"request_email_verification", Json{{"email", "a\tb@c"}}, "invalid_email: 请输入有效的邮箱地址"},
      {"verify_email_registration",
       Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "123456"}, {"displayName", "X"}},
       "invalid_display_name: 用户名需要填写 2 到 32 个字符"},
      {"verify_email_registration",
       Json{
           {"email", "a@b"}, {"challengeId", "c"}, {"code", "123456"}, {"displayName", std::string(33, 'n')}},
       "invalid_display_name: 用户名需要填写 2 到 32 个字符"},
      {"verify_email_registration",
       Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "123456"}, {"displayName", "a\x7f"}},
       "invalid_display_name: 用户名需要填写 2 到 32 个字符"},
      {"verify_email_registration", Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "12345a"}},
       "invalid_email_code: 请输入 6 位数字验证码"},
      {"verify_email_registration", Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "１２３４５６"}},
       "invalid_email_code: 请输入 6 位数字验证码"},
      {"redeem_credit_code", Json{{"code", " 123456789 "}}, "invalid_code: 兑换码格式不正确"},
      {"redeem_credit_code", Json{{"code", std::string(65, 'C')}}, "invalid_code: 兑换码格式不正确"},
  };
  // Nobody is signed in here, yet the voucher cases report invalid_code. The format of a code is
  // therefore checked before the account is looked up. " 123456789 " loses its spaces first and is
  // then nine characters, one short of the minimum.
  for (const auto& c : cases) EXPECT_EQ(app_.call(c.command, c.args).error().text(), c.error) << dump_json(c.args);
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(AccountTest, VerifyBodyAndStoredSignIn) {
  cloud_.script("POST /v1/auth/email/verify",
                FakeAnswer{200, fmt::format(R"({{"accessToken":"tok-A","account":{}}})",
                                            account_json("a@b.co", "安妮"))});
  // The fields are trimmed before they are sent. A display name of blanks counts as none given: it
  // raises no error and is left out of the body checked below.
  auto r = app_.call(
      "verify_email_registration",
      Json{{"email", " A@B.co "}, {"challengeId", " c1 "}, {"code", " 123456 "}, {"displayName", "   "}});
  ASSERT_TRUE(r) << r.error().text();
  // The reply is flat: email and displayName move up from the cloud's user object to stand beside
  // the wallet.
  EXPECT_EQ(dump_json(*r), fmt::format(R"({{"email":"a@b.co","displayName":"安妮","wallet":{}}})", kWallet));
  EXPECT_EQ(cloud_.requests()[0].body,
            R"({"email":"a@b.co","challengeId":"c1","code":"123456","appVersion":"7.0.0"})");
  EXPECT_FALSE(cloud_.requests()[0].header("authorization"));
  EXPECT_EQ(store().require_account_token().value_or(""), "tok-A");
  // The page gets the account but must never see the token.
  EXPECT_EQ(dump_json(*r).find("tok-A"), std::string::npos);

  // Two characters of Chinese are a name of two; 32 pass.
  (void)app_.call("verify_email_registration",
            Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "000000"}, {"displayName", "安妮"}});
  EXPECT_NE(cloud_.requests().back().body.find(R"("displayName":"安妮")"), std::string::npos);
  // 32 is the longest name allowed; RefusedArgumentsSendNothing covers 33. No new script is
  // needed, because the fake cloud repeats its last answer for a route.
  ASSERT_TRUE(app_.call("verify_email_registration", Json{{"email", "a@b"},
                                                          {"challengeId", "c"},
                                                          {"code", "000000"},
                                                          {"displayName", std::string(32, 'n')}}));
}

TEST_F(AccountTest, MalformedVerifyAnswersLeaveTheStoreAlone) {
  sign_in("tok-old");
  // The wallet here is complete, but availableCredits is a number where a string is required.
  const std::string number_wallet =
      R"({"accessToken":"tok-new","account":{"user":{},"wallet":{"availableCredits":1,"reservedCredits":"0","lifetimeGranted":"0","lifetimeConsumed":"0"}}})";
  // In turn: no token, a wallet with a numeric amount, no account, and a body that is not JSON.
  for (const std::string& body :
       {std::string(R"({"account":)") + account_json("a@b", "n") + "}", number_wallet,
        std::string(R"({"accessToken":"tok-new"})"), std::string("nope")}) {
    cloud_.script("POST /v1/auth/email/verify", FakeAnswer{200, body});
    EXPECT_EQ(app_.call("verify_email_registration",
                        Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "111111"}})
                  .error().text(),
              "cloud_invalid_response: 授权服务器返回格式无效")
        << body;
    // The answer must be read in full before anything is saved, or a half-good answer would
    // replace a working sign-in.
    EXPECT_EQ(store().require_account_token().value_or(""), "tok-old");
  }
  // Refusals of the server pass through with their fixed texts.
  cloud_.script("POST /v1/auth/email/verify",
                FakeAnswer{400, R"({"error":"invalid_email_code","message":"bad"})"});
  // The server's code is kept, but its message "bad" gives way to the app's own text for this
  // code.
  EXPECT_EQ(
      app_.call("verify_email_registration", Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "111111"}})
          .error().text(),
      "invalid_email_code: 验证码错误或已经过期");
  // An account without a wallet is an error, but the sign-in stays.
  cloud_.script(
      "POST /v1/auth/email/verify",
      FakeAnswer{200, R"({"accessToken":"tok-nowallet","account":{"user":{"email":null},"wallet":null}})"});
  EXPECT_EQ(
      app_.call("verify_email_registration", Json{{"email", "a@b"}, {"challengeId", "c"}, {"code", "111111"}})
          .error().text(),
      "cloud_invalid_response: 当前账号没有钱包");
  // Unlike the malformed answers above, this one is well formed, so its token replaces tok-old
  // before the missing wallet is reported.
  EXPECT_EQ(store().require_account_token().value_or(""), "tok-nowallet");
}

TEST_F(AccountTest, SignedOutRoutesSendNothing) {
  for (const char* command : {"get_cloud_account", "get_cloud_credit_usage"})
    EXPECT_EQ(app_.call(command).error().text(), kAccountRequiredText) << command;
  EXPECT_EQ(app_.call("redeem_credit_code", Json{{"code", "ABCDEFGHIJ"}}).error().text(), kAccountRequiredText);
  EXPECT_EQ(cloud_.request_count(), 0u);
  // Signing out while signed out succeeds and returns null, so it can be repeated freely.
  EXPECT_EQ(*app_.call("sign_out_cloud_account"), Json(nullptr));

  sign_in();
  EXPECT_EQ(*app_.call("sign_out_cloud_account"), Json(nullptr));
  EXPECT_EQ(app_.call("get_cloud_account").error().text(), kAccountRequiredText);
  // The one request is the verify call made by sign_in(). Signing out is purely local, and the
  // account call after it stops before the network.
  EXPECT_EQ(cloud_.request_count(), 1u);
}

TEST_F(AccountTest, AccountRefreshUpdatesTheStoredUserOfThatTokenOnly) {
  sign_in("tok-A", "Ann");
  cloud_.script("GET /v1/account", FakeAnswer{200, account_json("a@b.co", "Annie")});
  auto r = app_.call("get_cloud_account");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["displayName"], "Annie");
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok-A");
  // Reading the account also saves the new name beside the token, and the redeem reply below
  // relies on that.
  EXPECT_EQ(store().stored_account_user()->display_name.value_or(""), "Annie");

  // The redeem reply names the refreshed user.
  cloud_.script("POST /v1/wallet/redeem",
                FakeAnswer{200, fmt::format(R"({{"redeemedCredits":"50.5","wallet":{}}})", kWallet)});
  // A voucher code is trimmed, but its letter case is kept, as the body checked below shows.
  auto redeemed = app_.call("redeem_credit_code", Json{{"code", "  abcdefghij  "}});
  ASSERT_TRUE(redeemed) << redeemed.error().text();
  // The cloud answers a redeem with a wallet only. The reply's email and name come from the stored
  // user, which is why it says Annie and not Ann.
  EXPECT_EQ(
      dump_json(*redeemed),
      fmt::format(
          R"({{"redeemedCredits":"50.5","account":{{"email":"a@b.co","displayName":"Annie","wallet":{}}}}})",
          kWallet));
  EXPECT_EQ(cloud_.requests().back().body, R"({"code":"abcdefghij"})");

  // A refresh that began under tok-A must not write A's user onto tok-B.
  CloudTokenStore s = store();
  ASSERT_TRUE(s.store_sign_in("tok-B", CloudUser{std::string("b@b.co"), std::string("Bob")}));
  // The update names the token it was started with. That is no longer the stored one, so nothing
  // is written, and this still counts as success.
  ASSERT_TRUE(s.update_account_user("tok-A", CloudUser{std::string("a@b.co"), std::string("Ann")}));
  EXPECT_EQ(s.stored_account_user()->display_name.value_or(""), "Bob");
  EXPECT_EQ(s.require_account_token().value_or(""), "tok-B");
}

TEST_F(AccountTest, VoucherLengthsAndMalformedRedeem) {
  sign_in();
  cloud_.script("POST /v1/wallet/redeem",
                FakeAnswer{200, fmt::format(R"({{"redeemedCredits":"1","wallet":{}}})", kWallet)});
  // The length is counted in bytes, from 10 to 64, unlike that of a display name. 兑换码四 has four
  // characters but 12 bytes and passes; 兑换码 has nine bytes and is refused below.
  for (const std::string& code : {std::string(10, 'A'), std::string(64, 'B'), std::string("兑换码四")})
    EXPECT_TRUE(app_.call("redeem_credit_code", Json{{"code", code}})) << code;
  for (const std::string& code : {std::string(9, 'A'), std::string(65, 'B'), std::string("兑换码")})
    EXPECT_EQ(app_.call("redeem_credit_code", Json{{"code", code}}).error().text(), "invalid_code: 兑换码格式不正确")
        << code;
  // One request from sign_in() and three from the accepted codes; the refused ones sent nothing.
  EXPECT_EQ(cloud_.request_count(), 4u);

  // This wallet lacks reservedCredits, and a wallet with a missing amount is refused as a whole.
  cloud_.script(
      "POST /v1/wallet/redeem",
      FakeAnswer{
          200,
          R"({"redeemedCredits":"1","wallet":{"availableCredits":"1","lifetimeGranted":"1","lifetimeConsumed":"0"}})"});
  EXPECT_EQ(app_.call("redeem_credit_code", Json{{"code", "ABCDEFGHIJ"}}).error().text(),
            "cloud_invalid_response: 额度服务器返回格式无效");
  cloud_.script("POST /v1/wallet/redeem",
                FakeAnswer{409, R"({"error":"code_used","message":"兑换码已使用"})"});
  // For this code the server's own message reaches the page, after the code and a colon.
  EXPECT_EQ(app_.call("redeem_credit_code", Json{{"code", "ABCDEFGHIJ"}}).error().text(), "code_used: 兑换码已使用");
}

TEST_F(AccountTest, UsageListWithNulls) {
  sign_in();
  // The fake cloud matches the route with its query, so the answer is found only if the command
  // asks for exactly limit=50. Any other target gets a 404.
  cloud_.script(
      "GET /v1/wallet/usage?limit=50",
      FakeAnswer{
          200,
          R"({"items":[{"id":"u1","type":"debit","amount":"-3.5","balanceAfter":"10","createdAt":"2026-01-02T03:04:05Z","requestId":null,"more":1},)"
          R"({"id":"u2","requestId":"r2","type":"grant","amount":"5","balanceAfter":"15","description":"Chat Token 结算 · m · 12 tokens","createdAt":"x"}]})"});
  auto r = app_.call("get_cloud_credit_usage");
  ASSERT_TRUE(r) << r.error().text();
  // Each entry comes back with the same keys in a fixed order. A requestId that was null, and a
  // description or nextCursor that was absent, all become null, and the unknown key is dropped.
  // createdAt passes through as text, so even "x" is accepted.
  EXPECT_EQ(
      dump_json(*r),
      R"({"items":[{"id":"u1","requestId":null,"type":"debit","amount":"-3.5","balanceAfter":"10","description":null,"createdAt":"2026-01-02T03:04:05Z"},)"
      R"({"id":"u2","requestId":"r2","type":"grant","amount":"5","balanceAfter":"15","description":"Chat Token 结算 · m · 12 tokens","createdAt":"x"}],"nextCursor":null})");
  EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok-A");

  cloud_.script("GET /v1/wallet/usage?limit=50", FakeAnswer{200, R"({"items":[],"nextCursor":"n2"})"});
  EXPECT_EQ(dump_json(*app_.call("get_cloud_credit_usage")), R"({"items":[],"nextCursor":"n2"})");
  // One numeric amount spoils the whole list; the entry is not skipped.
  cloud_.script(
      "GET /v1/wallet/usage?limit=50",
      FakeAnswer{200,
                 R"({"items":[{"id":"u1","type":"d","amount":-3,"balanceAfter":"1","createdAt":"x"}]})"});
  EXPECT_EQ(app_.call("get_cloud_credit_usage").error().text(), "cloud_invalid_response: 额度服务器返回格式无效");
}

TEST(WalletTaskError, ReadsCodeAndMessage) {
  // The unknown key x is ignored, but code and message must both be there as strings.
  auto ok = deserialize_wallet_task_error(Json{{"code", "quota"}, {"message", "没有额度"}, {"x", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, "quota");
  EXPECT_EQ(ok->message, "没有额度");
  EXPECT_FALSE(deserialize_wallet_task_error(Json{{"code", "quota"}}));
  EXPECT_FALSE(deserialize_wallet_task_error(Json{{"code", 1}, {"message", "m"}}));
  EXPECT_FALSE(deserialize_wallet_task_error(Json::array()));
}

TEST(TokenStore, NoCredentialStoreIsAnIoError) {
  // A null credential store is allowed at construction; the error comes only when a token is read
  // or saved.
  CloudTokenStore store(nullptr);
  EXPECT_TRUE(store.require_account_token().error().text().starts_with("io_error: "));
  EXPECT_TRUE(store.store_sign_in("t", {}).error().text().starts_with("io_error: "));
}

TEST(TokenStore, NoSecretServiceIsAClearErrorAndNothingIsWritten) {
  testing::TempDir data;
  // Points the session bus at a socket that does not exist, before the store is made, so the test
  // cannot reach the keyring of the user who runs it.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data.path() / "no-bus").string());
  auto secret_store = platform::make_secret_service_store();
  CloudTokenStore real(secret_store.get());
  auto r = real.store_sign_in("never-in-clear", CloudUser{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("io_error: ")) << r.error().text();
  // The error text may reach logs or the page, so it must not repeat the token.
  EXPECT_EQ(r.error().text().find("never-in-clear"), std::string::npos);
  EXPECT_TRUE(real.require_account_token().error().text().starts_with("io_error: "));
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace quillory::cloud
