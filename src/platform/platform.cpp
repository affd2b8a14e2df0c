#include "platform/platform.hpp"

namespace orbitane::platform {

std::shared_ptr<Platform> linux_platform() {
  auto p = std::make_shared<Platform>();
  p->window_attributes = std::make_shared<LinuxWindowAttributes>();
  p->registry = std::make_shared<LinuxRegistry>();
  p->association_notifier = std::make_shared<LinuxAssociationNotifier>();
  p->desktop_entries = std::make_shared<LinuxDesktopEntries>();
  p->deep_links = std::make_shared<LinuxDeepLinks>();
  p->program = std::make_shared<LinuxProgramInfo>();
  return p;
}

std::shared_ptr<Platform> sim_platform() {
  auto p = std::make_shared<Platform>();
  p->window_attributes = std::make_shared<SimWindowAttributes>();
  p->registry = std::make_shared<SimRegistry>();
  p->association_notifier = std::make_shared<SimAssociationNotifier>();
  p->desktop_entries = std::make_shared<SimDesktopEntries>();
  p->deep_links = std::make_shared<SimDeepLinks>();
  p->program = std::make_shared<SimProgramInfo>();
  return p;
}

}  // namespace orbitane::platform
