#pragma once
// The platform services the application uses, as one shared state. `linux_platform()` gives the
// real ones, `sim_platform()` in-memory ones that record calls and can be told to fail.
#include <memory>

#include "platform/window_attributes.hpp"

namespace orbitane::platform {

struct Platform {
  std::shared_ptr<WindowAttributes> window_attributes;
};

std::shared_ptr<Platform> linux_platform();
std::shared_ptr<Platform> sim_platform();

}  // namespace orbitane::platform
