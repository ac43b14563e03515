/*
 * Keeps the signed-in account as one JSON text in the credential store. The getters all pass
 * through read(), which answers an empty optional when there is no item and an error when the
 * store or the item is unusable; require_account then turns the empty answer into
 * cloud_account_required. The writes take one mutex and replace or remove the whole item, while
 * plain reads take no lock.
 */
#include "cloud/token_store.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/credential_store.h"
#include "support/json.h"

namespace quillory::cloud {
namespace {

// Shared by every CloudTokenStore in the process, so two instances over the same item still take
// turns.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

// The account panel reads these by their code, as the cloud's own failures.
Error store_error(std::string_view detail) {
  return Error::wire("io_error", fmt::format("io_error: {}", detail));
}
Error store_error(const Error& cause) { return store_error(cause.text()); }

// An absent e-mail or name leaves its key out instead of writing null. read() looks up these same
// three keys, so the names must change together.
Json encode(const StoredAccount& account) {
  Json out = Json::object();
  out["accessToken"] = account.access_token;
  if (account.user.email) out["email"] = *account.user.email;
  if (account.user.display_name) out["displayName"] = *account.user.display_name;
  return out;
}

}  // namespace

Result<std::optional<StoredAccount>> CloudTokenStore::read() const {
  if (!credentials_) return fail(store_error("没有可用的凭据存储"));
  auto secret = credentials_->get(kTokenService, kTokenAccount);
  if (!secret) return fail(store_error(secret.error()));
  if (!*secret) return std::optional<StoredAccount>{};
  // An item we cannot read counts as damaged storage, not as signed out: the user sees why.
  auto parsed = parse_json(**secret);
  if (!parsed || !parsed->is_object()) return fail(store_error("账户授权记录已损坏"));
  auto token = json::get_string(*parsed, "accessToken");
  // An empty token counts as damage too: an account that leaves read() has a token of at least one
  // character.
  if (!token || token->empty()) return fail(store_error("账户授权记录已损坏"));
  StoredAccount account;
  account.access_token = std::move(*token);
  account.user.email = json::get_string(*parsed, "email");
  account.user.display_name = json::get_string(*parsed, "displayName");
  return std::optional<StoredAccount>(std::move(account));
}

Result<StoredAccount> CloudTokenStore::require_account() const {
  QY_TRY(stored, read());
  if (!stored) return fail(Error::wire("cloud_account_required", kAccountRequiredText));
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
  if (!credentials_) return fail(store_error("没有可用的凭据存储"));
  std::lock_guard lock(write_lock());
  auto status = credentials_->set(kTokenService, kTokenAccount, dump_json(encode({token, user})));
  if (!status) return fail(store_error(status.error()));
  return {};
}

Status CloudTokenStore::update_account_user(const std::string& token_used, const CloudUser& user) {
  std::lock_guard lock(write_lock());
  // The lock spans read, comparison and write, so no sign-in or sign-out made through this class
  // can land in between. read() must stay lock-free, since this mutex is not recursive; it also
  // reports a null credentials_ here.
  QY_TRY(stored, read());
  if (!stored || stored->access_token != token_used) return {};
  auto status = credentials_->set(kTokenService, kTokenAccount, dump_json(encode({token_used, user})));
  if (!status) return fail(store_error(status.error()));
  return {};
}

Status CloudTokenStore::clear_sign_in() {
  if (!credentials_) return fail(store_error("没有可用的凭据存储"));
  std::lock_guard lock(write_lock());
  auto status = credentials_->remove(kTokenService, kTokenAccount);
  if (!status) return fail(store_error(status.error()));
  return {};
}

}  // namespace quillory::cloud
