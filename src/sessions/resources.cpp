// Project resources: files of flows and knowledge bases, each kept below the data root in a
// resource folder of the project that owns it.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/session_paths.hpp"
#include "core/utf8.hpp"
#include "sessions/commands.hpp"
#include "sessions/managed_copy.hpp"
#include "sessions/path_arg.hpp"
#include "sessions/staged_file.hpp"
#include "sessions/store_db.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNameRefused = "projectFolderName 非法";

// A project name is one folder name: nothing that could lead out of its parent folder.
bool project_name_allowed(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails just as ".." does. An empty name passes;
  // each caller decides what that means.
  if (paths::holds_separator(name) || name.find("..") != std::string_view::npos) return false;
  // A drive prefix is one letter and a colon at the very start: "c:x" is refused, "ab:c" is not.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

// The media types share one folder, and an unknown or empty type lands in "files" instead of
// failing. resource_folder returns earlier for "kb", so it does not come here with that type.
std::string_view type_folder(std::string_view type) {
  if (type == "kb") return "kb";
  if (type == "app") return "apps";
  if (type == "image" || type == "video" || type == "audio" || type == "music") return "images";
  return "files";
}

// Works out the folder without creating it: type "app" with project "demo" gives flows/demo/apps,
// and without a project flows/common/apps. The name is checked before a path is built from it, and
// a root holding a NUL is refused before data_root sees it.
Result<fs::path> resource_folder(const std::optional<std::string>& custom_root, std::string_view type,
                                 const std::optional<std::string>& project_folder_name) {
  const std::string project = project_folder_name.value_or("common");
  if (!project_name_allowed(project)) return fail_text(std::string(kNameRefused));
  if (holds_nul(custom_root)) return fail_text(std::string(kNulInPath));
  const fs::path root = paths::data_root(custom_root);
  // The order of these two cases matters: "kb" with project "knowledgebase" gives
  // kb/knowledgebase/kb, while other types with that project share flows/knowledgebase, with no
  // type folder.
  if (type == "kb") return root / "kb" / project / "kb";
  if (project == "knowledgebase") return root / "flows" / "knowledgebase";
  // An empty project name adds no folder level: the type folder then sits in flows itself.
  fs::path folder = root / "flows";
  if (!project.empty()) folder /= project;
  return folder / std::string(type_folder(type));
}

// stat follows links, so a link whose target is gone counts as missing.
bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Answers the path reported by the copy step rather than folder plus name, because an entry
// already there is not overwritten.
Result<Json> import_resource(std::string_view source_path, const std::optional<std::string>& custom_root,
                             std::string_view resource_type, const std::optional<std::string>& project_folder_name) {
  auto folder = resource_folder(custom_root, resource_type, project_folder_name);
  if (!folder) return std::unexpected(folder.error());
  if (auto s = ensure_dir(*folder); !s) return fail("Failed to create directory: {}", s.error());
  // The system reads a path only up to its first NUL and would open a shorter path than the one
  // given.
  if (holds_nul(source_path)) return fail("Copy failed: {}", kNulInPath);
  const std::string name = final_name(source_path).value_or("unknown");
  auto copy = copy_without_overwrite(fs::path(std::string(source_path)), *folder, "", name);
  if (!copy) return fail("Copy failed: {}", copy.error());
  // The copy is already in place when this conversion fails.
  auto text = path_text(*copy);
  if (!text) return fail_text("Failed to convert path to string");
  return Json(*text);
}

// Takes the content as base64 text instead of a source path. The bytes go into a staged file that
// gets its name last; a failure before that discards the file through its destructor.
Result<Json> import_embedded_resource(std::string_view content_base64, std::string_view file_name,
                                      const std::optional<std::string>& custom_root, std::string_view resource_type,
                                      const std::optional<std::string>& project_folder_name) {
  auto folder = resource_folder(custom_root, resource_type, project_folder_name);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("Failed to create resource directory: {}", ec.message());

  // Both separators end a folder part: only the last component names the file.
  std::string unified(file_name);
  // For pack\img\a.png the name becomes a.png.
  for (char& c : unified) {
    if (c == '\\') c = '/';
  }
  const std::string name = final_name(unified).value_or("skill_resource");
  if (holds_nul(name)) return fail("Failed to persist embedded resource: {}", kNulInPath);

  // Decoding comes before staging, so malformed text ends the call with no file begun; the folder
  // has been created by then.
  auto bytes = base64::decode_strict(content_base64);
  if (!bytes) return fail("Invalid embedded resource encoding: {}", bytes.error());
  auto staged = StagedFile::create(*folder, 0666);
  if (!staged) return fail("Failed to persist embedded resource: {}", staged.error());
  // The bytes must be on the disk before the name appears, or a power loss could leave a named
  // file with part of its content.
  if (auto s = staged->write_all(*bytes); !s) return fail("Failed to persist embedded resource: {}", s.error());
  if (auto s = staged->flush(); !s) return fail("Failed to persist embedded resource: {}", s.error());
  auto written = publish_without_overwrite(*staged, *folder, "", name);
  if (!written) return fail("Failed to persist embedded resource: {}", written.error());
  auto text = path_text(*written);
  if (!text) return fail_text("Failed to convert embedded resource path to string");
  return Json(*text);
}

// A missing file is an error here, whereas delete_project_folder answers a missing folder with a
// plain text result.
Result<Json> delete_resource(std::string_view file_path) {
  const std::string p(file_path);
  if (holds_nul(p)) return fail("Failed to delete file: {}", kNulInPath);
  if (!metadata_readable(p)) return fail("File not found: {}", p);
  // unlink: exactly one file, never a folder; the file's own permission bits do not stop it.
  if (::unlink(p.c_str()) != 0) return fail("Failed to delete file: {}", std::strerror(errno));
  return Json("File deleted: " + p);
}

Result<Json> delete_project_folder(const std::optional<std::string>& custom_root,
                                   std::string_view project_folder_name) {
  const std::string_view name = utf8::trim_space(project_folder_name);
  // resource_folder accepts an empty name, but here it would make the path flows itself, and
  // remove_all would take every project with it.
  if (name.empty()) return fail_text("projectFolderName 不能为空");
  if (!project_name_allowed(name)) return fail_text(std::string(kNameRefused));
  if (holds_nul(custom_root)) return fail_text(std::string(kNulInPath));
  const fs::path folder = paths::data_root(custom_root) / "flows" / std::string(name);
  if (!metadata_readable(folder)) return Json("Folder not found: " + folder.string());
  struct stat st;
  // remove_all deletes a plain file as readily as a folder, so other kinds of entry are turned
  // away first. lstat looks at the entry itself, which lets a link through to be removed as a
  // link.
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return fail("Failed to delete folder: {}", std::strerror(ENOTDIR));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed as links, their targets stay
  if (ec) return fail("Failed to delete folder: {}", ec.message());
  return Json("Folder deleted: " + folder.string());
}

}  // namespace orbitane::sessions
