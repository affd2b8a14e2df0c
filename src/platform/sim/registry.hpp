#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "platform/registry.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

// In memory. Records "open <path>", "create <path>", "set <path> = <value>", "close <path>" with
// full key paths; failures by operation "open", "create", "set", targeted by full key path.
class SimRegistry final : public Registry, public SimRecorder {
 public:
  SimRegistry();
  Result<Handle> open_user_key(std::string_view path, RegistryAccess access) override;
  Result<Handle> create_key(Handle parent, std::string_view sub_path) override;
  Status set_default_value(Handle key, std::string_view value) override;
  void close_key(Handle key) override;
  Result<std::optional<std::string>> default_value(std::string_view path) override;
  // Keys currently open.
  std::size_t open_count() const;

 private:
  struct Key {
    std::string path;  // as created
    std::optional<std::string> value;
  };
  mutable std::mutex mu_;
  std::map<std::string, Key> keys_;  // by folded path
  Handle next_ = 1;
  struct Open {
    std::string path;  // as created
    RegistryAccess access;
  };
  std::map<Handle, Open> open_;
};

std::shared_ptr<Registry> make_sim_registry();

}  // namespace orbitane::platform
