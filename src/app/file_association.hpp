#pragma once
// The per-user ".kite" file type: registry keys naming the program that opens a package and the
// icon packages show, the desktop's own file-type entries, then the association-change notice.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace orbitane::app {

inline constexpr std::string_view kKiteExtension = ".kite";
inline constexpr std::string_view kKiteProgId = "Orbitane.KiteApp.v3";
inline constexpr std::string_view kKiteTypeName = "Orbitane 独立应用";
inline constexpr std::string_view kAppletKey = "OrbitaneApplet";
inline constexpr std::string_view kKiteIconFile = "kite-file.ico";
inline constexpr std::string_view kKiteMimeType = "application/x-orbitane-kite";

// Removes a leading "\\?\" (the extended-length form of a path) from a text of 4 or more characters.
std::string strip_extended_prefix(std::string text);
// The icon value: the path in double quotes followed by ",0".
std::string icon_value(std::string_view path);
// "kite-file.ico" of the resource folder, as text, when the folder is known and the file exists.
std::optional<std::string> kite_icon_resource(const std::filesystem::path& resource_dir);

// Writes the file type with `program` (the executable path as text, empty when unknown) and the
// icon resource found (none: the program's own icon). Never fails: an unopenable
// "Software\Classes" writes one Warn line and stops; keys and values that cannot be written are
// skipped.
void write_kite_file_type(platform::Platform& platform, const shell::AppConfig& config, const std::string& program,
                          const std::optional<std::string>& icon_resource);

// The setup step: finds the icon resource and writes the file type.
void register_kite_file_type(const shell::AppConfig& config, platform::Platform& platform, const std::string& program);

}  // namespace orbitane::app
