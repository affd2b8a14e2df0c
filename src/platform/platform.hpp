#pragma once
// The platform services the application uses, as one shared state. `linux_platform()` gives the
// real ones, `sim_platform()` in-memory ones that record calls and can be told to fail.
#include <memory>

#include "platform/association_notifier.hpp"
#include "platform/deep_links.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/program_info.hpp"
#include "platform/registry.hpp"
#include "platform/window_attributes.hpp"

namespace orbitane::platform {

struct Platform {
  std::shared_ptr<WindowAttributes> window_attributes;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<AssociationNotifier> association_notifier;
  std::shared_ptr<DesktopEntries> desktop_entries;
  std::shared_ptr<DeepLinks> deep_links;
  std::shared_ptr<ProgramInfo> program;
};

std::shared_ptr<Platform> linux_platform();
std::shared_ptr<Platform> sim_platform();

}  // namespace orbitane::platform
