#pragma once
// One value per type, owned for the life of the process (the application's shared states).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quillory::shell {

class StateRegistry {
 public:
  // Registering a type twice is a programming error.
  template <class T>
  T& manage(std::unique_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) {
      std::fputs("[shell] state type registered twice\n", stderr);
      std::abort();
    }
    T* raw = value.get();
    it->second = std::shared_ptr<void>(value.release(), [](void* p) { delete static_cast<T*>(p); });
    return *raw;
  }

  // nullptr when no value of that type was registered.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quillory::shell
