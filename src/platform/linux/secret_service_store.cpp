// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet ...) through libsecret. When
// no Secret Service answers, the error goes back to the caller; nothing is kept in the clear.
#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace quillory::platform {
namespace {

// Built once on first use and kept for the life of the process. The zeroed start matters:
// libsecret reads the attributes up to the first one without a name, so the entries after
// "account" must stay empty.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    // With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it would hide
    // the secrets already stored.
    v.name = "app.quillory.desktop.library.Secret";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "account";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// Takes ownership of the error: the message is copied out before the error is freed, so callers
// must not use the pointer afterwards. A null error gives the fallback text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // The attributes are name and value pairs ended by nullptr; the names must be those of the
    // schema, here and in the other calls.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    // A null secret alone cannot tell absence from failure, so the error is looked at first.
    if (error) {
      if (secret) secret_password_free(secret);
      return fail(take_message(error));
    }
    if (!secret) return std::optional<std::string>{};
    // The copy comes before the release, as the buffer belongs to libsecret and must go back
    // through its own free function.
    std::optional<std::string> value(secret);
    secret_password_free(secret);
    return value;
  }

  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    // The label is what keyring tools show, such as "svc / me"; lookups go by the attributes.
    // Storing again under the same attributes replaces the secret.
    const std::string label = service + " / " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service", service.c_str(),
                                             "account", account.c_str(), nullptr);
    if (error) return fail(take_message(error));
    if (!ok) return fail("Secret Service did not store the secret");
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) return fail(take_message(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quillory::platform
