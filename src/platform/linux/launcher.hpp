#pragma once
// Programs started detached by a double fork (the started program is reparented and never left a
// zombie), executed directly by execve: a file that is no program is refused, never handed to a
// shell. Files and addresses open through xdg-open.
#include <memory>
#include <string>

#include "platform/launcher.hpp"

namespace orbitane::platform {

struct LinuxLauncherOptions {
  std::string opener = "xdg-open";  // looked up on PATH when it has no slash
};

std::shared_ptr<Launcher> make_linux_launcher(LinuxLauncherOptions options = {});

}  // namespace orbitane::platform
