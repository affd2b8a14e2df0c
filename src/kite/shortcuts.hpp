#pragma once
// Desktop shortcuts that start this program on a flow (--run-flow=<id>) or a mini-app page
// (--run-app="<path>"): a shell link (.lnk) named after the flow or app, and beside it a desktop
// launcher (.desktop) with the same program and argument, which is what starts it on this desktop.
// A flow's PNG picture becomes the shortcut's icon, wrapped into an ICO file of the icon cache.
//
// Each function does its file work at once and blocks: call it from the blocking pool. No state is
// shared; calls for the same name race like two saves of one file (the later one wins).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "kite/places.hpp"
#include "platform/desktop_entries.hpp"

namespace orbitane::kite {

// The value as one argument of a Windows command line: between double quotes when `always` is
// set or the value holds a blank, a tab or a double quote (inside them a quote is written \" and
// the backslashes before a quote or before the closing quote are doubled); else unchanged.
std::string quote_argument(std::string_view value, bool always = false);

// An ICO file holding the PNG as its one image: 22 bytes of header, then the bytes unchanged. The
// size bytes come from the PNG's IHDR (a side of 256 or more is written 0); data that is not a PNG
// gets 0 and 0 and a warning line. Never fails.
std::string png_to_ico(std::string_view png);

// What every shortcut starts: the running program.
struct Program {
  Result<std::filesystem::path> executable;  // the error: "无法获取应用路径: {}"
};

// create_desktop_shortcut: answers "快捷方式已创建: {path of the .lnk}".
Result<std::string> create_desktop_shortcut(const Places& places, const Program& program,
                                            platform::DesktopEntries& entries, const std::string& flow_id,
                                            const std::string& flow_name, const std::optional<std::string>& icon_path);

// create_applet_shortcut: answers "独立应用快捷方式已创建: {path of the .lnk}". `kite_icon` is the
// resource file kite-file.ico when it exists; else the program's own icon is named.
Result<std::string> create_applet_shortcut(const Places& places, const Program& program,
                                           platform::DesktopEntries& entries, const std::string& html_path,
                                           const std::string& app_name,
                                           const std::optional<std::string>& kite_icon);

// remove_desktop_shortcut: "快捷方式已删除: {path}", or "快捷方式不存在，无需删除" when there is
// none; the launcher beside it goes too. The cached icon stays.
Result<std::string> remove_desktop_shortcut(const Places& places, const std::string& flow_name);

// check_desktop_shortcut_exists: whether the flow's .lnk file is there.
Result<bool> check_desktop_shortcut_exists(const Places& places, const std::string& flow_name);

}  // namespace orbitane::kite
