/*
 * Checks what the user typed, sends the account and credit requests through the cloud client and
 * turns the answers into replies for the interface. A command validates its arguments first, then
 * gets the stored token where the route needs one, sends, parses the body and reads it with the
 * record readers. The readers report which member is wrong, but the commands replace that with the
 * general text for a malformed answer. The sign-in kept by the token store is the state the
 * commands share: verification writes it, signing out clears it and the others that need an
 * account read it.
 */
#include "cloud/account.h"

#include <fmt/format.h>

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "support/text.h"

namespace quillory::cloud {
namespace {

// Finds U+0000 to U+001F and U+007F to U+009F. The text is decoded first because bytes 0x80 to
// 0x9F also occur inside ordinary characters: 用 is E7 94 A8, and a test by bytes would refuse it.
// A byte that doesn't decode is skipped and doesn't count as a control character.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

// Missing, null and wrongly typed members all fail. A credit amount sent as the number 12 instead
// of the text "12" is refused too, so no amount passes through a numeric type.
Result<std::string> text_member(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v || !v->is_string()) return fail(fmt::format("`{}` must be a text", key));
  return v->get<std::string>();
}

// Absent and null are none; any other type is a fault.
Result<std::optional<std::string>> optional_text_member(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(fmt::format("`{}` must be a text or null", key));
  return std::optional<std::string>(v->get<std::string>());
}

// None is written as null instead of being left out, so the key is present in every reply.
Json optional_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

CloudTokenStore store_of(AppContext& app) {
  return CloudTokenStore(app.credentials);
}

}  // namespace

Result<std::string> validate_cloud_email(std::string_view text) {
  std::string email = to_lower_ascii(trim_unicode(text));
  // The test for empty has to come before front() and back(), which need at least one character.
  // The limit of 254 counts bytes after trimming. This is only a rough check: "a@b" passes, "@b"
  // and "a@" don't.
  if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos || email.front() == '@' ||
      email.back() == '@' || has_control_character(email))
    return fail(cloud_error("invalid_email", "请输入有效的邮箱地址"));
  return email;
}

Result<std::optional<std::string>> validate_display_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  std::string trimmed(trim_unicode(*name));
  // A name of nothing but blanks counts as not given, not as an error.
  if (trimmed.empty()) return std::optional<std::string>{};
  // The limits apply to utf8_length, not to the byte count: a name of two Chinese characters takes
  // 6 bytes but is long enough.
  const size_t length = utf8_length(trimmed);
  if (length < 2 || length > 32 || has_control_character(trimmed))
    return fail(cloud_error("invalid_display_name", "用户名需要填写 2 到 32 个字符"));
  return std::optional<std::string>(std::move(trimmed));
}

Result<std::string> validate_email_code(std::string_view code) {
  std::string trimmed(trim_unicode(code));
  bool ok = trimmed.size() == 6;
  // The length alone wouldn't do, since two Chinese characters are also 6 bytes. The code stays a
  // text, so "012345" keeps its leading zero.
  for (char c : trimmed) ok = ok && c >= '0' && c <= '9';
  if (!ok) return fail(cloud_error("invalid_email_code", "请输入 6 位数字验证码"));
  return trimmed;
}

Result<std::string> validate_voucher_code(std::string_view code) {
  std::string trimmed(trim_unicode(code));
  // Only the length is checked here, in bytes; whether the code exists is for the server to
  // answer.
  if (trimmed.size() < 10 || trimmed.size() > 64) return fail(cloud_error("invalid_code", "兑换码格式不正确"));
  return trimmed;
}

Result<CloudWalletSummary> read_wallet(const Json& value) {
  if (!value.is_object()) return fail("wallet must be an object");
  CloudWalletSummary w;
  QY_TRY(available, text_member(value, "availableCredits"));
  QY_TRY(reserved, text_member(value, "reservedCredits"));
  QY_TRY(granted, text_member(value, "lifetimeGranted"));
  QY_TRY(consumed, text_member(value, "lifetimeConsumed"));
  // Filled by position, and all four fields are strings, so a swapped order would compile and show
  // the wrong amounts. Keep it in step with the struct.
  return CloudWalletSummary{available, reserved, granted, consumed};
}

Result<CloudAccountResponse> read_account(const Json& value) {
  if (!value.is_object()) return fail("account must be an object");
  const Json* user = json::find(value, "user");
  if (!user || !user->is_object()) return fail("account needs `user`");
  CloudAccountResponse out;
  QY_TRY(email, optional_text_member(*user, "email"));
  QY_TRY(name, optional_text_member(*user, "displayName"));
  out.user = CloudUser{std::move(email), std::move(name)};
  // An absent or null wallet is allowed here and left to require_account_wallet. One that is
  // present but malformed fails the whole account instead of passing as none.
  if (const Json* wallet = json::find(value, "wallet"); wallet && !wallet->is_null()) {
    QY_TRY(w, read_wallet(*wallet));
    out.wallet = std::move(w);
  }
  return out;
}

// Copies only the members named here, so anything else the server adds to an entry doesn't reach
// the reply.
Result<Json> read_usage_entry(const Json& value) {
  if (!value.is_object()) return fail("entry must be an object");
  QY_TRY(id, text_member(value, "id"));
  QY_TRY(request_id, optional_text_member(value, "requestId"));
  QY_TRY(type, text_member(value, "type"));
  QY_TRY(amount, text_member(value, "amount"));
  QY_TRY(balance_after, text_member(value, "balanceAfter"));
  QY_TRY(description, optional_text_member(value, "description"));
  QY_TRY(created_at, text_member(value, "createdAt"));
  Json out = Json::object();
  out["id"] = id;
  out["requestId"] = optional_json(request_id);
  out["type"] = type;
  out["amount"] = amount;
  out["balanceAfter"] = balance_after;
  out["description"] = optional_json(description);
  out["createdAt"] = created_at;
  return out;
}

Result<Json> read_usage_result(const Json& value) {
  if (!value.is_object()) return fail("usage must be an object");
  const Json* items = json::find(value, "items");
  if (!items || !items->is_array()) return fail("usage needs `items`");
  Json list = Json::array();
  for (const Json& item : *items) {
    // One malformed entry fails the whole list; a shortened list would look complete.
    QY_TRY(entry, read_usage_entry(item));
    list.push_back(std::move(entry));
  }
  QY_TRY(cursor, optional_text_member(value, "nextCursor"));
  Json out = Json::object();
  out["items"] = std::move(list);
  out["nextCursor"] = optional_json(cursor);
  return out;
}

Result<WalletTaskError> deserialize_wallet_task_error(const Json& value) {
  if (!value.is_object()) return fail("task error must be an object");
  QY_TRY(code, text_member(value, "code"));
  QY_TRY(message, text_member(value, "message"));
  return WalletTaskError{std::move(code), std::move(message)};
}

// Separate from read_account so that a command can store the user first and only then insist on a
// wallet.
Result<CloudWalletSummary> require_account_wallet(const CloudAccountResponse& account) {
  if (!account.wallet) return fail(cloud_error("cloud_invalid_response", "当前账号没有钱包"));
  return *account.wallet;
}

// The user and the wallet come in separately because they may have different sources:
// redeem_credit_code pairs the stored user with the wallet from the new answer.
Json serialize_cloud_account(const CloudUser& user, const CloudWalletSummary& wallet) {
  Json w = Json::object();
  w["availableCredits"] = wallet.available_credits;
  w["reservedCredits"] = wallet.reserved_credits;
  w["lifetimeGranted"] = wallet.lifetime_granted;
  w["lifetimeConsumed"] = wallet.lifetime_consumed;
  Json out = Json::object();
  out["email"] = optional_json(user.email);
  out["displayName"] = optional_json(user.display_name);
  out["wallet"] = std::move(w);
  return out;
}

CommandReply request_email_verification(AppContext& app, const std::string& email_arg) {
  QY_TRY(email, validate_cloud_email(email_arg));
  CloudRoute route{"POST", "/v1/auth/email/send-code", 20, kSignInTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, std::nullopt,
                                    Json{{"email", email}}));
  QY_TRY(body, parse_cloud_body(answer.body, kSignInTexts));
  if (!body.is_object()) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
  Json out = Json::object();
  const Json* challenge = json::find(body, "challengeId");
  if (!challenge || !challenge->is_string()) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
  out["challengeId"] = *challenge;
  for (const char* key : {"expiresIn", "resendAfter"}) {
    const Json* v = json::find(body, key);
    // Negative numbers, fractions and numbers sent as text are refused; 60 passes, -1, 1.5 and
    // "60" don't.
    if (!v || !v->is_number_unsigned()) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
    out[key] = *v;
  }
  return out;
}

CommandReply verify_email_registration(AppContext& app, const std::string& email_arg,
                                       const std::string& challenge_id, const std::string& code_arg,
                                       const std::optional<std::string>& name_arg) {
  QY_TRY(email, validate_cloud_email(email_arg));
  QY_TRY(name, validate_display_name(name_arg));
  // All three inputs are checked before anything is sent, so a typing error costs no request and
  // the first fault found is the one reported.
  QY_TRY(code, validate_email_code(code_arg));
  Json request = Json::object();
  request["email"] = email;
  request["challengeId"] = std::string(trim_unicode(challenge_id));
  request["code"] = code;
  // Left out when no name was given. The server decides whether it needs one, and its
  // display_name_required code has a text of its own in cloud_error_message.
  if (name) request["displayName"] = *name;
  request["appVersion"] = kClientVersion;

  CloudRoute route{"POST", "/v1/auth/email/verify", 20, kSignInTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, std::nullopt, request));
  QY_TRY(body, parse_cloud_body(answer.body, kSignInTexts));
  if (!body.is_object()) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
  const Json* token = json::find(body, "accessToken");
  const Json* account_json = json::find(body, "account");
  if (!token || !token->is_string() || !account_json) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
  auto account = read_account(*account_json);
  if (!account) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));

  CloudTokenStore store = store_of(app);
  // The sign-in is stored before the wallet is required. For an account without a wallet the
  // command returns an error, yet the token is already kept and a later get_cloud_account can use
  // it.
  QY_CHECK(store.store_sign_in(token->get<std::string>(), account->user));
  QY_TRY(wallet, require_account_wallet(*account));
  return serialize_cloud_account(account->user, wallet);
}

// Only clears what is stored locally; no request goes to the server.
CommandReply sign_out_cloud_account(AppContext& app) {
  CloudTokenStore store = store_of(app);
  QY_CHECK(store.clear_sign_in());
  return Json(nullptr);
}

CommandReply get_cloud_account(AppContext& app) {
  CloudTokenStore store = store_of(app);
  QY_TRY(token, store.require_account_token());
  // This path comes from the configuration, unlike the other routes, which are fixed here.
  CloudRoute route{"GET", app.config<CloudConfig>().account_path, 20, kSignInTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, std::nullopt));
  QY_TRY(body, parse_cloud_body(answer.body, kSignInTexts));
  auto account = read_account(body);
  if (!account) return fail(Error::wire(kCloudInvalidResponse, kSignInTexts.malformed));
  // Refreshes the stored user, which redeem_credit_code later shows without asking the server
  // again. The token the request was sent with is passed along to tie the user to that sign-in.
  QY_CHECK(store.update_account_user(token, account->user));
  QY_TRY(wallet, require_account_wallet(*account));
  return serialize_cloud_account(account->user, wallet);
}

CommandReply redeem_credit_code(AppContext& app, const std::string& code_arg) {
  QY_TRY(code, validate_voucher_code(code_arg));
  CloudTokenStore store = store_of(app);
  // The whole stored account is needed, not just its token: the answer is only read for the
  // credits and the wallet, so the user in the reply comes from here.
  QY_TRY(stored, store.require_account());
  CloudRoute route{"POST", "/v1/wallet/redeem", 20, kCreditTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, stored.access_token,
                                    Json{{"code", code}}));
  QY_TRY(body, parse_cloud_body(answer.body, kCreditTexts));
  // The server has already answered with a success status at this point. The failures below mean
  // an unreadable answer, not a refused code.
  if (!body.is_object()) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  const Json* redeemed = json::find(body, "redeemedCredits");
  const Json* wallet_json = json::find(body, "wallet");
  if (!redeemed || !redeemed->is_string() || !wallet_json) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  auto wallet = read_wallet(*wallet_json);
  if (!wallet) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  Json out = Json::object();
  out["redeemedCredits"] = *redeemed;
  out["account"] = serialize_cloud_account(stored.user, *wallet);
  return out;
}

CommandReply get_cloud_credit_usage(AppContext& app) {
  CloudTokenStore store = store_of(app);
  QY_TRY(token, store.require_account_token());
  // Asks for a single page of 50. The reply carries `nextCursor`, but this command takes no cursor
  // to continue from.
  CloudRoute route{"GET", "/v1/wallet/usage?limit=50", 30, kCreditTexts};
  QY_TRY(answer, send_cloud_request(app.config<CloudConfig>().api_base_url, route, token, std::nullopt));
  QY_TRY(body, parse_cloud_body(answer.body, kCreditTexts));
  auto usage = read_usage_result(body);
  if (!usage) return fail(Error::wire(kCloudInvalidResponse, kCreditTexts.malformed));
  return std::move(*usage);
}

}  // namespace quillory::cloud
