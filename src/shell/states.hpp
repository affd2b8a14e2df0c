#pragma once
// Shared application states, one value per type, registered once and looked up by type. They
// are let go in the reverse order of their registration: a state made later may hold on to one
// made before it (a watch of the platform's watcher), never the other way round.
#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace orbitane::shell {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() {
    map_.clear();
    while (!order_.empty()) order_.pop_back();
  }

  // Registers `value` for T; false (and nothing changes) when T already has a value.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lk(mu_);
    std::shared_ptr<void> held(std::move(value));
    if (!map_.emplace(std::type_index(typeid(T)), held).second) return false;
    order_.push_back(std::move(held));
    return true;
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
  std::vector<std::shared_ptr<void>> order_;  // in registration order
};

}  // namespace orbitane::shell
