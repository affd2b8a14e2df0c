#pragma once
// What can be done to another program's top-level window. Each action asks the window manager and
// waits a short while for it to answer; none of them reports whether the manager finally agreed
// (read the window again for that). Error only when the desktop cannot be reached or the window is
// gone. All methods are safe to call from several threads at once.
#include "core/result.hpp"
#include "platform/top_level_windows.hpp"

namespace orbitane::platform {

class WindowActions {
 public:
  WindowActions() = default;
  WindowActions(const WindowActions&) = delete;
  WindowActions& operator=(const WindowActions&) = delete;
  virtual ~WindowActions() = default;

  // Shows the window maximised (bringing it back first when minimised) and activates it.
  virtual Status maximize(WindowId id) = 0;
  // Minimises the window.
  virtual Status minimize(WindowId id) = 0;
  // Brings a minimised window back, or a maximised one to its normal size, and activates it.
  virtual Status restore(WindowId id) = 0;
  // Shows a hidden (withdrawn) window at its current size and place; a shown one is left as it is.
  virtual Status show(WindowId id) = 0;
  // Asks for the window to become the active (foreground) window.
  virtual Status activate(WindowId id) = 0;
};

}  // namespace orbitane::platform
