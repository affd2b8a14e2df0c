#pragma once
// Message boxes as GTK 3 dialogs. GTK runs on one thread of its own, started at the first box,
// unless the process already runs a GTK main loop, whose thread then shows them.
#include <memory>
#include <string>

#include "platform/message_box.hpp"

namespace orbitane::platform {

struct LinuxMessageBoxOptions {
  std::string display;  // the X display; empty: DISPLAY of the environment
};

std::shared_ptr<MessageBox> make_linux_message_box(LinuxMessageBoxOptions options = {});

}  // namespace orbitane::platform
