#pragma once
// The window and webview plug-ins' commands ("plugin:window|…", "plugin:webview|…"): windows by
// label (the calling window when no label is given), sizes and positions as the pages write them
// ({"Physical": {"x", "y"}} or {"Logical": {...}}, the same for width and height), monitors as
// {"name", "position": {"x", "y"}, "size": {"width", "height"}, "scaleFactor"} in physical pixels.
// The same in browser mode (window records) and in the desktop shell.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kite/applet_windows.hpp"
#include "shell/app.hpp"

namespace orbitane::app::window_plugin {

// The window labelled `label`, else the calling window; "window not found: <label>" otherwise.
Result<std::shared_ptr<shell::Window>> target(shell::App& app, std::string_view caller,
                                              const std::optional<std::string>& label);

Json monitor_json(const shell::MonitorInfo& m);
// The monitor holding the point (physical pixels of the desktop), if any.
std::optional<shell::MonitorInfo> monitor_at(const std::vector<shell::MonitorInfo>& monitors, double x, double y);
// "East", "North", "NorthEast", "NorthWest", "South", "SouthEast", "SouthWest", "West".
Result<shell::ResizeEdge> resize_edge_of(std::string_view name);

// {"Physical": {"x", "y"}} / {"Logical": {"x", "y"}} (logical pixels times the window's scale).
Result<shell::PhysicalPosition> position_of(const Json& value, double scale);
// {"Physical": {"width", "height"}} / {"Logical": {...}}: the logical size (physical divided by the
// scale).
Result<std::pair<double, double>> logical_size_of(const Json& value, double scale);

// The window a page asks for ({"label", "url", "title", "width", "height", "x", "y", "center",
// "visible", "decorations", "transparent", "shadow", "alwaysOnTop", "skipTaskbar", "resizable",
// "maximized", "fullscreen", "focus", "minimizable", "maximizable", "closable", "theme"}).
// Labels are 1 to kMaxLabelLength letters, digits and "-", ":", "_".
inline constexpr std::size_t kMaxLabelLength = 128;
Result<shell::WindowConfig> window_config_of(const Json& options);

// The scope of a mini-app window from its page address: "asset://localhost/" (or
// "http://asset.localhost/") + the percent-encoded absolute path of its page + "?kite_path=" + the
// percent-encoded absolute path of the package or plain page it runs. The page is served from its
// own folder. None for any other address.
std::optional<kite::AppletScope> applet_scope_of(std::string_view url);

// Creates it, then places it (x, y) and applies its theme. A mini-app window ("applet-…") opened by
// a window of the application gets the scope its address names; any other gets none.
Result<Json> create_webview_window(shell::App& app, std::string_view caller, Json options);

}  // namespace orbitane::app::window_plugin
