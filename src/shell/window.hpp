#pragma once
// A window of the interface, addressed by its label. Operations may fail (the window is gone, the
// windowing system refused); each failure is an error text. All methods are thread-safe.
#include <string>

#include "core/result.hpp"
#include "shell/config.hpp"

namespace orbitane::shell {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual const WindowConfig& config() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status close() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // Moves the top-left corner to (x, y) in physical pixels.
  virtual Status set_position(int x, int y) = 0;
  // The native window handle as a number (an X11 window id, a record id in browser mode).
  virtual Result<std::uint64_t> native_handle() const = 0;
};

}  // namespace orbitane::shell
