#pragma once
// A window of the interface, addressed by its label. Operations may fail (the window is gone, the
// windowing system refused); each failure is an error text. All methods are thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/config.hpp"
#include "shell/menu.hpp"

namespace orbitane::shell {

// The window events: created and destroyed go to every page with {"label"}; focus, blur and
// close-requested to the window's own pages.
inline constexpr std::string_view kWindowCreatedEvent = "orbitane://window-created";
inline constexpr std::string_view kWindowDestroyedEvent = "orbitane://destroyed";
inline constexpr std::string_view kWindowFocusEvent = "orbitane://focus";
inline constexpr std::string_view kWindowBlurEvent = "orbitane://blur";
// Files dragged over and dropped onto a window: {type: "enter" | "leave" | "drop", paths}.
inline constexpr std::string_view kWindowDragDropEvent = "orbitane://drag-drop";
inline constexpr std::string_view kCloseRequestedEvent = "orbitane://close-requested";

// Physical (device) pixels unless a name says logical.
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

// A monitor of the desktop in physical pixels of the virtual screen.
struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// The edge or corner a resize drag moves.
enum class ResizeEdge { east, north, north_east, north_west, south, south_east, south_west, west };

// An icon's pixels: width × height, 4 bytes (R, G, B, A) each.
struct IconPixels {
  std::string rgba;
  std::uint32_t width = 0, height = 0;
};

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
  // Closes the window for good: its page is let go, the window leaves the application's list and
  // the destroyed event goes out. Closing a closed window fails.
  virtual Status close() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // Moves the top-left corner to (x, y) in physical pixels.
  virtual Status set_position(int x, int y) = 0;
  // The inner (page) size in logical pixels.
  virtual Status set_size(double width, double height) = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  // With the frame the window manager adds (equal to the inner size without decorations).
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  // "light", "dark", or none for the desktop's own preference.
  virtual Status set_theme(std::optional<std::string> theme) = 0;
  virtual Result<std::optional<std::string>> theme() const = 0;
  // Lets the user move the window with the pointer from where it is now (a drag begun on the page).
  virtual Status start_dragging() = 0;
  // Lets the user resize it from `edge` with the pointer (a drag begun on the page).
  virtual Status start_resize_dragging(ResizeEdge edge) = 0;
  // Maximized: filling its monitor's work area; the window manager may refuse.
  virtual Status set_maximized(bool maximized) = 0;
  virtual Result<bool> is_maximized() const = 0;
  // Full screen: the whole monitor, no frame.
  virtual Status set_fullscreen(bool fullscreen) = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  // Whether the user may resize it.
  virtual Status set_resizable(bool resizable) = 0;
  virtual Result<bool> is_resizable() const = 0;
  // The smallest inner size the user may give it, in logical pixels; none lifts the limit.
  virtual Status set_min_size(std::optional<std::pair<double, double>> size) = 0;
  // Moves it to the middle of the monitor holding it.
  virtual Status center() = 0;
  // The top-left corner of the page area in physical pixels (below the frame's title bar).
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Status set_icon(IconPixels icon) = 0;
  // The monitor holding most of the window; none when it is on no monitor.
  virtual Result<std::optional<MonitorInfo>> current_monitor() const = 0;
  // The native window handle as a number (an X11 window id, a record id in browser mode).
  virtual Result<std::uint64_t> native_handle() const = 0;
  // Opens `entries` as a context menu of the window, its corner at `at` (physical pixels from the
  // window's top-left corner) or at the pointer; `chosen` hears of the entry the user picks.
  // Returns once the menu is open. Browser mode keeps the menu for a test to choose from.
  virtual Status popup_menu(std::vector<MenuEntry> entries, std::optional<PhysicalPosition> at, MenuChosen chosen) = 0;
};

}  // namespace orbitane::shell
