#pragma once
// Packing a mini-app into a ".kite" package on the desktop, and unpacking one so that it can run.
// Both block on file and database work: call them from the blocking pool. They share no state of
// their own; the vector store's locking is the knowledge base's.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/zip_extract.hpp"
#include "kb/state.hpp"
#include "kite/applet_windows.hpp"
#include "kite/places.hpp"
#include "kite/work_folder.hpp"

namespace orbitane::kite {

// The folders unpack_kite_app makes in the temporary folder: the prefix, then a UUID.
inline constexpr std::string_view kUnpackPrefix = "orbitane_unpack_";

// The folder prefix of the packer's database snapshots.
inline constexpr std::string_view kPackPrefix = "orbitane_pack_";

// Removes the unpack and pack folders in `temp` that no live process holds.
void remove_stale_package_folders(const std::filesystem::path& temp);

struct PackageSettings {
  // What unpacking one package may write (its page, assets and knowledge data together).
  zip::ExtractLimits unpack_limits;
};

struct PackRequest {
  std::string config_json;                  // "manifest.json", byte for byte
  std::optional<std::string> html_content;  // "index.html"
  std::string app_name;                     // the package's file name before sanitising
  std::optional<std::string> project_id;    // the project whose session folder goes into "kb_data/"
  std::optional<std::string> custom_root;   // the data root; none: the default one
  std::optional<std::string> assets_dir;    // the folder whose files become "assets/…"
};

// create_desktop_kite_app: writes <desktop>/<sanitised app name>.kite, replacing a package of that
// name only once the new one is complete, and answers "独立应用已创建: {path}". Session databases
// are copied through SQLite's backup API, so a package holds a consistent state of each while
// others write; the user's files (below "file/") are never packed. A confined caller may pack only
// files of its own folder and only its own package's project.
Result<std::string> create_desktop_kite_app(const Places& places, const kb::KnowledgeBaseState& kb,
                                            const Caller& caller, const PackRequest& request);

// unpack_kite_app: unpacks the package's page, manifest and assets into a new folder
// <temp>/orbitane_unpack_<uuid> and answers the path of its "index.html" (or "manifest.json" when
// it has no page); a file that is not a zip at all is a V1 package and answers `path` unchanged.
// The knowledge data is installed into its project's session folder below the data root only when
// that folder does not exist yet, and only whole: it is unpacked and checked beside it first, then
// renamed into place. The project's vector table is then opened ahead of use. Everything unpacked
// counts against the settings' limits. The unpack folder is kept in `folders` (for the mini-app
// window that serves it); a failed unpack removes it, and the unpack folders of processes that
// were killed are removed first. A confined caller may unpack only the package its window runs,
// into the default data root.
Result<std::string> unpack_kite_package(const Places& places, const PackageSettings& settings, UnpackFolders& folders,
                                        kb::KnowledgeBaseState& kb, const Caller& caller, const std::string& path,
                                        const std::optional<std::string>& custom_root);

}  // namespace orbitane::kite
