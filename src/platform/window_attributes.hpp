#pragma once
// Window-manager attributes of a native window (dark title bar, shake-to-minimise and the like),
// numbered as the desktop's window manager numbers them.
#include <cstdint>

#include "core/result.hpp"

namespace orbitane::platform {

class WindowAttributes {
 public:
  WindowAttributes() = default;
  WindowAttributes(const WindowAttributes&) = delete;
  WindowAttributes& operator=(const WindowAttributes&) = delete;
  virtual ~WindowAttributes() = default;

  // Sets a 4-byte attribute on the window. Error, naming the attribute: the window manager's
  // refusal, or that the desktop has no such attribute (nothing changed then). Any handle may be
  // given (one of no window is refused, never a crash). Thread-safe.
  virtual Status set_attribute(std::uint64_t native_handle, std::uint32_t attribute, std::uint32_t value) = 0;
};

}  // namespace orbitane::platform
