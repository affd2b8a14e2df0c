/*
 * Turns tray clicks into window changes and supplies the icon's configuration. The configured
 * handler ignores everything but a button's release, then either restores the main window or
 * toggles the popup, placing it before showing it.
 */
#include "app/tray.hpp"

#include <cmath>
#include <limits>

#include "app/log_format.hpp"
#include "app/window_restore.hpp"
#include "core/log.hpp"

namespace orbitane::app {

std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // Clamped before the cast, because converting an out-of-range double to an integer is undefined.
  if (v <= lo) return std::numeric_limits<std::int32_t>::min();
  if (v >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::pair<std::int32_t, std::int32_t> tray_popup_position(double x, double y, double scale) {
  // The offsets are logical, so they are scaled first: a click at (1900, 1060) with scale 1.5
  // gives (1504, 400).
  return {saturating_i32(x - kTrayPopupDx * scale), saturating_i32(y - kTrayPopupDy * scale)};
}

void on_tray_icon_event(shell::App& app, shell::TrayIcon&, const shell::TrayEvent& ev) {
  if (ev.kind != shell::TrayEventKind::click || ev.state != shell::ButtonState::up) return;
  if (ev.button == shell::MouseButton::left) {
    auto restored = restore_main_window(app, kRestoreCandidates);
    log::info(fmt::format("[Tray] 左键点击唤醒结果: {}", optional_label(restored)));
    return;
  }
  if (ev.button != shell::MouseButton::right) return;
  auto popup = app.window("tray");
  if (!popup) return;
  // A failed visibility query counts as hidden, so the popup is shown.
  if (auto visible = popup->is_visible(); visible && *visible) {
    (void)popup->hide();
    return;
  }
  double scale = popup->scale_factor().value_or(1.0);
  auto [x, y] = tray_popup_position(ev.x, ev.y, scale);
  (void)popup->set_position(x, y);
  (void)popup->show();
  (void)popup->set_focus();
}

shell::TrayConfig tray_config(shell::App& app) {
  // The handler keeps a reference to `app`, which must outlive the icon.
  return {.icon = app.config().default_icon,
          .tooltip = "Orbitane",
          .on_event = [&app](shell::TrayIcon& t, const shell::TrayEvent& e) { on_tray_icon_event(app, t, e); }};
}

}  // namespace orbitane::app
