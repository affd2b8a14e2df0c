#pragma once
// Icons of programs, shortcuts and files as PNG files, extracted once and reused.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/file_icons.hpp"

namespace orbitane::desktop {

struct AppIconRequest {
  std::string file_path;
  std::optional<std::string> custom_root;
  std::optional<std::string> project_folder_name;
  std::optional<std::string> output_dir;
};

// Writes the icon of `file_path` (a desktop entry's own icon, else the icon of its file type, also
// for a file that does not exist) as a 256 x 256 RGBA PNG and answers its path. The folder is
// `output_dir`, else <root>/flows/<project>/apps with root `custom_root` or <data_dir>/Orbitane_Data
// and project `project_folder_name` or "common"; the file is named for the source's stem and a hash
// of its full path, so two programs of one name keep their own icons. An existing file is reused.
// Errors: "Invalid project folder name: " + the name when it is not one plain folder name;
// "Failed to get icon for path: " + file_path; the PNG writer's text.
Result<Json> get_app_icon(platform::FileIcons& icons, const std::filesystem::path& data_dir, const AppIconRequest& request);

// The file name of a source's icon: "<stem>-<16 hex digits of its path's digest>_icon.png" ("app"
// for no stem).
std::string icon_file_name(const std::filesystem::path& source);

}  // namespace orbitane::desktop
