#pragma once
// What the element picker needs of the screen: the pointer and its buttons, the Escape key, the
// name of the cursor on show, the top-level window at a point, and an overlay window that marks
// what the pointer is over without taking the pointer's input.
//
// The service only opens sessions; a session holds what one run of the picker owns (on X11 a
// connection of its own, so that its overlay and its grab end with it, even when the run ends by
// an exception). A session and its overlays are used from one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/top_level_windows.hpp"

namespace orbitane::platform {

// The overlay's colour, under its translucency.
inline constexpr std::uint32_t kPickerOverlayRgb = 0xA842D9;  // RGB(168, 66, 217)
// The class of the overlay window (X11: WM_CLASS), by which other programs and tests know it.
inline constexpr const char* kPickerOverlayClass = "OrbitanePickerOverlayWindow";

struct PointerState {
  std::int32_t x = 0, y = 0;  // on the virtual desktop
  bool left = false;          // button held
  bool middle = false;
};

struct OverlayRect {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  friend bool operator==(const OverlayRect&, const OverlayRect&) = default;
};

// A translucent violet rectangle above every other window. Made hidden. Destroying it takes it
// off the screen.
class PickerOverlay {
 public:
  PickerOverlay() = default;
  PickerOverlay(const PickerOverlay&) = delete;
  PickerOverlay& operator=(const PickerOverlay&) = delete;
  virtual ~PickerOverlay() = default;

  // Shows it on `r` (width and height above 0), above every other window, without taking the
  // focus. Failures are ignored: the overlay only marks.
  virtual void place(const OverlayRect& r) = 0;
  virtual void hide() = 0;
  // While false (the start) pointer input passes through it to the windows beneath, as if it
  // were not there; while true it takes the pointer where it is drawn (the whole rectangle, or
  // its outline), with a cross cursor.
  virtual void take_input(bool take) = 0;
  // Its opacity, 0 (clear) to 255. Where the screen cannot show translucency (no compositor),
  // the overlay is drawn as an outline instead and the opacity changes nothing.
  virtual void set_alpha(std::uint8_t alpha) = 0;
  virtual std::uint8_t alpha() const = 0;
};

class PickerSession {
 public:
  PickerSession() = default;
  PickerSession(const PickerSession&) = delete;
  PickerSession& operator=(const PickerSession&) = delete;
  virtual ~PickerSession() = default;

  // Where the pointer is and which buttons are held. Error: the screen cannot be read.
  virtual Result<PointerState> pointer() = 0;
  // True while the Escape key is held (false when the keyboard cannot be read).
  virtual bool escape_down() = 0;
  // The name of the cursor on show in its cursor theme ("default", "text", "xterm", ...);
  // nothing when it is hidden, has no name or cannot be read.
  virtual std::optional<std::string> cursor_name() = 0;
  // The front-most top-level window at the point, the overlays of this service passed over;
  // nothing over the bare desktop. Error: the screen cannot be read.
  virtual Result<std::optional<WindowId>> window_at(std::int32_t x, std::int32_t y) = 0;
  // A new overlay, hidden. Error: it cannot be made, with the cause.
  virtual Result<std::unique_ptr<PickerOverlay>> create_overlay() = 0;
  // From now until the session ends, middle-button presses anywhere come to this session alone
  // (so no program acts on them, such as pasting a selection); the buttons still read as held in
  // pointer(). Error: another program, or another session of this service, holds the button
  // already.
  virtual Status hold_middle_button() = 0;
};

class PickerScreen {
 public:
  PickerScreen() = default;
  PickerScreen(const PickerScreen&) = delete;
  PickerScreen& operator=(const PickerScreen&) = delete;
  virtual ~PickerScreen() = default;

  // A session on the screen. Error: no screen the picker can work on (no display; a Wayland
  // session without X), with the cause. Thread-safe.
  virtual Result<std::unique_ptr<PickerSession>> open() = 0;
};

}  // namespace orbitane::platform
