#pragma once
// The configurations the services hold (a subsystem's addresses and settings), one per type. The
// command table is shared by every application of a process, so a handler finds its service's
// configuration here, through CommandCall::app, and never through the service object.
#include <cstdlib>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "support/log.h"

namespace quillory {

class ServiceConfigs {
 public:
  // Lends `config` (owned by its service, which outlives this) under its type. A type lent twice
  // is a programming error.
  template <class T>
  void lend(T& config) {
    if (!configs_.try_emplace(std::type_index(typeid(T)), &config).second) {
      log_info("shell", "configuration {} lent twice", typeid(T).name());
      std::abort();
    }
  }

  // nullptr when no service of the application holds one.
  template <class T>
  T* find() const {
    auto it = configs_.find(std::type_index(typeid(T)));
    return it == configs_.end() ? nullptr : static_cast<T*>(it->second);
  }

  // A handler whose service is not part of the application is a programming error.
  template <class T>
  T& get() const {
    T* config = find<T>();
    if (!config) {
      log_info("shell", "no service of the application holds configuration {}", typeid(T).name());
      std::abort();
    }
    return *config;
  }

 private:
  // Filled while the application is built, read-only after: no lock.
  std::unordered_map<std::type_index, void*> configs_;
};

}  // namespace quillory
