#pragma once
// Secrets (API keys) live here, never in plain files.
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace quillory::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt when no secret is stored under (service, account); an error when the store cannot
  // be reached.
  virtual Result<std::optional<std::string>> get(const std::string& service,
                                                 const std::string& account) = 0;
  virtual Status set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  // Deleting a missing secret succeeds.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service (libsecret).
std::unique_ptr<CredentialStore> make_secret_service_store();
// Process memory only; for tests and tools.
std::unique_ptr<CredentialStore> make_memory_credential_store();

}  // namespace quillory::platform
