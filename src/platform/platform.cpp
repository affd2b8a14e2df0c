#include "platform/platform.hpp"

namespace orbitane::platform {

std::shared_ptr<Platform> linux_platform() {
  auto p = std::make_shared<Platform>();
  p->window_attributes = std::make_shared<LinuxWindowAttributes>();
  return p;
}

std::shared_ptr<Platform> sim_platform() {
  auto p = std::make_shared<Platform>();
  p->window_attributes = std::make_shared<SimWindowAttributes>();
  return p;
}

}  // namespace orbitane::platform
