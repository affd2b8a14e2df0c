#pragma once
// Where the package and shortcut commands put their files: the desktop, the system's temporary
// folder and the icon cache of the flow shortcuts; and the names they give them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbitane::kite {

// "无法获取桌面路径": no desktop folder.
inline constexpr std::string_view kNoDesktopText = "无法获取桌面路径";

// The desktop folder: USERPROFILE joined with "Desktop" when USERPROFILE is set, else the desktop
// of this session (XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Desktop). None
// when neither USERPROFILE nor HOME is set (or the one in force is not valid UTF-8). Not created,
// not required to exist.
std::optional<std::filesystem::path> desktop_dir();

// A file name made from a user's text: each of " * / : < > ? \ | becomes "_", then Unicode white
// space is trimmed from both ends. Never fails; the result holds no path separator.
std::string sanitize_file_name(std::string_view name);

struct Places {
  std::optional<std::filesystem::path> desktop;  // none: every command answers kNoDesktopText
  std::filesystem::path temp;                    // where unpack and work folders are made
  std::filesystem::path icon_cache;              // the converted icons of flow shortcuts

  // desktop_dir(), the system temporary folder and roaming_app_data()/Orbitane/icons.
  static Places current();
};

}  // namespace orbitane::kite
