#pragma once
// A scripted desktop in memory: monitors, top-level windows (front to back) with a colour each,
// the foreground window and a focus lock. The sim services made from it read and change it.
//
// Windows are listed as a desktop lists them: the shown ones front to back, then the hidden ones
// that carry a class or instance name (a hidden window without is nobody's top-level window).
//
// What the screen shows: inside a monitor, the colour of the front-most shown (visible and not
// minimised) window that covers the pixel, else the background, which tells its own position:
// red = x & 0xFF, green = y & 0xFF, blue = 0x80 (x, y in virtual-desktop pixels), alpha 0xFF.
// Outside every monitor a pixel is transparent black.
//
// Every service call is recorded (SimRecorder::calls()) as "<op> <target>", and fails when a
// failure was set for its op: "monitors.list", "windows.list", "windows.foreground",
// "pixels.capture", "actions.maximize", "actions.minimize", "actions.restore", "actions.show",
// "actions.activate" (target: the window id in decimal). All methods are thread-safe.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/screen_pixels.hpp"
#include "platform/sim/sim_recorder.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/window_actions.hpp"

namespace orbitane::platform {

struct Platform;

using Rgba = std::array<std::uint8_t, 4>;

class SimDesktop : public SimRecorder {
 public:
  // Who may take the foreground.
  enum class FocusLock {
    none,            // every activation succeeds
    until_restored,  // refused, except for a window restored from minimised since it was locked
    always,          // every activation is refused
  };

  SimDesktop();

  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;

  // Adds a window behind the others (give it an id; 0 picks the next free one) and returns its id.
  WindowId add_window(TopLevelWindow window, Rgba colour = {0x20, 0x40, 0x60, 0xFF});
  void remove_window(WindowId id);
  // Moves the window in front of all others.
  void raise(WindowId id);
  std::optional<TopLevelWindow> window(WindowId id) const;
  std::vector<TopLevelWindow> windows() const;

  void set_foreground(std::optional<WindowId> id);
  std::optional<WindowId> foreground() const;
  void set_focus_lock(FocusLock lock);

  // Called (without the desktop's lock) at the start of every window listing, with the number of
  // listings before it: a test adds or removes windows "while" a command searches.
  void on_list(std::function<void(SimDesktop&, int)> hook);

  // The service calls, for the sim services.
  Result<std::vector<Monitor>> list_monitors();
  Result<std::vector<TopLevelWindow>> list_windows();
  Result<std::optional<WindowId>> query_foreground();
  Result<RgbaImage> capture(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  enum class Action { maximize, minimize, restore, show, activate };
  Status act(Action action, WindowId id);

 private:
  struct Entry {
    TopLevelWindow info;
    Rgba colour;
    bool restored_since_lock = false;
  };
  Entry* find(WindowId id);
  bool may_activate(const Entry& e) const;

  mutable std::mutex mu_;
  std::vector<Monitor> monitors_;
  std::vector<Entry> windows_;  // front to back
  std::optional<WindowId> foreground_;
  FocusLock lock_ = FocusLock::none;
  WindowId next_id_ = 0x1000;
  std::function<void(SimDesktop&, int)> list_hook_;
  int lists_ = 0;
};

// The sim services over one desktop, put into the holder.
std::shared_ptr<Monitors> make_sim_monitors(std::shared_ptr<SimDesktop> desktop);
std::shared_ptr<TopLevelWindows> make_sim_top_level_windows(std::shared_ptr<SimDesktop> desktop);
std::shared_ptr<ScreenPixels> make_sim_screen_pixels(std::shared_ptr<SimDesktop> desktop);
std::shared_ptr<WindowActions> make_sim_window_actions(std::shared_ptr<SimDesktop> desktop);
void install_sim_desktop(Platform& platform, std::shared_ptr<SimDesktop> desktop);

}  // namespace orbitane::platform
