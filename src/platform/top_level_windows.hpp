#pragma once
// The top-level windows of the desktop: what each is called, whose it is and where it stands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbitane::platform {

// A window's identity on its desktop; 0 is never a window.
using WindowId = std::uint64_t;

struct TopLevelWindow {
  WindowId id = 0;
  std::string title;          // UTF-8; empty when the window has none
  std::string class_name;     // the window class (X11: the class part of WM_CLASS)
  std::string instance_name;  // the class's instance name (X11: the instance part of WM_CLASS)
  std::uint32_t pid = 0;      // owning process; 0 when unknown or on another machine
  std::string process_name;   // file name of the owning process's executable; empty when unknown
  // The outer rectangle (frame included) in virtual-desktop pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool visible = false;      // shown or minimised, as opposed to hidden (withdrawn) by its program
  bool minimized = false;
  bool maximized = false;
  bool tool_window = false;  // a palette, toolbar, menu or other window kept off the task bar
};

class TopLevelWindows {
 public:
  TopLevelWindows() = default;
  TopLevelWindows(const TopLevelWindows&) = delete;
  TopLevelWindows& operator=(const TopLevelWindows&) = delete;
  virtual ~TopLevelWindows() = default;

  // Every top-level window, front to back: the visible ones first, then hidden ones that carry a
  // class. A window that goes away while it is being read is left out, never an error.
  // Error: the desktop cannot be reached. Safe to call from several threads at once.
  virtual Result<std::vector<TopLevelWindow>> list() = 0;

  // The window that has the keyboard focus (the active window); nothing when none has.
  // Error: the desktop cannot be reached. Thread-safe.
  virtual Result<std::optional<WindowId>> foreground() = 0;
};

}  // namespace orbitane::platform
