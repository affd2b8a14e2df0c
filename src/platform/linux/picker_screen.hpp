#pragma once
// The element picker's screen on X11 (x11_picker.cpp): a connection of its own per session.
#include <memory>

#include "platform/linux/x11_desktop.hpp"
#include "platform/picker_screen.hpp"

namespace orbitane::platform {

std::shared_ptr<PickerScreen> make_linux_picker_screen(std::shared_ptr<X11Display> display);

}  // namespace orbitane::platform
