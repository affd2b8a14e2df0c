/*
 * Plays a picker's screen from state held in SimPickerScreen. open() counts a session and hands
 * back an object that reads the pointer, Escape key and cursor from that shared state and can
 * create overlays, which write their own state back to it. Sessions and overlays hold plain
 * references to the screen, so the screen must outlive them. Calls go to the recorder before the
 * screen's mutex is taken.
 */
#include "platform/sim/picker_screen.hpp"

#include <fmt/format.h>

#include "platform/sim/desktop.hpp"

namespace orbitane::platform {

class SimPickerOverlay final : public PickerOverlay {
 public:
  explicit SimPickerOverlay(SimPickerScreen& s) : s_(s) {}
  ~SimPickerOverlay() override {
    s_.note("overlay.destroy", "overlay.destroy");
    std::lock_guard lk(s_.mu_);
    s_.overlay_ = {};
  }
  void place(const OverlayRect& r) override {
    // An empty rectangle is ignored and not recorded, so the overlay keeps its former place and
    // visibility.
    if (r.width <= 0 || r.height <= 0) return;
    s_.note(fmt::format("overlay.place {},{},{},{}", r.x, r.y, r.width, r.height), "overlay.place");
    std::lock_guard lk(s_.mu_);
    s_.overlay_.visible = true;
    s_.overlay_.rect = r;
  }
  void hide() override {
    s_.note("overlay.hide", "overlay.hide");
    std::lock_guard lk(s_.mu_);
    s_.overlay_.visible = false;
  }
  void take_input(bool take) override {
    s_.note(fmt::format("overlay.input {}", take ? 1 : 0), "overlay.input");
    std::lock_guard lk(s_.mu_);
    s_.overlay_.takes_input = take;
  }
  // The screen's list gathers the values from all overlays in order and is not cleared by a new
  // overlay, while alpha_ holds just this overlay's latest.
  void set_alpha(std::uint8_t alpha) override {
    alpha_ = alpha;
    std::lock_guard lk(s_.mu_);
    s_.alphas_.push_back(alpha);
  }
  std::uint8_t alpha() const override { return alpha_; }

 private:
  SimPickerScreen& s_;
  std::uint8_t alpha_ = 255;
};

class SimPickerSession final : public PickerSession {
 public:
  explicit SimPickerSession(SimPickerScreen& s) : s_(s) {}
  ~SimPickerSession() override {
    std::lock_guard lk(s_.mu_);
    --s_.sessions_;
    // Gives the middle button back if this session held it, so that another session can take it.
    s_.holds_ -= held_ ? 1 : 0;
  }
  Result<PointerState> pointer() override {
    if (auto st = s_.record("pointer", "pointer"); !st) return fail_text(st.error());
    std::lock_guard lk(s_.mu_);
    return s_.pointer_;
  }
  bool escape_down() override {
    std::lock_guard lk(s_.mu_);
    return s_.escape_;
  }
  std::optional<std::string> cursor_name() override {
    std::lock_guard lk(s_.mu_);
    return s_.cursor_;
  }
  Result<std::optional<WindowId>> window_at(std::int32_t x, std::int32_t y) override {
    if (auto st = s_.note(fmt::format("window_at {},{}", x, y), "window_at"); !st) return fail_text(st.error());
    // The first hit wins, so the order of the desktop's list decides between overlapping windows.
    for (const auto& w : s_.desktop_->windows()) {  // front to back
      if (!w.visible || w.minimized) continue;
      // The right and bottom edges are outside: with w.x 100 and width 50, x 149 hits and x 150
      // does not.
      if (x >= w.x && y >= w.y && x - w.x < static_cast<std::int64_t>(w.width) &&
          y - w.y < static_cast<std::int64_t>(w.height)) {
        return w.id;
      }
    }
    return std::nullopt;
  }
  Result<std::unique_ptr<PickerOverlay>> create_overlay() override {
    if (auto st = s_.note("overlay.create", "overlay.create"); !st) return fail_text(st.error());
    {
      std::lock_guard lk(s_.mu_);
      // Clears what an earlier overlay left, so the new one starts hidden and takes no input.
      s_.overlay_ = {};
      s_.overlay_.exists = true;
    }
    return std::unique_ptr<PickerOverlay>(std::make_unique<SimPickerOverlay>(s_));
  }
  // Asking again in the same session succeeds but counts once. holds_ is therefore 0 or 1, and a
  // second session is refused until the holder is destroyed.
  Status hold_middle_button() override {
    if (auto st = s_.note("hold_middle", "hold_middle"); !st) return st;
    std::lock_guard lk(s_.mu_);
    if (held_) return {};
    if (s_.holds_ > 0) return fail_text("another program holds the middle button");
    ++s_.holds_;
    held_ = true;
    return {};
  }

 private:
  SimPickerScreen& s_;
  bool held_ = false;
};

SimPickerScreen::SimPickerScreen(std::shared_ptr<SimDesktop> desktop) : desktop_(std::move(desktop)) {}

void SimPickerScreen::move(std::int32_t x, std::int32_t y) {
  std::lock_guard lk(mu_);
  pointer_.x = x;
  pointer_.y = y;
}
void SimPickerScreen::set_left(bool down) {
  std::lock_guard lk(mu_);
  pointer_.left = down;
}
// Sets the button that pointer() reports. It leaves holds_ alone, which is what middle_held()
// reads.
void SimPickerScreen::set_middle(bool down) {
  std::lock_guard lk(mu_);
  pointer_.middle = down;
}
void SimPickerScreen::set_escape(bool down) {
  std::lock_guard lk(mu_);
  escape_ = down;
}
void SimPickerScreen::set_cursor(std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  cursor_ = std::move(name);
}
SimPickerScreen::OverlayState SimPickerScreen::overlay() const {
  std::lock_guard lk(mu_);
  return overlay_;
}
std::vector<std::uint8_t> SimPickerScreen::alphas() const {
  std::lock_guard lk(mu_);
  return alphas_;
}
int SimPickerScreen::sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}
bool SimPickerScreen::middle_held() const {
  std::lock_guard lk(mu_);
  return holds_ > 0;
}

Result<std::unique_ptr<PickerSession>> SimPickerScreen::open() {
  if (auto st = record("open", "open"); !st) return fail_text(st.error());
  std::lock_guard lk(mu_);
  // Matched by the decrement in the session's destructor. A failed open returns earlier and leaves
  // the count as it was.
  ++sessions_;
  return std::unique_ptr<PickerSession>(std::make_unique<SimPickerSession>(*this));
}

std::shared_ptr<SimPickerScreen> make_sim_picker_screen(std::shared_ptr<SimDesktop> desktop) {
  return std::make_shared<SimPickerScreen>(std::move(desktop));
}

}  // namespace orbitane::platform
