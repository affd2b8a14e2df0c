#pragma once
// Where a screenshot is saved and how: below the data root, in the flow's own folder or in the
// user's private screenshots folder, under a name of its own even when two saves meet.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/desktop_settings.hpp"
#include "platform/screen_pixels.hpp"

namespace orbitane::desktop {

// "screenshot_" (take_screenshot) or "screenshot_region_" (take_region_screenshot).
inline constexpr std::string_view kScreenshotPrefix = "screenshot_";
inline constexpr std::string_view kRegionPrefix = "screenshot_region_";

// The folder that receives the screenshots:
//   with a flow id: <data root>/flows/<id>/screenshots, created with its parents; the id must be one
//     plain folder name (not empty, ".", ".." and holding no "/", "\", ":" or NUL);
//   without: <data root>/screenshots, created private to the user (0700); a failure to create it is
//     left for the write to report.
// Errors: "Invalid flow id: " with the id in quotes; "Failed to create flow screenshot directory: "
// followed by the cause.
Result<std::filesystem::path> screenshot_folder(const std::optional<std::string>& flow_id,
                                                const DesktopSettings& settings);

// Saves the image as PNG in the folder as prefix + milliseconds since 1970 + ".png". The file is
// created exclusively: when the name is taken (two saves in one millisecond), "_1", "_2", ... is
// added before ".png". Returns the full path. Errors: "Invalid path" when the path is not UTF-8;
// `save_error` followed by the cause when encoding or writing failed (a partial file is removed).
Result<std::filesystem::path> save_screenshot(const platform::RgbaImage& image, const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view save_error, int zlib_level);

}  // namespace orbitane::desktop
