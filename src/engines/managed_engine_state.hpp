#pragma once
// The local inference server's state: the model of its last start, its child process and its
// port, each behind its own lock. `server_process` is the outer lock: the other two are taken alone
// or inside it, never one inside the other.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "platform/process.hpp"

namespace orbitane::engines {

struct ManagedEngineState {
  static constexpr std::uint16_t kDefaultPort = 8081;

  Guarded<std::optional<std::string>> current_model;
  Guarded<std::unique_ptr<platform::ChildProcess>> server_process;
  Guarded<std::uint16_t> server_port{kDefaultPort};
};

}  // namespace orbitane::engines
