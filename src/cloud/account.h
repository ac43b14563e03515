#pragma once
// E-mail sign-in, the account with its credit wallet, voucher redemption and the usage list.
// Credit amounts stay JSON texts from end to end: nothing here computes with them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/token_store.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::cloud {

struct CloudWalletSummary {
  std::string available_credits;
  std::string reserved_credits;
  std::string lifetime_granted;
  std::string lifetime_consumed;
};

struct CloudAccountResponse {
  CloudUser user;
  std::optional<CloudWalletSummary> wallet;
};

struct WalletTaskError {
  std::string code;
  std::string message;
};

// "invalid_email: 请输入有效的邮箱地址" or the normalised address.
Result<std::string> validate_cloud_email(std::string_view text);
// Trimmed name, none for an empty one; "invalid_display_name: ..." when out of rule.
Result<std::optional<std::string>> validate_display_name(const std::optional<std::string>& name);
// Six ASCII digits after trimming; "invalid_email_code: 请输入 6 位数字验证码" otherwise.
Result<std::string> validate_email_code(std::string_view code);
// 10 to 64 bytes after trimming; "invalid_code: 兑换码格式不正确" otherwise.
Result<std::string> validate_voucher_code(std::string_view code);

// Record readers: a failure means the answer has the wrong shape (the caller picks the text).
Result<CloudWalletSummary> read_wallet(const Json& value);
Result<CloudAccountResponse> read_account(const Json& value);
Result<Json> read_usage_entry(const Json& value);  // written back in the reply's key order
Result<Json> read_usage_result(const Json& value);
Result<WalletTaskError> deserialize_wallet_task_error(const Json& value);

Result<CloudWalletSummary> require_account_wallet(const CloudAccountResponse& account);
Json serialize_cloud_account(const CloudUser& user, const CloudWalletSummary& wallet);

// The commands of the account and credits panel.
CommandReply request_email_verification(AppContext& app, const std::string& email);
CommandReply verify_email_registration(AppContext& app, const std::string& email,
                                       const std::string& challenge_id, const std::string& code,
                                       const std::optional<std::string>& display_name);
CommandReply sign_out_cloud_account(AppContext& app);
CommandReply get_cloud_account(AppContext& app);
CommandReply redeem_credit_code(AppContext& app, const std::string& code);
CommandReply get_cloud_credit_usage(AppContext& app);

}  // namespace quillory::cloud
