/*
 * Finds an icon for a file and writes it as a PNG into an output folder, returning the path.
 * get_app_icon() returns an icon that is already there; otherwise it tries the desktop entry's
 * named icon, then the resources of a Windows image, then an icon for the file's type, stopping at
 * the first that works.
 */
#include "desktop/app_icon.hpp"

#include <fstream>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/desktop_entry.hpp"
#include "core/pe_resources.hpp"
#include "core/sha256.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

constexpr int kIconSize = 256;

// One plain folder name: no separator, not "." or "..", no NUL.
bool plain_folder_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

// Only `s` is lowered, so `suffix` must be given in lower case; letters outside ASCII are compared
// as they are.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// Windows images begin with "MZ"; anything else is not read whole.
bool starts_with_mz(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[2] = {};
  in.read(head, 2);
  // A missing or shorter file yields fewer than two bytes and so counts as no match.
  return in.gcount() == 2 && head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

std::string icon_file_name(const fs::path& source) {
  std::string stem = source.stem().string();
  if (stem.empty()) stem = "app";
  // The full path, made absolute without resolving it (the file may be missing).
  const std::string full = fs::absolute(source).lexically_normal().string();
  // The hash keeps files of one name apart: /a/tool.exe and /b/tool.exe both begin with "tool-"
  // but differ in the 16 hex digits after it.
  return stem + "-" + sha256::hex(full).substr(0, 16) + "_icon.png";
}

Result<Json> get_app_icon(platform::FileIcons& icons, const fs::path& data_dir, const AppIconRequest& r) {
  log::out("[AppIcon] Extracting icon for: " + r.file_path);
  fs::path folder;
  if (r.output_dir) {
    folder = *r.output_dir;
  } else {
    const std::string project = r.project_folder_name.value_or("common");
    // The name becomes one component of the path below, so a separator or ".." would lead out of
    // the flows folder. An explicit output_dir does not pass through this check.
    if (!plain_folder_name(project)) return fail_text("Invalid project folder name: " + project);
    const fs::path root = r.custom_root ? fs::path(*r.custom_root) : data_dir / paths::kDataRootName;
    folder = root / "flows" / project / "apps";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows when the file is written
  const fs::path source(r.file_path);
  const fs::path out = folder / icon_file_name(source);
  // The name depends on the path alone, so an icon written earlier is reused even if the file has
  // changed since.
  if (fs::exists(out, ec)) return Json(out.string());

  // Starts out as a failure, so each later step runs only while no icon has been written.
  Status written = fail_text("no icon");
  if (ends_with_ignoring_case(r.file_path, ".desktop")) {
    std::ifstream in(source);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without an Icon value, or if that icon cannot be written, the later steps still get their
    // turn.
    if (auto name = desktop_entry::value(text, "Icon"); name && !name->empty()) {
      written = icons.write_named_icon(*name, kIconSize, out);
      if (written) log::out("[AppIcon] Icon of the desktop entry: " + *name);
    }
  }
  if (!written) {
    // A Windows program or library carries its own icons.
    if (auto pe = starts_with_mz(source) ? pe::Resources::from_file(source) : fail_text("not a PE image")) {
      if (auto ico = pe::largest_icon_image(*pe)) {
        written = icons.write_image_icon(*ico, kIconSize, out);
        if (written) log::out("[AppIcon] Icon of the program's own resources");
      }
    }
  }
  if (!written) {
    // The last resort also serves a missing file, so the request can succeed for a path that does
    // not exist.
    written = icons.write_type_icon(source, kIconSize, out);
    if (written && !fs::exists(source, ec)) log::out("[AppIcon] File is missing; icon chosen by its name");
  }
  if (!written) return fail_text("Failed to get icon for path: " + r.file_path);
  return Json(out.string());
}

}  // namespace orbitane::desktop
