#pragma once
// File icons from the icon theme (GTK 3's icon theme lookup, GIO's content types); images decoded
// and written by gdk-pixbuf.
#include <memory>
#include <string>

#include "platform/file_icons.hpp"

namespace orbitane::platform {

struct LinuxFileIconsOptions {
  std::string theme = "Adwaita";  // falls back to hicolor as every theme does
};

std::shared_ptr<FileIcons> make_linux_file_icons(LinuxFileIconsOptions options = {});

}  // namespace orbitane::platform
