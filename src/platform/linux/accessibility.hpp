#pragma once
// The accessibility tree over AT-SPI 2 (libatspi).
//
// libatspi is not thread-safe and keeps process-wide state: one client thread owns it, every call
// is posted to that thread and awaited within the operation time limit. The thread never runs the
// GTK main loop (our own windows answer accessibility calls there), and libatspi's connection is
// dispatched on a main context of its own. All instances in a process share that thread and its
// connection, made on the first successful call (the bus is found through AT_SPI_BUS_ADDRESS,
// DBUS_SESSION_BUS_ADDRESS and DISPLAY, as libatspi finds it) and kept for the process's life:
// libatspi cannot connect again after a disconnection. The call time limit is the one of the
// instance that connected.
#include <chrono>
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/top_level_windows.hpp"

namespace orbitane::platform {

struct AtspiOptions {
  // How long one call into a program may take before it counts as not answering.
  std::chrono::milliseconds call_timeout{2000};
  // How long a caller waits for a whole operation (a search, a list of descriptions).
  std::chrono::milliseconds operation_timeout{20000};
};

// `windows` names the window class of top-level windows (null: windows have no class).
std::shared_ptr<Accessibility> make_linux_accessibility(std::shared_ptr<TopLevelWindows> windows,
                                                        AtspiOptions options = {});

}  // namespace orbitane::platform
