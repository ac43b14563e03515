#pragma once
// The one signed-in cloud account: its token and the user's e-mail and display name, kept as one
// item of the credential store (the Secret Service), never in a plain file. Writes take one
// process-wide lock.
#include <optional>
#include <string>

#include "support/result.h"

namespace quillory::platform {
class CredentialStore;
}

namespace quillory::cloud {

inline constexpr const char* kTokenService = "app.quillory.desktop.library";
inline constexpr const char* kTokenAccount = "cloud-account";

struct CloudUser {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};

struct StoredAccount {
  std::string access_token;
  CloudUser user;
};

class CloudTokenStore {
 public:
  explicit CloudTokenStore(platform::CredentialStore* credentials) : credentials_(credentials) {}

  // "cloud_account_required: 请先完成邮箱注册或登录" when signed out; "io_error: {}" when the
  // store cannot be read.
  Result<StoredAccount> require_account() const;
  Result<std::string> require_account_token() const;
  Result<CloudUser> stored_account_user() const;

  Status store_sign_in(const std::string& token, const CloudUser& user);
  // Only while the stored token is still `token_used`: a refresh that began before a new
  // sign-in must not write the old account's name onto the new one. Nothing stored: nothing.
  Status update_account_user(const std::string& token_used, const CloudUser& user);
  Status clear_sign_in();

 private:
  Result<std::optional<StoredAccount>> read() const;
  platform::CredentialStore* credentials_;
};

inline constexpr const char* kAccountRequiredText = "cloud_account_required: 请先完成邮箱注册或登录";

}  // namespace quillory::cloud
