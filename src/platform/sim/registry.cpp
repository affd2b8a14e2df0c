/*
 * Keeps a registry in two maps: keys by folded path, and open handles that each name a key by its
 * path and access. Opening or creating a key hands out a new handle, and a write goes from the
 * handle to the path and from there to the key. Calls to the recorder are made without holding
 * mu_.
 */
#include "platform/sim/registry.hpp"

namespace orbitane::platform {

// These two keys exist from the start, so either can be opened before anything was created.
SimRegistry::SimRegistry() {
  keys_[registry_fold("Software")] = {"Software", std::nullopt};
  keys_[registry_fold("Software\\Classes")] = {"Software\\Classes", std::nullopt};
}

Result<Registry::Handle> SimRegistry::open_user_key(std::string_view path, RegistryAccess access) {
  std::string full = registry_join(path, {});
  if (auto st = record("open " + full, "open", full); !st) return fail_text(st.error());
  std::lock_guard lk(mu_);
  auto it = keys_.find(registry_fold(full));
  if (it == keys_.end()) return fail("registry key {} does not exist", full);
  Handle h = next_++;
  // The handle takes the stored path and not the caller's spelling, so later records show the key
  // as it was created.
  open_[h] = {it->second.path, access};
  return h;
}

Result<Registry::Handle> SimRegistry::create_key(Handle parent, std::string_view sub_path) {
  std::string full;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(parent);
    if (it == open_.end()) return fail_text("registry key is not open");
    if (it->second.access != RegistryAccess::write) return fail_text("registry key is not open for writing");
    full = registry_join(it->second.path, sub_path);
  }
  // Comes before any key is added, so a set failure leaves the registry unchanged.
  if (auto st = record("create " + full, "create", full); !st) return fail_text(st.error());
  std::lock_guard lk(mu_);
  // Every key on the way exists too.
  std::string so_far;
  // For Software\App the first turn stops at index 8 and finds Software, the second adds
  // Software\App. try_emplace leaves a key that exists with its own spelling and value.
  for (std::size_t i = 0; i < full.size();) {
    std::size_t j = full.find('\\', i);
    if (j == std::string::npos) j = full.size();
    so_far = registry_join(so_far, std::string_view(full).substr(i, j - i));
    keys_.try_emplace(registry_fold(so_far), Key{so_far, std::nullopt});
    i = j + 1;
  }
  Handle h = next_++;
  open_[h] = {keys_.at(registry_fold(full)).path, RegistryAccess::write};
  return h;
}

Status SimRegistry::set_default_value(Handle key, std::string_view value) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return fail_text("registry key is not open");
    if (it->second.access != RegistryAccess::write) return fail_text("registry key is not open for writing");
    path = it->second.path;
  }
  if (auto st = record("set " + path + " = " + std::string(value), "set", path); !st) return st;
  std::lock_guard lk(mu_);
  // mu_ was released for the recorder, but keys are never erased, so the path still leads to the
  // same key.
  keys_[registry_fold(path)].value = std::string(value);
  return {};
}

void SimRegistry::close_key(Handle key) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    // A handle that is unknown or already closed is ignored and not recorded.
    if (it == open_.end()) return;
    path = it->second.path;
    open_.erase(it);
  }
  (void)record("close " + path, "close", path);
}

Result<std::optional<std::string>> SimRegistry::default_value(std::string_view path) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(registry_fold(path));
  // A missing key and a key without a value give the same empty answer.
  if (it == keys_.end()) return std::optional<std::string>{};
  return it->second.value;
}

std::size_t SimRegistry::open_count() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

std::shared_ptr<Registry> make_sim_registry() { return std::make_shared<SimRegistry>(); }

}  // namespace orbitane::platform
