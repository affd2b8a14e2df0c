#pragma once
// Screen capture: a whole monitor, a window chosen by name, the foreground window, or a rectangle
// of the desktop, saved as PNG; the answer tells where the file went and what was captured.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/desktop_settings.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop {

// The `appName` that asks for the foreground window (compared exactly).
inline constexpr std::string_view kForegroundAppName = "__foreground__";

struct ScreenshotResult {
  std::string path;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

// {"path", "x", "y", "width", "height", "scale_factor"}.
OrderedJson screenshot_json(const ScreenshotResult& r);

// The body of take_screenshot: foreground mode for "__foreground__", named-window mode for any
// other app name, monitor mode without one (and wherever the other two find nothing). Uses the
// platform's monitors, windows, pixels and window actions; blocks (up to the raise wait).
Result<ScreenshotResult> capture_screenshot(platform::Platform& platform, const DesktopSettings& settings,
                                            const std::optional<std::string>& app_name,
                                            const std::optional<std::string>& flow_id,
                                            std::optional<std::uint64_t> monitor_index);

// The body of take_region_screenshot: the rectangle, clipped to the monitor that holds its centre
// (or else the first it overlaps).
Result<ScreenshotResult> capture_region(platform::Platform& platform, const DesktopSettings& settings, std::int32_t x,
                                        std::int32_t y, std::uint32_t width, std::uint32_t height,
                                        const std::optional<std::string>& flow_id);

// The commands: the body's answer as JSON, keys in the order of screenshot_json.
Result<OrderedJson> take_screenshot(platform::Platform& platform, const DesktopSettings& settings,
                                    const std::optional<std::string>& app_name, const std::optional<std::string>& flow_id,
                                    std::optional<std::uint64_t> monitor_index);
Result<OrderedJson> take_region_screenshot(platform::Platform& platform, const DesktopSettings& settings,
                                           std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                           const std::optional<std::string>& flow_id);

}  // namespace orbitane::desktop
