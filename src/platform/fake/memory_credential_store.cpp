/*
 * Keeps secrets in a map keyed by the pair (service, account), so they vanish with the store
 * object. Each method holds the mutex for its whole body, which lets threads share one store.
 */
#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace quillory::platform {
namespace {

class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find({service, account});
    if (it == secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    // The index operator creates or overwrites, so a second set for the same pair replaces the
    // first secret.
    secrets_[{service, account}] = secret;
    return {};
  }
  Status remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing.
    secrets_.erase({service, account});
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() { return std::make_unique<MemoryCredentialStore>(); }

}  // namespace quillory::platform
