#pragma once
#include <memory>
#include <string>

#include "platform/file_dialogs.hpp"

namespace orbitane::platform {

// GTK 3 file choosers and message dialogs on GTK's thread (platform/linux/gtk_thread.hpp), kept
// above other windows.
std::shared_ptr<FileDialogs> make_linux_file_dialogs(std::string display = {});

}  // namespace orbitane::platform
