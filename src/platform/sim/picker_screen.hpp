#pragma once
// The picker's screen in memory: a pointer, its buttons, the Escape key and the cursor's name as
// a test sets them; the window at a point from the scripted desktop (front-most shown window
// whose rectangle holds it); overlays that keep what was asked of them.
//
// Calls are recorded (SimRecorder::calls()): "open", "window_at X,Y", "overlay.create",
// "overlay.place X,Y,W,H", "overlay.hide", "overlay.input 0|1", "overlay.destroy", "hold_middle";
// opacity changes go to alphas() instead. A failure can be set for "open", "pointer",
// "window_at", "overlay.create" and "hold_middle". Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/picker_screen.hpp"
#include "platform/sim/sim_recorder.hpp"

namespace orbitane::platform {

class SimDesktop;

class SimPickerScreen final : public PickerScreen, public SimRecorder {
 public:
  explicit SimPickerScreen(std::shared_ptr<SimDesktop> desktop);

  void move(std::int32_t x, std::int32_t y);
  void set_left(bool down);
  void set_middle(bool down);
  void set_escape(bool down);
  void set_cursor(std::optional<std::string> name);

  // The overlay of the open sessions (the last one made), as the screen shows it.
  struct OverlayState {
    bool exists = false;
    bool visible = false;
    OverlayRect rect;
    bool takes_input = false;
  };
  OverlayState overlay() const;
  std::vector<std::uint8_t> alphas() const;
  // Sessions open now, and whether the middle button is held by one of them.
  int sessions() const;
  bool middle_held() const;

  Result<std::unique_ptr<PickerSession>> open() override;

 private:
  friend class SimPickerSession;
  friend class SimPickerOverlay;
  Status note(std::string call, std::string_view op) const { return record(std::move(call), op); }

  std::shared_ptr<SimDesktop> desktop_;
  mutable std::mutex mu_;
  PointerState pointer_;
  bool escape_ = false;
  std::optional<std::string> cursor_ = "default";
  OverlayState overlay_;
  std::vector<std::uint8_t> alphas_;
  int sessions_ = 0;
  int holds_ = 0;
};

std::shared_ptr<SimPickerScreen> make_sim_picker_screen(std::shared_ptr<SimDesktop> desktop);

}  // namespace orbitane::platform
