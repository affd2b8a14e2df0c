#pragma once
#include <memory>

#include "platform/desktop_entries.hpp"

namespace orbitane::platform {

// A shared-mime-info package, an application entry and the user's default handler for the media
// type: "mime/packages/<app_id>.xml" and "applications/<app_id>.desktop" below $XDG_DATA_HOME,
// the default in $XDG_CONFIG_HOME/mimeapps.list, each file replaced whole. Launchers are
// application entries of their own, with mode 0755 (desktops start only executable launchers).
class LinuxDesktopEntries final : public DesktopEntries {
 public:
  Status install_file_type(const FileTypeEntry& entry) override;
  Status write_launcher(const std::filesystem::path& file, const LauncherEntry& entry) override;
};

std::shared_ptr<DesktopEntries> make_linux_desktop_entries();

}  // namespace orbitane::platform
