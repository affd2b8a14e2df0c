#pragma once
// The X11 desktop services: monitors, top-level windows, screen pixels and window actions over
// one shared xcb connection. The connection is opened on first use (so a program without a
// display can hold these services and only their calls fail) and opened again after it broke.
#include <chrono>
#include <memory>
#include <string>

#include "platform/monitors.hpp"
#include "platform/screen_pixels.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/window_actions.hpp"

namespace orbitane::platform {

struct X11Options {
  std::string display;  // e.g. ":3"; empty: the DISPLAY environment variable
  // How long a window action waits for the window manager to carry it out.
  std::chrono::milliseconds wm_answer_timeout{500};
};

class X11Display;
struct Platform;

// A display handle shared by the services below; nothing is opened yet.
std::shared_ptr<X11Display> x11_display(X11Options options = {});

std::shared_ptr<Monitors> make_linux_monitors(std::shared_ptr<X11Display> display);
std::shared_ptr<TopLevelWindows> make_linux_top_level_windows(std::shared_ptr<X11Display> display);
std::shared_ptr<ScreenPixels> make_linux_screen_pixels(std::shared_ptr<X11Display> display);
std::shared_ptr<WindowActions> make_linux_window_actions(std::shared_ptr<X11Display> display);

// Puts every X11 service above, all on `display`, into the holder.
void install_x11_services(Platform& platform, std::shared_ptr<X11Display> display);

}  // namespace orbitane::platform
