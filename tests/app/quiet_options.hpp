#pragma once
// Options for assembling the application in a test: its data folder under `data_home`, no
// announcement line, no signal handling, the gateway on a free port.
#include <cstdlib>
#include <filesystem>

#include "app/run.hpp"

namespace orbitane::app {

inline RunOptions quiet_options(const std::filesystem::path& data_home) {
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  RunOptions o;
  o.headless.announce = false;
  o.headless.handle_signals = false;
  o.headless.keep_emitted = true;
  o.gateway.port = 0;
  return o;
}

}  // namespace orbitane::app
