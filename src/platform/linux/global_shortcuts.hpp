#pragma once
#include <memory>

#include "platform/global_shortcuts.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace orbitane::platform {

// Key grabs on the root window over a connection of its own (opened on the first registration),
// whose events a thread of its own reads. A combination is grabbed with and without Caps Lock and
// Num Lock, so that those do not get in the way.
std::shared_ptr<GlobalShortcuts> make_linux_global_shortcuts(std::shared_ptr<X11Display> display);

}  // namespace orbitane::platform
