#include "cloud/token_store.h"

#include <mutex>

#include "platform/credential_store.h"
#include "support/json.h"

namespace quillory::cloud {
namespace {

std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

std::string io_error(const std::string& detail) {
  return "io_error: " + detail;
}

Json encode(const StoredAccount& account) {
  Json out = Json::object();
  out["accessToken"] = account.access_token;
  if (account.user.email) out["email"] = *account.user.email;
  if (account.user.display_name) out["displayName"] = *account.user.display_name;
  return out;
}

}  // namespace

Result<std::optional<StoredAccount>> CloudTokenStore::read() const {
  if (!credentials_) return fail(io_error("没有可用的凭据存储"));
  auto secret = credentials_->get(kTokenService, kTokenAccount);
  if (!secret) return fail(io_error(secret.error()));
  if (!*secret) return std::optional<StoredAccount>{};
  // An item we cannot read counts as damaged storage, not as signed out: the user sees why.
  auto parsed = parse_json(**secret);
  if (!parsed || !parsed->is_object()) return fail(io_error("账户授权记录已损坏"));
  auto token = json::get_string(*parsed, "accessToken");
  if (!token || token->empty()) return fail(io_error("账户授权记录已损坏"));
  StoredAccount account;
  account.access_token = std::move(*token);
  account.user.email = json::get_string(*parsed, "email");
  account.user.display_name = json::get_string(*parsed, "displayName");
  return std::optional<StoredAccount>(std::move(account));
}

Result<StoredAccount> CloudTokenStore::require_account() const {
  QY_TRY(stored, read());
  if (!stored) return fail(kAccountRequiredText);
  return std::move(*stored);
}

Result<std::string> CloudTokenStore::require_account_token() const {
  QY_TRY(account, require_account());
  return std::move(account.access_token);
}

Result<CloudUser> CloudTokenStore::stored_account_user() const {
  QY_TRY(account, require_account());
  return std::move(account.user);
}

Status CloudTokenStore::store_sign_in(const std::string& token, const CloudUser& user) {
  if (!credentials_) return fail(io_error("没有可用的凭据存储"));
  std::lock_guard lock(write_lock());
  auto status = credentials_->set(kTokenService, kTokenAccount, dump_json(encode({token, user})));
  if (!status) return fail(io_error(status.error()));
  return {};
}

Status CloudTokenStore::update_account_user(const std::string& token_used, const CloudUser& user) {
  std::lock_guard lock(write_lock());
  QY_TRY(stored, read());
  if (!stored || stored->access_token != token_used) return {};
  auto status = credentials_->set(kTokenService, kTokenAccount, dump_json(encode({token_used, user})));
  if (!status) return fail(io_error(status.error()));
  return {};
}

Status CloudTokenStore::clear_sign_in() {
  if (!credentials_) return fail(io_error("没有可用的凭据存储"));
  std::lock_guard lock(write_lock());
  auto status = credentials_->remove(kTokenService, kTokenAccount);
  if (!status) return fail(io_error(status.error()));
  return {};
}

}  // namespace quillory::cloud
