#pragma once
// What lies behind a picked icon or item of the desktop shell: the program a shortcut starts, the
// file or folder an item names, and the user's standard folders (desktop, documents, downloads,
// pictures, music, videos) named in English, in Chinese or by their localised folder name.
//
// Everything is found from the element's name, control type, process name and window title alone,
// by looking on disk. Shortcuts are ".lnk" shell links and ".desktop" launchers. The folders come
// from the Windows folder variables when they are set (PUBLIC, USERPROFILE, PROGRAMDATA, APPDATA,
// OneDrive, OneDriveCommercial, OneDriveConsumer) and from this desktop's XDG folders (HOME,
// user-dirs.dirs, XDG_DATA_HOME, XDG_DATA_DIRS). A folder variable counts only when it holds valid
// UTF-8 and an absolute path (and, where noted, is not blank). Environment and disk are read
// afresh on every call; nothing is cached.
//
// Never fails: a missing variable, folder or entry is passed over. Log lines go to standard output
// under the builder's tag "[UIA]". Safe from any thread (reads the environment).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::uia {

struct ShellItem {
  std::optional<std::string> shortcut_path;  // the target of the shortcut behind a shell icon
  std::optional<std::string> resolved_path;  // the file or folder the item names
  std::optional<bool> is_directory;          // set exactly when resolved_path is
  std::optional<std::string> new_name;       // a shell file item's name as its folder lists it
};

// The shortcut target, the file item (or standard folder) and the replacement name of an element.
ShellItem resolve_shell_item(std::string_view name, std::int32_t control_type, std::string_view control_type_name,
                             const std::optional<std::string>& process_name,
                             const std::optional<std::string>& window_title);

// Whether the process name (any case) is one of the desktop shell's: the Windows shell processes,
// and this desktop's file managers, desktop-icon programs and panels.
bool is_shell_process(const std::optional<std::string>& process_name);

// The first shortcut (".lnk", ".desktop") in `folder` or up to three levels of sub-folders below
// it (`level` 0 is the folder itself) whose stem, lower-cased, equals `lower_name`; for a launcher
// also one whose Name does. Entries of a folder come before its sub-folders.
std::optional<std::filesystem::path> find_shortcut_by_name(const std::filesystem::path& folder,
                                                           std::string_view lower_name, int level);

// The target of a shortcut file: the path a shell link points to, or the program a launcher
// starts; nothing when the file cannot be read or names no target.
std::optional<std::string> resolve_shortcut_target(const std::filesystem::path& shortcut);

struct SpecialFolder {
  std::string path;
  std::string label;  // the Chinese display name: "桌面", "文档", ...
};

// The standard folder a text names (trimmed, any case), the first of its candidates that exists.
std::optional<SpecialFolder> resolve_special_folder(std::string_view text);

struct FolderCandidate {
  std::string label;
  std::filesystem::path path;
};

// Appends (label, root/sub) when the root is present.
void push_folder_candidate(std::vector<FolderCandidate>& list, std::string_view label,
                           const std::optional<std::filesystem::path>& root, std::string_view sub);

struct ShellFileItem {
  std::string path;       // invalid UTF-8 replaced by U+FFFD
  bool is_directory = false;
  std::string file_name;  // likewise
};

// The entry named `key` (lower-cased, trimmed: the whole name, or a stem that only one entry of the
// folder has) in the window's folder or the user's folders; nothing when none holds it.
std::optional<ShellFileItem> find_shell_file_item(std::string_view key, const std::optional<std::string>& window_title);

}  // namespace orbitane::uia
