#pragma once
// Shared application states, one value per type, registered once and looked up by type.
#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace orbitane::shell {

class StateRegistry {
 public:
  // Registers `value` for T; false (and nothing changes) when T already has a value.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lk(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered value of T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lk(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace orbitane::shell
