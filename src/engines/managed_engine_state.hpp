#pragma once
// The local inference server's state: its loaded model, its child process and its port, each
// behind its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "platform/process.hpp"

namespace orbitane::engines {

struct ManagedEngineState {
  static constexpr std::uint16_t kDefaultPort = 8081;

  Guarded<std::optional<std::string>> loaded_model;
  Guarded<std::unique_ptr<platform::ChildProcess>> child;
  Guarded<std::uint16_t> port{kDefaultPort};
};

}  // namespace orbitane::engines
