#pragma once
// The X11 desktop services: monitors, top-level windows, screen pixels, window actions and input
// over one shared xcb connection, and the clipboard over a connection of its own. The connection is opened on first use (so a program without a
// display can hold these services and only their calls fail) and opened again after it broke.
#include <chrono>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/monitors.hpp"
#include "platform/screen_pixels.hpp"
#include "platform/top_level_windows.hpp"
#include "platform/window_actions.hpp"

namespace orbitane::platform {

struct X11Options {
  std::string display;  // e.g. ":3"; empty: the DISPLAY environment variable
  // How long a window action waits for the window manager to carry it out.
  std::chrono::milliseconds wm_answer_timeout{500};
  // How long a key code lent to a character keeps it after the server handled the last key event
  // that used it, so that programs read the mapping before it changes again.
  std::chrono::milliseconds remap_settle{100};
  // How long a clipboard read waits for the owning program at each step.
  std::chrono::milliseconds clipboard_timeout{2000};
};

class X11Display;
struct Platform;

// A display handle shared by the services below; nothing is opened yet.
std::shared_ptr<X11Display> x11_display(X11Options options = {});

std::shared_ptr<Monitors> make_linux_monitors(std::shared_ptr<X11Display> display);
std::shared_ptr<TopLevelWindows> make_linux_top_level_windows(std::shared_ptr<X11Display> display);
std::shared_ptr<ScreenPixels> make_linux_screen_pixels(std::shared_ptr<X11Display> display);
std::shared_ptr<WindowActions> make_linux_window_actions(std::shared_ptr<X11Display> display);
std::shared_ptr<Input> make_linux_input(std::shared_ptr<X11Display> display);
// Owns the clipboard from a thread of its own (started on the first write), with its own
// connection to the display and a hidden window.
std::shared_ptr<Clipboard> make_linux_clipboard(std::shared_ptr<X11Display> display);

// Puts every X11 service above, all on `display`, into the holder.
void install_x11_services(Platform& platform, std::shared_ptr<X11Display> display);

}  // namespace orbitane::platform
