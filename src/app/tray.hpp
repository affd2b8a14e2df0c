#pragma once
// The tray icon: a left click brings the interface forward, a right click opens or closes the
// small `tray` popup window above and to the left of the click.
#include <cstdint>
#include <utility>

#include "shell/app.hpp"

namespace orbitane::app {

// The popup's offset from the click, in logical pixels (the `tray` window is 260 × 430).
inline constexpr double kTrayPopupDx = 264;
inline constexpr double kTrayPopupDy = 440;

// Truncates toward zero into the 32-bit range, clamping at its ends; NaN gives 0.
std::int32_t saturating_i32(double v);
// The popup's top-left corner for a click at (x, y) physical pixels on a display of `scale`.
std::pair<std::int32_t, std::int32_t> tray_popup_position(double x, double y, double scale);

// The tray icon's event handler. Runs on the event-loop thread.
void on_tray_icon_event(shell::App& app, shell::TrayIcon& tray, const shell::TrayEvent& event);

// The tray icon of the application: the default window icon, tooltip "Orbitane", no menu, and
// on_tray_icon_event as its handler.
shell::TrayConfig tray_config(shell::App& app);

}  // namespace orbitane::app
